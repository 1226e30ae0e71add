/*
 * Shows the open chat's state as a row of a light, a word and several optional parts. `render`,
 * the callback handed to `reader_`, sets the whole row from the store, the transcript and the file
 * locks, and ends in `renderTimer`. `renderTimer` also runs alone once a second while `tick_` is
 * active, so a running turn redraws only its time. Without an open session every part is hidden
 * and the tick stands still.
 */
#include "SessionDetailView/DetailStatusLine.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "Foundation/QtText.h"
#include "MorvaneAppRules/ChatStatusWords.h"
#include "MorvaneAppRules/DetailHeaderRules.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "Theme/ThemeQt.h"
#include "Widgets/StatusLight.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

QFont statusLineFont(bool monospaced) {
    return monospaced ? TextStyles::monospaced(TextStyles::points(TextStyle::caption))
                      : TextStyles::font(TextStyle::caption);
}

QLabel* statusLineText(QWidget* parent, bool monospaced) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(statusLineFont(monospaced));
    // Starts hidden, as a box layout gives a hidden widget neither room nor spacing; `render`
    // shows it once there is something to say.
    label->hide();
    return label;
}

} // namespace

StatusLineLabel::StatusLineLabel(QWidget* parent, bool monospaced) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    icon_ = new QLabel(this);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(statusLineFont(monospaced));
    row->addWidget(icon_);
    row->addWidget(title_);
    QWidget::hide();
}

void StatusLineLabel::show(const QString& title, std::string_view symbol, const QColor& colour,
                           const QString& help) {
    symbol_ = std::string(symbol);
    title_->setText(title);
    TextColours::setTextColour(*title_, colour);
    // The icon is drawn two pixels smaller than the line: a font 15 high gets an icon of 13.
    const int side = title_->fontMetrics().height() - 2;
    icon_->setPixmap(SymbolIcons::tinted(symbol, side, colour, devicePixelRatioF()));
    setToolTip(help);
    setAccessibleName(title);
    // The prefix picks the inherited `show` without arguments, which makes the filled label
    // visible.
    QWidget::show();
}

QString StatusLineLabel::text() const {
    return title_->text();
}

DetailStatusLine::DetailStatusLine(std::shared_ptr<AppStoreState> store, std::shared_ptr<OpenChat> openChat,
                                   std::shared_ptr<FileLocks> fileLocks, std::function<bool()> isBusy,
                                   AppPalette palette, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), openChat_(std::move(openChat)),
      fileLocks_(std::move(fileLocks)), isBusy_(std::move(isBusy)), palette_(palette),
      now_([] { return Date::now(); }) {
    setAccessibleName(QStringLiteral("Chat status"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    light_ = new StatusLight(7, this);
    word_ = statusLineText(this, false);
    tokens_ = statusLineText(this, true);
    tokens_->setToolTip(qs(DetailHeader::tokensHelp));
    timer_ = new StatusLineLabel(this, true);
    diff_ = statusLineText(this, true);
    ship_ = new StatusLineLabel(this, false);
    waiting_ = new StatusLineLabel(this, false);
    row->addWidget(light_, 0, Qt::AlignVCenter);
    for (QWidget* element :
         {static_cast<QWidget*>(word_), static_cast<QWidget*>(tokens_), static_cast<QWidget*>(timer_),
          static_cast<QWidget*>(diff_), static_cast<QWidget*>(ship_), static_cast<QWidget*>(waiting_)})
        row->addWidget(element, 0, Qt::AlignVCenter);
    row->addStretch(1);

    // Only set up here; `renderTimer` alone starts it, when the timer it is given ticks.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, [this] { renderTimer(); });
    // Made last because `render` uses the labels, the light and `tick_`, which must all exist by
    // then.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

DetailStatusLine::~DetailStatusLine() {
    // Drops the reader while the other members still stand, because its callback calls `render` on
    // this object.
    reader_.reset();
}

void DetailStatusLine::setClock(std::function<Date()> now) {
    now_ = std::move(now);
    // Draws at once, so the shown time follows the new clock without waiting for a tick.
    renderTimer();
}

bool DetailStatusLine::timerTicks() const {
    return tick_->isActive();
}

void DetailStatusLine::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours are baked into the icons and set on the labels, so a palette change needs the
    // full `render`.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) render();
}

void DetailStatusLine::render() {
    const std::optional<Session>& session = store_->openSession();
    const QColor secondary = TextColours::secondary(*this);
    for (QLabel* label : {word_, tokens_, diff_})
        TextColours::setTextColour(*label, secondary);
    light_->setVisible(session.has_value());
    word_->setVisible(session.has_value());
    if (!session) {
        for (QWidget* element :
             {static_cast<QWidget*>(tokens_), static_cast<QWidget*>(timer_), static_cast<QWidget*>(diff_),
              static_cast<QWidget*>(ship_), static_cast<QWidget*>(waiting_)})
            element->hide();
        // `renderTimer` returns early without a session and leaves the tick alone, so it has to be
        // stopped here, or it would go on firing every second after the chat closes.
        tick_->stop();
        return;
    }
    light_->setColour(qColor(palette_.status(session->status, session->lastTurnDisposition)));
    word_->setText(qs(label(session->status, session->lastTurnDisposition)));

    // A missing count hides the label instead of showing a zero; the diff below is treated the
    // same way.
    const std::optional<std::int64_t> tokens = DetailHeader::sessionTokens(openChat_->openTranscript());
    tokens_->setVisible(tokens.has_value());
    if (tokens) tokens_->setText(qs(DetailHeader::formatTokens(*tokens) + " tok"));

    const std::optional<std::string> diff = DetailHeader::diffSize(session->diffStat);
    diff_->setVisible(diff.has_value());
    if (diff) diff_->setText(qs(*diff));

    const std::map<SessionID, ShipStatus>& statuses = store_->shipStatuses();
    const auto status = statuses.find(session->id);
    // A session without an entry and a status without a label both end as no pill. Inside the
    // branch below `status` is therefore a valid iterator, since a pill can only come from a found
    // entry.
    const auto pill = status == statuses.end() ? std::nullopt : DetailHeader::shipStatusLabel(status->second);
    if (pill) {
        const QColor colour = DetailHeader::shipStatusNeedsAttention(status->second)
                                  ? TextColours::resolved(palette_.attention)
                                  : secondary;
        ship_->show(qs(pill->first), pill->second, colour, qs(DetailHeader::shipStatusHelp));
    } else {
        ship_->hide();
    }

    if (fileLocks_->sessionsWaitingForAccess().contains(session->id))
        waiting_->show(qs(DetailHeader::waitingTitle), "hourglass", secondary, qs(DetailHeader::waitingHelp));
    else
        waiting_->hide();
    // Run on every `render` as well as on ticks, because this call is what starts the tick when a
    // turn begins and stops it when the turn ends.
    renderTimer();
}

void DetailStatusLine::renderTimer() {
    const std::optional<Session>& session = store_->openSession();
    if (!session) return;
    const std::span<const SharedAgentEvent> transcript = openChat_->openTranscript();
    // The result depends on whether the chat is busy, when the turn began, how long the last run
    // took and the current time from `now_`. No result means there is no time to show, so the
    // label and the tick both go.
    const std::optional<DetailHeader::TurnTimer> timer = DetailHeader::turnTimer(
        isBusy_(), DetailHeader::currentTurnStart(transcript, session->lastUserMessageAt),
        DetailHeader::lastRunDurationMs(transcript), now_());
    if (!timer) {
        timer_->hide();
        tick_->stop();
        return;
    }
    // A timer can be shown without ticking, and then keeps its title until the next `render`. A
    // tick already running is not started again, because `QTimer::start` begins the interval anew:
    // with a `render` every 300 ms, the 1000 ms would never run out.
    timer_->show(qs(timer->title), "clock", TextColours::secondary(*this), qs(timer->help));
    // The first tick is the moment the timer shows; it stops once the chat is no longer busy.
    if (timer->ticks && !tick_->isActive())
        tick_->start();
    else if (!timer->ticks)
        tick_->stop();
}

} // namespace morvane
