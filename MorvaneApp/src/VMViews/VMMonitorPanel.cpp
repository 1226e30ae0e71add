/*
 * Polls one chat's guest from a coroutine and draws the answers. A cycle looks the guest up,
 * captures and decodes a frame, asks for the guest's state and hands the results to the setters,
 * which store them and call `render`; that derives the placeholder, state card and console from
 * the stored fields, and `layoutParts` places them. While the coroutine is suspended the panel may
 * be destroyed, hidden or given another chat, so a cancel token and a QPointer are checked after
 * the guest calls. Showing the panel starts a run, hiding it cancels the run, and another chat
 * restarts it.
 */
#include "VMViews/VMMonitorPanel.h"

#include <QHideEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "VMViews/VMMonitorPiPState.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

constexpr int consoleMinimumHeight = 150;

QColor logColour(MacVMLogLine::Kind kind) {
    switch (kind) {
    case MacVMLogLine::Kind::stdout:
        return QColor::fromRgbF(1, 1, 1, 0.85f);
    case MacVMLogLine::Kind::stderr:
        return QColor::fromRgbF(1, 0.6f, 0.55f);
    case MacVMLogLine::Kind::command:
        return QColor::fromRgbF(0.55f, 0.85f, 1);
    }
    return Qt::white;
}

// The format is detected from the bytes themselves. Data that cannot be read leaves the image
// null, which the polling loop treats like a failed capture. It touches no widget and uses QImage
// rather than QPixmap, so it can run on a worker thread.
QImage decodeNow(std::vector<std::uint8_t> data) {
    QImage image;
    image.loadFromData(data.data(), int(data.size()));
    return image;
}

// Wraps the plain function as a coroutine so that `co_spawn` can run it on another executor. The
// bytes are a by-value parameter and so live in the coroutine's own frame until decoding ends.
asio::awaitable<QImage> decodeTask(std::vector<std::uint8_t> data) {
    co_return decodeNow(std::move(data));
}

} // namespace

// One token belongs to one run of the loop. A restart makes a new token, so the old run still sees
// its own cancelled one and cannot mistake the new run for itself.
struct VMMonitorPanel::PollToken {
    bool cancelled = false;
};

// Nested in the panel so that the coroutine can reach its private setters and fields. The view is
// held weakly and the store strongly: a suspended run does not keep the widget alive, but the
// guests and clock it refers to stay valid.
struct VMMonitorPanel::Poll {
    static asio::awaitable<void> run(QPointer<VMMonitorPanel> view, std::shared_ptr<PollToken> token,
                                     std::shared_ptr<VMMonitorStore> store) {
        // The parameters live in the coroutine frame, so capturing them by reference holds across
        // suspensions. A `co_await` lets other main-thread code run, so this must be asked again
        // before `view` is touched after one.
        const auto alive = [&] { return view && !token->cancelled; };
        if (!alive()) co_return;
        view->resetView();
        // Without a chat the run ends here, yet `poll_` stays set. That is how a later
        // `setSession` on a shown panel knows to start a new run.
        if (!view->session_) {
            view->setStatus(Status::idle);
            co_return;
        }
        const SessionID id = view->session_->id;
        const std::string macName = MacVMManager::vmName(id);
        const std::string linuxName = MacVMManager::linuxVMName(id);
        const bool pip = view->isPictureInPicture_;
        // The floating card says at once that the VM is starting, with a spinner; a chat's own
        // panel keeps its previous status until a cycle has an answer.
        if (pip) view->setStatus(Status::booting);
        VMMonitorGuests& guests = *store->guests;
        MonotonicClock& clock = *store->clock;
        int misses = 0;
        while (alive()) {
            // Nothing is asked of the guest while the window cannot be seen. The flag is looked at
            // again every half second, so the picture resumes within about that time.
            if (!view->windowVisible_) {
                co_await sleepFor(clock, hiddenIntervalNanos);
                continue;
            }
            // The floating window publishes the chat it shows in the shared state. The chat's own
            // panel then gives up its frame and stops capturing, so that the same guest is not
            // captured twice; once the id is gone, the next check resumes the normal cycle.
            if (!pip && view->pipState_.visibleSessionID() == id) {
                view->resetView();
                view->setStatus(Status::handedToPiP);
                co_await sleepFor(clock, hiddenIntervalNanos);
                continue;
            }
            // Taken before the registry is asked, so the pace counts the lookup, capture, decoding
            // and state questions as part of the frame's time.
            const std::uint64_t start = clock.nowNanos();
            const std::vector<MacVMEntry> entries = co_await guests.runningMacVMs();
            if (!alive()) co_return;
            ++view->registryCycles_;
            // A chat's guest can be registered under either of two names; the first entry that
            // matches one of them is used.
            const auto found = std::ranges::find_if(
                entries, [&](const MacVMEntry& e) { return e.name == macName || e.name == linuxName; });
            if (found == entries.end()) {
                // The floating card keeps its last frame through one missed cycle.
                ++misses;
                // A chat's own panel clears on its first miss. The floating card ignores miss 1
                // and clears on miss 2; a cycle that finds the guest resets the count, so the
                // misses must be consecutive.
                if (misses >= 2 || !pip) {
                    view->resetView();
                    view->setStatus(Status::notRunning);
                }
            } else {
                const MacVMEntry entry = *found;
                std::optional<std::vector<std::uint8_t>> data =
                    co_await guests.captureMacVMScreenData(entry.name);
                if (!alive()) co_return;
                QImage image;
                if (data) {
                    image = co_await decode(std::move(*data), store->decodeExecutor);
                    if (!alive()) co_return;
                }
                if (!image.isNull()) {
                    view->setFrame(std::move(image));
                    // An empty capture or undecodable data replaces nothing: with an earlier frame
                    // on show, both frame and status stay as they are. The else branch sets a
                    // reason just when there is no picture at all.
                    view->setStatus(Status::live);
                } else if (view->frame_.isNull()) {
                    view->setStatus(entry.booting ? Status::booting : Status::noSignal);
                }
                // State cards lie over a picture, so without a frame the flags are all cleared. A
                // paused guest is not asked the two further questions, which leaves waiting and
                // working false.
                const bool held = !view->frame_.isNull();
                const bool paused = held && entry.paused;
                bool waiting = false;
                bool working = false;
                if (held && !paused) {
                    waiting = co_await guests.macVMIsWaiting(entry.name);
                    if (!alive()) co_return;
                    working = co_await guests.macVMWorkingInBackground(entry.name);
                    if (!alive()) co_return;
                }
                view->setFlags(paused, waiting, working);
                if (!pip && working) {
                    std::vector<MacVMLogLine> lines = co_await guests.macVMBackgroundLog(entry.name);
                    if (!alive()) co_return;
                    // Rebuilding the console's text drops the reader's selection and scroll
                    // position, so an answer judged unchanged is discarded. The floating card has
                    // no console and skips the log request altogether.
                    if (replacesLog(view->backgroundLog_, lines)) view->setBackgroundLog(std::move(lines));
                } else if (!view->backgroundLog_.empty()) {
                    view->setBackgroundLog({});
                }
                misses = 0;
            }
            const std::uint64_t now = clock.nowNanos();
            // The difference is unsigned, so a clock that has not advanced must give 0 instead of
            // wrapping to a huge elapsed time.
            co_await sleepFor(clock, paceNanos(view->status_, view->paused_, view->workingInBackground_,
                                               now > start ? now - start : 0));
        }
    }
};

VMMonitorPanel::VMMonitorPanel(std::optional<Session> session, bool isPictureInPicture,
                               std::shared_ptr<VMMonitorStore> store, VMMonitorPiPState& pipState,
                               QWidget* parent)
    : QWidget(parent), session_(std::move(session)), isPictureInPicture_(isPictureInPicture),
      store_(std::move(store)), pipState_(pipState) {
    setObjectName(QStringLiteral("vmMonitorPanel"));
    setAccessibleName(QStringLiteral("VM Monitor"));
    setMinimumSize(isPictureInPicture ? 160 : 200, isPictureInPicture ? 100 : 120);

    // The placeholder, separator and console are placed by hand in `layoutParts`, because their
    // positions depend on the frame's aspect ratio. Layouts are used just inside them.
    placeholder_ = new QWidget(this);
    auto* column = new QVBoxLayout(placeholder_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    placeholderSymbol_ = new QLabel(placeholder_);
    placeholderSymbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(placeholderSymbol_, 0, Qt::AlignHCenter);
    placeholderText_ = new QLabel(placeholder_);
    placeholderText_->setObjectName(QStringLiteral("vmMonitorPlaceholderText"));
    placeholderText_->setTextFormat(Qt::PlainText);
    placeholderText_->setWordWrap(true);
    placeholderText_->setAlignment(Qt::AlignCenter);
    placeholderText_->setFont(TextStyles::font(TextStyle::callout));
    column->addWidget(placeholderText_, 0, Qt::AlignHCenter);
    spinner_ = new BusySpinner(16, QColor(255, 255, 255, 170), placeholder_);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);

    separator_ = new QWidget(this);
    separator_->setAutoFillBackground(true);
    QPalette line = separator_->palette();
    line.setColor(QPalette::Window, QColor(255, 255, 255, 40));
    separator_->setPalette(line);

    console_ = new QWidget(this);
    console_->setObjectName(QStringLiteral("vmMonitorConsole"));
    console_->setAutoFillBackground(true);
    QPalette dark = console_->palette();
    const QColor ground = QColor::fromRgbF(0.09f, 0.09f, 0.09f);
    dark.setColor(QPalette::Window, ground);
    dark.setColor(QPalette::Base, ground);
    dark.setColor(QPalette::Text, QColor(255, 255, 255, 217));
    dark.setColor(QPalette::WindowText, QColor(255, 255, 255, 150));
    console_->setPalette(dark);
    auto* consoleColumn = new QVBoxLayout(console_);
    consoleColumn->setContentsMargins(0, 0, 0, 0);
    consoleColumn->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 5, 10, 5);
    header->setSpacing(6);
    QFont headerFont = TextStyles::font(TextStyle::caption);
    headerFont.setWeight(QFont::Medium);
    const QColor headerColour(255, 255, 255, 150);
    auto* terminal = new QLabel(console_);
    terminal->setPixmap(SymbolIcons::tinted("terminal", 12, headerColour, devicePixelRatioF()));
    header->addWidget(terminal);
    auto* title = new QLabel(QStringLiteral("Background output"), console_);
    title->setFont(headerFont);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(new BusySpinner(10, headerColour, console_));
    consoleColumn->addLayout(header);
    auto* hairline = new QWidget(console_);
    hairline->setFixedHeight(1);
    hairline->setAutoFillBackground(true);
    hairline->setPalette(line);
    consoleColumn->addWidget(hairline);
    consoleText_ = new QPlainTextEdit(console_);
    consoleText_->setObjectName(QStringLiteral("vmMonitorConsoleText"));
    consoleText_->setReadOnly(true);
    consoleText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    consoleText_->setFrameShape(QFrame::NoFrame);
    consoleText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A bar that is there from the start keeps the text's width constant, so lines do not wrap
    // anew when the log outgrows the view.
    consoleText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    consoleText_->setPalette(dark);
    QPalette bar = dark;
    bar.setColor(QPalette::Button, ground);
    bar.setColor(QPalette::Mid, QColor(255, 255, 255, 60));
    bar.setColor(QPalette::Dark, QColor(255, 255, 255, 60));
    consoleText_->verticalScrollBar()->setPalette(bar);
    consoleText_->document()->setDocumentMargin(6);
    QFont mono = TextStyles::font(11);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    consoleText_->setFont(mono);
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(4, 0, 0, 0);
    lines->addWidget(consoleText_);
    consoleColumn->addLayout(lines, 1);

    // The reader writes the flag without a render; the polling loop picks it up on its next pass.
    new WindowVisibilityReader(
        this, [this] { return windowVisible_; }, [this](bool visible) { windowVisible_ = visible; });
    // Has to come last, since it sets up the placeholder, separator and console, which must all
    // exist by then.
    render();
}

VMMonitorPanel::~VMMonitorPanel() {
    stopPoll();
    // The flashes' end actions must not reach a list that is going.
    std::vector<std::pair<QUuid, ClickFlashView*>> views = std::exchange(flashViews_, {});
    clickFlashes_.clear();
    // The panel's QPointer is still set in this body, so an end action run by the delete does
    // reach `removeClickFlash`. It finds both lists empty, and no view is deleted twice.
    for (auto& [id, view] : views)
        delete view;
}

void VMMonitorPanel::setSession(std::optional<Session> session) {
    // Chats are compared by id alone. New details of the same chat are stored without disturbing
    // the picture or the polling.
    const bool other = (session ? std::optional<SessionID>(session->id) : std::nullopt) !=
                       (session_ ? std::optional<SessionID>(session_->id) : std::nullopt);
    session_ = std::move(session);
    if (!other) return;
    // The last chat's picture must not linger under the new one; the status stays until the
    // first cycle sets it.
    resetView();
    // A set `poll_` means the panel is shown. A hidden panel just keeps the new chat, and its next
    // show event starts the run.
    if (poll_) {
        stopPoll();
        startPoll();
    }
}

void VMMonitorPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from being minimised also sends a show event; its run was kept, so a
    // second one must not be started.
    if (!poll_) startPoll();
}

void VMMonitorPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window keeps its monitor: the visibility reader pauses the fetching, and the
    // last frame is there when the window comes back.
    if (event->spontaneous()) return;
    stopPoll();
}

void VMMonitorPanel::startPoll() {
    // Set even when there is no store, since it also records that the panel is shown. In that case
    // the panel stays on its placeholder.
    poll_ = std::make_shared<PollToken>();
    if (!store_) return;
    // The first cycle's reset happens at once, so a restarted panel never shows the last chat.
    asio::co_spawn(store_->mainExecutor, Poll::run(QPointer<VMMonitorPanel>(this), poll_, store_),
                   [](std::exception_ptr error) {
                       if (error)
                           logDroppedError(LogCategory::platform, "The VM monitor's polling ended", error);
                   });
}

// Cancelling does not interrupt a wait. The old run ends at its next `alive` check, which after a
// slow-paced cycle can be up to two seconds later, and it changes nothing on the panel in between.
void VMMonitorPanel::stopPoll() {
    if (poll_) poll_->cancelled = true;
    poll_.reset();
}

// Writes the fields directly so that there is one render instead of one per setter. The console's
// text is left in place but hidden, because an empty log makes `consoleShown` false.
void VMMonitorPanel::resetView() {
    frame_ = QImage();
    workingInBackground_ = false;
    backgroundLog_.clear();
    paused_ = false;
    waiting_ = false;
    render();
}

void VMMonitorPanel::setStatus(Status status) {
    if (status == status_) return;
    status_ = status;
    render();
}

void VMMonitorPanel::setFrame(QImage frame) {
    frame_ = std::move(frame);
    render();
}

void VMMonitorPanel::setFlags(bool paused, bool waiting, bool workingInBackground) {
    if (paused == paused_ && waiting == waiting_ && workingInBackground == workingInBackground_) return;
    paused_ = paused;
    waiting_ = waiting;
    workingInBackground_ = workingInBackground;
    render();
}

void VMMonitorPanel::setBackgroundLog(std::vector<MacVMLogLine> lines) {
    backgroundLog_ = std::move(lines);
    consoleText_->clear();
    QTextCursor cursor(consoleText_->document());
    bool first = true;
    for (const MacVMLogLine& entry : backgroundLog_) {
        QTextCharFormat format;
        format.setForeground(logColour(entry.kind));
        if (!first) cursor.insertBlock();
        first = false;
        // An empty line keeps its height.
        cursor.insertText(entry.text.empty() ? QStringLiteral(" ") : QString::fromStdString(entry.text),
                          format);
    }
    const std::optional<std::int64_t> last =
        backgroundLog_.empty() ? std::nullopt : std::optional<std::int64_t>(backgroundLog_.back().id);
    // Follows the output only when the newest line is a different one. The id is kept as an
    // optional, so an emptied log counts as having no last line and the next output scrolls to the
    // end again.
    if (last && last != consoleLastID_)
        consoleText_->verticalScrollBar()->setValue(consoleText_->verticalScrollBar()->maximum());
    consoleLastID_ = last;
    render();
}

std::optional<VMMonitorOverlayState> VMMonitorPanel::overlayState() const {
    if (frame_.isNull()) return std::nullopt;
    if (paused_) return VMMonitorOverlayState::paused;
    if (workingInBackground_) return VMMonitorOverlayState::workingInBackground;
    if (waiting_) return VMMonitorOverlayState::waiting;
    return std::nullopt;
}

// All three conditions matter for the layout too: `stageRect` gives the picture the whole panel as
// soon as one of them fails.
bool VMMonitorPanel::consoleShown() const {
    return !isPictureInPicture_ && workingInBackground_ && !backgroundLog_.empty();
}

void VMMonitorPanel::removeClickFlash(const QUuid& id) {
    std::erase_if(clickFlashes_, [&](const ClickFlash& flash) { return flash.id == id; });
    for (auto it = flashViews_.begin(); it != flashViews_.end();) {
        if (it->first == id) {
            // This is called from the flash's own end action, so the view is still executing and
            // must not be deleted on the spot. An unknown id changes nothing.
            it->second->deleteLater();
            it = flashViews_.erase(it);
        } else {
            ++it;
        }
    }
}

VMMonitorPanel::PlaceholderLook VMMonitorPanel::placeholderLook(Status status) {
    switch (status) {
    case Status::idle:
    case Status::notRunning:
    case Status::noSignal:
        return {"power", "No VM is running for this chat. It appears here once the agent uses one.", false};
    case Status::booting:
        return {"hourglass", "The VM is starting up\u2026", true};
    // Live without a frame occurs after `setSession` cleared the picture and before the new run
    // sets a status. The symbol stands alone then, because the text label is hidden when empty.
    case Status::live:
        return {"display", "", false};
    case Status::handedToPiP:
        return {"pip", "This VM is showing in the floating Picture in Picture window.", false};
    }
    return {"power", "", false};
}

// Only a live, unpaused and idle-shell guest gets the frame rate. A cycle that took 20 ms waits
// 46,666,666 ns more; one that took 80 ms waits 0, so slow captures are not delayed further. The
// two longer waits are added in full after the cycle, whatever it took.
std::uint64_t VMMonitorPanel::paceNanos(Status status, bool paused, bool workingInBackground,
                                        std::uint64_t elapsedNanos) {
    if (status != Status::live || paused) return slowIntervalNanos;
    if (workingInBackground) return shellWorkIntervalNanos;
    return elapsedNanos >= frameIntervalNanos ? 0 : frameIntervalNanos - elapsedNanos;
}

// A cheap test that relies on line ids: 200 lines ending in id 540 against 200 ending in id 541 is
// a change, while a different text under the same length and last id is not noticed. Two empty
// logs are equal, and the check on `shown` keeps `back` off an empty vector.
bool VMMonitorPanel::replacesLog(const std::vector<MacVMLogLine>& shown,
                                 const std::vector<MacVMLogLine>& answer) {
    if (shown.size() != answer.size()) return true;
    return !shown.empty() && shown.back().id != answer.back().id;
}

asio::awaitable<QImage> VMMonitorPanel::decode(std::vector<std::uint8_t> data,
                                               asio::any_io_executor executor) {
    // With no executor the picture is decoded in place, on the caller's thread. Otherwise the work
    // runs over there and the awaiting coroutine resumes on its own executor, so the caller may
    // touch widgets afterwards.
    if (!executor) co_return decodeNow(std::move(data));
    co_return co_await asio::co_spawn(executor, decodeTask(std::move(data)), asio::use_awaitable);
}

// With the console open, the picture takes the height its width asks for, but leaves the console
// its 150 pixels. A 1600x1000 frame in a 400x500 panel gets min(250, 350) = 250; in an 800x500
// panel it gets min(500, 350) = 350. A panel lower than 150 gives the stage no height.
QRect VMMonitorPanel::stageRect() const {
    if (!consoleShown()) return rect();
    const double aspect =
        !frame_.isNull() && frame_.height() > 0 ? double(frame_.width()) / frame_.height() : 1.6;
    const int stageHeight =
        int(std::min(width() / aspect, double(std::max(0, height() - consoleMinimumHeight))));
    return QRect(0, 0, width(), stageHeight);
}

// Fits the frame into the stage and centres it: 1600x1000 in an 800x350 stage becomes 560x350,
// starting at x = 120. Painting and the state card both use this, so the dimming covers exactly
// the picture.
QRect VMMonitorPanel::frameRect() const {
    const QRect stage = stageRect();
    if (frame_.isNull()) return stage;
    const QSize fitted = frame_.size().scaled(stage.size(), Qt::KeepAspectRatio);
    return QRect(QPoint(stage.x() + (stage.width() - fitted.width()) / 2,
                        stage.y() + (stage.height() - fitted.height()) / 2),
                 fitted);
}

void VMMonitorPanel::render() {
    const bool hasFrame = !frame_.isNull();
    placeholder_->setVisible(!hasFrame);
    if (!hasFrame) {
        const PlaceholderLook look = placeholderLook(status_);
        placeholderSymbol_->setPixmap(
            SymbolIcons::tinted(look.symbol, 34, QColor(255, 255, 255, 90), devicePixelRatioF()));
        placeholderText_->setText(qtext(look.text));
        placeholderText_->setVisible(!look.text.empty());
        QPalette words = placeholderText_->palette();
        words.setColor(QPalette::WindowText, QColor(255, 255, 255, 150));
        placeholderText_->setPalette(words);
        spinner_->setVisible(look.spinner);
    }
    const std::optional<VMMonitorOverlayState> state = overlayState();
    // A card is replaced only when its state changes. Rebuilding it on each render would restart
    // its fade-in with every frame. The outgoing card deletes itself after fading, so the pointer
    // is dropped right away and `layoutParts` no longer moves it.
    if (overlay_ && (!state || overlay_->state() != *state)) {
        overlay_->fadeOutAndDelete();
        overlay_ = nullptr;
    }
    if (state && !overlay_) {
        overlay_ = new VMMonitorStateOverlay(*state, this);
        overlay_->show();
    }
    const bool console = consoleShown();
    console_->setVisible(console);
    separator_->setVisible(console);
    // Runs after the texts, visibility and card are settled, because the placeholder's size hint
    // depends on its text and a new card has no geometry yet.
    layoutParts();
    update();
}

void VMMonitorPanel::layoutParts() {
    const QRect stage = stageRect();
    const int textWidth = std::max(0, std::min(stage.width() - 48, 360));
    // The width must be fixed before the size hint is read, since the height of wrapped text
    // follows from it. A 300-pixel stage gives 252, a 600-pixel one the cap of 360.
    placeholderText_->setFixedWidth(textWidth);
    const QSize wanted = placeholder_->sizeHint();
    placeholder_->setGeometry(QRect(QPoint(stage.x() + (stage.width() - wanted.width()) / 2,
                                           stage.y() + (stage.height() - wanted.height()) / 2),
                                    wanted));
    if (overlay_) {
        overlay_->setGeometry(frameRect());
        overlay_->raise();
    }
    // Raised after the card, so a flash lies over it.
    for (auto& [id, view] : flashViews_) {
        view->setGeometry(stage);
        view->raise();
    }
    if (consoleShown()) {
        // `QRect::bottom` is the last row inside the rectangle. For a 250-pixel stage it is 249,
        // so the separator takes row 250 and the console starts at 251.
        separator_->setGeometry(0, stage.bottom() + 1, width(), 1);
        console_->setGeometry(0, stage.bottom() + 2, width(), std::max(0, height() - stage.height() - 1));
    }
}

void VMMonitorPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void VMMonitorPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect stage = stageRect();
    const bool hasFrame = !frame_.isNull();
    // The floating card draws no ground under a frame; the panel lets the window's glass show
    // through when the user asked for it.
    const bool clear =
        isPictureInPicture_ ? hasFrame : (store_ && store_->ultraGlass && store_->ultraGlass());
    if (!clear) painter.fillRect(stage, Qt::black);
    if (hasFrame) painter.drawImage(frameRect(), frame_);
}

void VMMonitorPanel::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the press, which lets it travel on to the parent. In the floating
    // card that is how the surrounding container gets to drag the window although the monitor lies
    // on top.
    QWidget::mousePressEvent(event);
    if (frame_.isNull() || event->button() != Qt::LeftButton ||
        !stageRect().contains(event->position().toPoint()))
        return;
    const ClickFlash flash{QUuid::createUuid()};
    clickFlashes_.push_back(flash);
    QPointer<VMMonitorPanel> self(this);
    auto* view = new ClickFlashView(
        [self, id = flash.id] {
            if (self) self->removeClickFlash(id);
        },
        this);
    flashViews_.emplace_back(flash.id, view);
    view->setGeometry(stageRect());
    view->show();
    view->raise();
}

} // namespace morvane
