/*
 * Builds and runs the window of one scratch chat: a header with its actions, the transcript, an
 * area for a pending request and the composer. A model, started when the window shows and stopped
 * when it hides or closes, signals what changed, and each signal redraws the parts that depend on
 * it. User actions go the other way, as coroutines spawned on the store's main executor with a
 * weak hold on the store. Closing takes the window off the controller and tells the store, unless
 * the close was a quiet one.
 */
#include "Views/EphemeralChatWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/ComposerAttachmentViews.h"
#include "Composer/SubmitKeyMode.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/QuestionBarRules.h"
#include "MorvaneAppRules/SessionDetailState.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/TranscriptProjection.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Text.h"
#include "SessionDetailView/ApprovalBar.h"
#include "SessionDetailView/ApprovalResponder.h"
#include "SessionDetailView/AskUserQuestionBar.h"
#include "SessionDetailView/ChatTranscriptKinds.h"
#include "SessionDetailView/WorkingLineRowKind.h"
#include "Theme/SingularityPreparation.h"
#include "Transcript/TranscriptItemRowKind.h"
#include "TranscriptList/TranscriptListView.h"
#include "Views/EphemeralChatWindowController.h"
#include "Views/EphemeralChatWindowModel.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr int scratchWindowWidth = 640;
constexpr int scratchWindowHeight = 560;
constexpr int scratchSendButtonWidth = 28;
const char* const scratchWorkingText = "Working\u2026";

// The window's store work runs as main-thread tasks that do not keep the store alive; the
// domains are the store's, reached only while the state could be held.
asio::awaitable<void> scratchWindowClosed(std::weak_ptr<AppStoreState> weak, ScratchChats& scratch,
                                          SessionID id) {
    // The locked pointer lives through the co_await, so the state stays alive until the call ends.
    // With the store gone, `scratch` is never touched. The id is taken by value because the window
    // that spawned this may be deleted before it runs.
    if (const auto state = weak.lock()) co_await scratch.handleEphemeralWindowClosed(std::move(id));
}
asio::awaitable<void> scratchSend(std::weak_ptr<AppStoreState> weak, OpenChat& openChat, SessionID id,
                                  std::string text) {
    if (const auto state = weak.lock()) co_await openChat.sendToSession(std::move(id), std::move(text));
}
asio::awaitable<void> scratchInterrupt(std::weak_ptr<AppStoreState> weak, OpenChat& openChat, SessionID id) {
    if (const auto state = weak.lock()) co_await openChat.interruptSession(std::move(id));
}
asio::awaitable<void> scratchDelete(std::weak_ptr<AppStoreState> weak, ScratchChats& scratch, SessionID id) {
    if (const auto state = weak.lock()) co_await scratch.deleteEphemeralSession(std::move(id));
}
asio::awaitable<void> scratchLogIn(std::weak_ptr<AppStoreState> weak, SignIns& signIns, bool codex) {
    // Locked ahead of the branch so that one hold covers whichever login runs.
    const auto state = weak.lock();
    if (!state) co_return;
    if (codex)
        co_await signIns.loginCodex();
    else
        co_await signIns.loginClaude();
}

// The completion handler of the spawned actions. asio passes a null pointer when the coroutine
// ended normally, so only a thrown error reaches the log, and none gets out into the event loop.
void logScratchAction(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::store, "A scratch chat's action raised", error);
}

// The input field's well: the quaternary text colour at half its opacity, rounded.
class ScratchFieldWell : public QWidget {
public:
    explicit ScratchFieldWell(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // The colour is looked up on each paint rather than stored, so a repaint after a palette
        // change picks up the new one.
        painter.fillPath(shape, TextColours::withOpacity(TextColours::quaternary(*this), 0.5));
    }
};

QToolButton* scratchHeaderButton(QWidget* parent, const QString& accessibleName) {
    auto* button = new QToolButton(parent);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setAccessibleName(accessibleName);
    return button;
}

} // namespace

// Settings for a window that was given none. `defaults` is built from `store`, so `store` must
// stay declared first: members are made in this order and destroyed in reverse.
struct EphemeralChatWindow::OwnDefaults {
    InMemorySettingsStore store;
    UserDefaults defaults{store};
};

// The model is built from the member `sessionID_`, since the parameter has been moved from by
// then. That needs the class to declare `sessionID_` ahead of `model_`, as members are initialised
// in declaration order.
EphemeralChatWindow::EphemeralChatWindow(SessionID sessionID, EphemeralChatParts parts,
                                         UserDefaults* defaults)
    : QWidget(nullptr), sessionID_(std::move(sessionID)), parts_(std::move(parts)),
      model_(std::make_unique<EphemeralChatModel>(sessionID_)) {
    // Without given settings the window uses a private in-memory set that goes when the window
    // does. Either way `defaults_` is set from here on, so no later code checks it for null.
    if (!defaults) {
        ownDefaults_ = std::make_unique<OwnDefaults>();
        defaults = &ownDefaults_->defaults;
    }
    defaults_ = defaults;
    // Qt deletes the widget itself once a close is accepted, so whoever holds a pointer to it must
    // drop it on close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Scratch chat"));
    setMinimumSize(420, 360);
    resize(scratchWindowWidth, scratchWindowHeight);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    stack->addWidget(new HairlineDivider(Qt::Horizontal, this));

    TranscriptListView::Geometry geometry;
    geometry.inset = 14;
    geometry.topPadding = 10;
    geometry.bottomPadding = 10;
    geometry.spacing = 6;
    // The rows take the window's whole width.
    geometry.maxRowWidth = QWIDGETSIZE_MAX;
    transcript_ = new TranscriptListView(geometry, this);
    transcript_->setAccessibleName(QStringLiteral("Transcript"));
    transcript_->setFrameShape(QFrame::NoFrame);
    // The row kinds are registered before any rows are set, and kept in a member because the rows
    // go on reading from them.
    kinds_ = std::make_unique<ChatTranscriptKinds>(
        registerChatTranscriptKinds(*transcript_, *parts_.state, parts_.openChat, *defaults_));
    stack->addWidget(transcript_, 1);

    // Starts with just its divider and hidden, so it takes no height. renderApprovals() adds the
    // bar below the divider and shows both together.
    approvalArea_ = new QWidget(this);
    approvalArea_->setAccessibleName(QStringLiteral("Pending request"));
    auto* areaLayout = new QVBoxLayout(approvalArea_);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setSpacing(0);
    areaLayout->addWidget(new HairlineDivider(Qt::Horizontal, approvalArea_));
    approvalArea_->hide();
    stack->addWidget(approvalArea_);
    stack->addWidget(new HairlineDivider(Qt::Horizontal, this));
    stack->addWidget(makeComposer());

    // New events touch the transcript alone. A changed session also redraws the rows, because its
    // worktree path shapes them and its status decides whether the working line is there.
    connect(model_.get(), &EphemeralChatModel::eventsChanged, this, [this] { renderTranscript(); });
    connect(model_.get(), &EphemeralChatModel::sessionChanged, this, [this] {
        renderHeader();
        renderTranscript();
    });
    connect(model_.get(), &EphemeralChatModel::pendingApprovalsChanged, this, [this] { renderApprovals(); });
    connect(model_.get(), &EphemeralChatModel::loadedChanged, this, [this] { renderComposer(); });
    // Settings arrive by key: the submit key affects the composer, transcript settings affect the
    // rows, and other keys cause no redraw.
    connect(defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key.toStdString() == submitKeySettingKey)
            renderComposer();
        else if (SessionDetail::isTranscriptSetting(key.toStdString()))
            renderTranscript();
    });
    // The saved mark is the store's.
    headerReader_ = std::make_unique<TrackedReader>(parts_.state->mainExecutor(), [this] { renderHeader(); });
    // The first draw, as no model signal has come yet. The empty field turns the send button off,
    // and the input stays disabled until the model reports that it has loaded.
    renderComposer();
}

// Stops what could still call back into the window before its widgets go. The list is deleted by
// hand because ~QWidget() deletes children only after the members, `kinds_` among them, are
// already destroyed.
EphemeralChatWindow::~EphemeralChatWindow() {
    model_->stop();
    headerReader_.reset();
    transcriptReader_.reset();
    // The rows read the kinds' summary lines: the list goes first.
    delete transcript_;
    transcript_ = nullptr;
    // Covers a window destroyed without being closed. After a normal close this is the second call
    // for the same window, so forget() has to accept a repeat.
    EphemeralChatWindowController::shared().forget(sessionID_, this);
}

QWidget* EphemeralChatWindow::makeHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    bolt_ = new QLabel(header);
    row->addWidget(bolt_);
    title_ = new ElidedLineLabel(Qt::ElideRight, header);
    title_->setAccessibleName(QStringLiteral("Chat title"));
    title_->setFont(TextStyles::font(TextStyle::headline));
    // The title's own width is ignored, so a long title neither widens the window nor raises its
    // minimum width. The stretch of 1 gives it what the buttons leave, and it elides within that.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(title_, 1);

    // The accessible name stays fixed while renderHeader() switches the visible text between
    // "Saved" and "Ephemeral".
    save_ = scratchHeaderButton(header, QStringLiteral("Keep this scratch chat"));
    // Flips the mark as the store has it at the click, not as the button shows it: unsaved becomes
    // saved, and the reverse. Nothing is redrawn here, because `headerReader_` follows the mark.
    connect(save_, &QToolButton::clicked, this, [this] {
        parts_.scratchChats.setEphemeralPersistence(sessionID_,
                                                    !parts_.scratchChats.isEphemeralSaved(sessionID_));
    });
    row->addWidget(save_);

    stop_ = scratchHeaderButton(header, QStringLiteral("Stop"));
    stop_->setText(QStringLiteral("Stop"));
    stop_->setToolTip(QStringLiteral("Interrupt the running turn"));
    connect(stop_, &QToolButton::clicked, this, [this] {
        asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(),
                       scratchInterrupt(parts_.state, parts_.openChat, sessionID_), logScratchAction);
    });
    row->addWidget(stop_);

    discard_ = scratchHeaderButton(header, QStringLiteral("Discard"));
    discard_->setText(QStringLiteral("Discard"));
    discard_->setToolTip(QStringLiteral("Discard this scratch chat now, removing its scratch workspace."));
    connect(discard_, &QToolButton::clicked, this, [this] { discard(); });
    row->addWidget(discard_);
    return header;
}

QWidget* EphemeralChatWindow::makeComposer() {
    auto* composer = new QWidget(this);
    auto* row = new QHBoxLayout(composer);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    auto* well = new ScratchFieldWell(composer);
    auto* wellLayout = new QVBoxLayout(well);
    wellLayout->setContentsMargins(8, 8, 8, 8);
    input_ = new ChatInputField(well);
    input_->setPlaceholder(QStringLiteral("Message the scratch agent\u2026"));
    input_->setAutoFocus(false);
    input_->setAcceptsAttachments(false);
    input_->setFixedHeight(ChatInputField::restingHeight());
    wellLayout->addWidget(input_);
    row->addWidget(well, 1, Qt::AlignBottom);
    // The field starts at its resting height and is resized to the height it asks for. The field
    // and the button are both aligned to the bottom, so the button stays level with the last line
    // as the field grows.
    connect(input_, &ChatInputField::wantedHeightChanged, this,
            [this](int height) { input_->setFixedHeight(height); });
    connect(input_, &ChatInputField::textEdited, this, [this] { renderComposer(); });
    connect(input_, &ChatInputField::sendRequested, this, [this](bool) { send(); });

    sendButton_ = new QToolButton(composer);
    sendButton_->setAccessibleName(QStringLiteral("Send"));
    sendButton_->setAutoRaise(true);
    sendButton_->setFixedSize(scratchSendButtonWidth, scratchSendButtonWidth);
    auto* iconLayout = new QHBoxLayout(sendButton_);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    sendIcon_ = new SubmitKeyIcon(SubmitKeyMode::modifierSends, sendButton_);
    // The icon is a child widget covering the button and would otherwise take the mouse events;
    // this lets clicks through to the button.
    sendIcon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    iconLayout->addWidget(sendIcon_);
    connect(sendButton_, &QToolButton::clicked, this, [this] { send(); });
    row->addWidget(sendButton_, 0, Qt::AlignBottom);
    return composer;
}

// A chat awaiting approval does not count as busy, so it shows no working line although Stop is
// still offered. False while no session is known.
bool EphemeralChatWindow::busy() const {
    const std::optional<Session>& session = model_->session();
    return session &&
           (session->status == SessionStatus::provisioning || session->status == SessionStatus::running);
}

// Runs on a session change, on a change of the saved mark and on a palette or font change. The
// tinted icons are pixmaps with colour and size fixed when made, so they have to be made again
// each time.
void EphemeralChatWindow::renderHeader() {
    const std::optional<Session>& session = model_->session();
    const QColor secondary = TextColours::secondary(*this);
    const int side = TextStyles::pixels(TextStyle::headline);
    bolt_->setPixmap(SymbolIcons::tinted("bolt", side, secondary, devicePixelRatioF()));
    // The headline follows the text size the user chose.
    title_->setFont(TextStyles::font(TextStyle::headline));
    title_->setText(session ? QString::fromStdString(session->title) : QStringLiteral("Scratch chat"));

    const bool saved = parts_.scratchChats.isEphemeralSaved(sessionID_);
    save_->setText(saved ? QStringLiteral("Saved") : QStringLiteral("Ephemeral"));
    save_->setIcon(SymbolIcons::icon(saved ? "tray.and.arrow.down" : "bolt"));
    save_->setToolTip(
        saved ? QStringLiteral("Saved: this scratch chat is kept (project-less) after you close the window.")
              : QStringLiteral("Ephemeral: this chat and its scratch workspace are discarded when you "
                               "close the window."));

    // Wider than busy(): a turn that waits for an approval can be interrupted too.
    const bool stoppable = session && (session->status == SessionStatus::provisioning ||
                                       session->status == SessionStatus::running ||
                                       session->status == SessionStatus::awaitingApproval);
    stop_->setIcon(SymbolIcons::icon("stop.circle"));
    stop_->setVisible(stoppable);

    const QColor danger = TextColours::resolved(AppPalette::make(ColorVisionMode::standard, false).danger);
    discard_->setIcon(QIcon(SymbolIcons::tinted("trash", side, danger, devicePixelRatioF())));
    TextColours::setTextColour(*discard_, danger);
}

void EphemeralChatWindow::renderTranscript() {
    // Made inside a tracker, so that a summary line the store writes for a shown call draws the
    // rows again.
    transcriptReader_ = std::make_unique<TrackedReader>(parts_.state->mainExecutor(), [this] {
        // `root` views the path inside the session instead of copying it, so it is good only
        // within this pass and must not be kept.
        const std::optional<Session>& session = model_->session();
        std::optional<std::string_view> root;
        if (session) root = session->worktreePath;
        const std::vector<TranscriptItem> items = TranscriptDisplay::hidingResolvedAuthArtifacts(
            TranscriptProjection::items(model_->events(), root).items);
        TranscriptRowActions actions;
        actions.onLogin = [this] { logIn(); };
        TranscriptRowSurroundings surroundings;
        if (session) surroundings.worktreePath = session->worktreePath;
        surroundings.settings = TranscriptDisplay::storedSettings(defaults_->store());
        std::vector<TranscriptListRow> rows =
            transcriptListRows(items, actions, surroundings, {}, kinds_->summaryLines.get());
        // Added after the projected items so that it is the last row. It is not an event, and it
        // goes with the first redraw in which the chat is no longer busy.
        if (busy()) rows.push_back(WorkingLineRowKind::row(scratchWorkingText));
        transcript_->setRows(std::move(rows));
    });
    // Scrolls only when the number of events differs from the last draw. Going from 12 events to
    // 13 jumps to the end; a new title or setting with 13 still shown leaves the reader's place
    // alone. Redraws started by the tracker run only the function above and so never scroll.
    if (model_->events().size() != shownEvents_) {
        shownEvents_ = model_->events().size();
        transcript_->scrollToEnd();
    }
}

void EphemeralChatWindow::renderApprovals() {
    const std::vector<ApprovalRequest>& pending = model_->pendingApprovals();
    // Forgetting the id along with the bar means that a later request builds a new bar, whatever
    // its id.
    if (pending.empty()) {
        delete bar_;
        bar_ = nullptr;
        barRequest_.reset();
        approvalArea_->hide();
        return;
    }
    // Only the oldest request shows; the next one comes with the snapshot after its answer.
    const ApprovalRequest& request = pending.front();
    // Keeps the bar while the oldest request is the same, so whatever state it holds survives.
    // With A showing, a change from [A, B] to [A, B, C] does nothing; a change to [B, C] deletes
    // A's bar and builds B's.
    if (barRequest_ == request.id && bar_) return;
    delete bar_;
    bar_ = nullptr;
    const AppPalette palette = kinds_->environment.palette;
    const auto responder = makeStoreApprovalResponder(storeOwned(parts_.state, parts_.openChat),
                                                      parts_.state->mainExecutor(), sessionID_);
    // A request that yields questions gets the question bar; one that yields none gets the
    // approval bar.
    if (std::optional<std::vector<AskUserQuestion::Question>> questions =
            QuestionBar::questionsFor(request)) {
        bar_ = new AskUserQuestionBar(request, std::move(*questions), palette, responder, approvalArea_);
    } else {
        ApprovalBarEnvironment environment;
        environment.palette = palette;
        // A request can arrive before the session is known; the title and the worktree root then
        // keep their defaults.
        if (const std::optional<Session>& session = model_->session()) {
            environment.chatTitle = session->title;
            environment.roots.worktreeRoot = session->worktreePath;
        }
        environment.responder = responder;
        environment.operatorAssist = sharedMacVMOperatorAssist();
        environment.intelligence = parts_.state->intelligence();
        environment.mainExecutor = parts_.state->mainExecutor()->asioExecutor();
        bar_ = new ApprovalBar(request, std::move(environment), approvalArea_);
    }
    barRequest_ = request.id;
    approvalArea_->layout()->addWidget(bar_);
    approvalArea_->show();
}

// Safe to call at any time, since it works everything out from the settings, the model and the
// field. The button uses the same trimming as send(), so a field holding only spaces or line
// breaks leaves it off.
void EphemeralChatWindow::renderComposer() {
    const SubmitKeyMode mode = storedSubmitKeyMode(defaults_->store());
    input_->setSubmitMode(mode);
    input_->setInputEnabled(model_->loaded());
    sendIcon_->setMode(mode);
    sendButton_->setToolTip(QString::fromUtf8(submitKeyHelp(mode)));
    sendButton_->setEnabled(!text::trimmed(input_->text().toStdString()).empty());
}

void EphemeralChatWindow::send() {
    const std::string text = text::trimmed(input_->text().toStdString());
    // Needed although the button is off for blank text, because the field's own send request does
    // not go through the button.
    if (text.empty()) return;
    // The text was copied above, so the field can be cleared at once. The composer is redrawn
    // explicitly so that the button goes off with it.
    input_->setText({});
    renderComposer();
    // The arguments are evaluated now, so the text is prepared with the settings in force at this
    // moment, not those at the time the coroutine runs.
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(),
                   scratchSend(parts_.state, parts_.openChat, sessionID_,
                               SingularityPreparation::prepare(text, defaults_->store())),
                   logScratchAction);
}

void EphemeralChatWindow::logIn() {
    const std::optional<Session>& session = model_->session();
    // Until the session is known the chat counts as a Claude Code one. Backends outside that and
    // the Codex family have no login here, and the call does nothing.
    const BackendID backend = session ? session->backend : BackendID::claudeCode;
    if (backend != BackendID::claudeCode && !isCodexFamily(backend)) return;
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(),
                   scratchLogIn(parts_.state, parts_.signIns, isCodexFamily(backend)), logScratchAction);
}

// The deletion is spawned before the close and carries its own id and weak hold on the store, so
// it does not depend on the window staying alive.
void EphemeralChatWindow::discard() {
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(),
                   scratchDelete(parts_.state, parts_.scratchChats, sessionID_), logScratchAction);
    EphemeralChatWindowController::shared().close(sessionID_);
}

void EphemeralChatWindow::closeQuietly() {
    // Must be set first: close() runs closeEvent() before it returns, and that is where the flag
    // is read.
    quiet_ = true;
    close();
}

void EphemeralChatWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs on every show, so a window that was hidden and shown again starts its model again after
    // hideEvent() stopped it.
    model_->start(parts_.state, parts_.openChat);
}

void EphemeralChatWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // One close reaches stop() from closeEvent(), from here and from the destructor, so stop()
    // must bear being called repeatedly.
    model_->stop();
}

void EphemeralChatWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const QEvent::Type type = event->type();
    // Qt can deliver change events while the constructor is still at work, before there is a
    // header to draw; the check on `title_` skips those.
    if (!title_ || (type != QEvent::PaletteChange && type != QEvent::ApplicationPaletteChange &&
                    type != QEvent::FontChange))
        return;
    renderHeader();
}

void EphemeralChatWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    model_->stop();
    // Gone for the controller at once; the widget itself goes on the next loop turn.
    EphemeralChatWindowController::shared().forget(sessionID_, this);
    // A quiet close ends here, with the window forgotten but the store not told. Any other close
    // hands the store the id, and handleEphemeralWindowClosed() takes it from there.
    if (quiet_) return;
    asio::co_spawn(parts_.state->mainExecutor()->asioExecutor(),
                   scratchWindowClosed(parts_.state, parts_.scratchChats, sessionID_), logScratchAction);
}

} // namespace morvane
