/*
 * Builds and paints one chat's row and, in a second widget around it, ties that row to the store
 * and to clicks and menus. The inner widget is handed a plain input, reduces it to a content
 * value, and rebuilds its labels only when that content, the palette or the status has changed.
 * The outer widget makes the input afresh from the store on each render, so a change of row, of
 * colour vision mode or a call from its tracked reader takes the same path. Menu choices come back
 * through one dispatcher, which either starts a store task or sets a field of the window's shared
 * state. The row must exist before the reader is made, and the reader goes first on destruction.
 */
#include "RootView/SessionRow.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "RootView/SidebarRowDrawing.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// One swing of the attention pulse, up or down, in steps of the pulse's timer.
constexpr int pulseStepsPerSwing = 20;
// With 20 steps a swing, one rise takes 20 × 65 = 1300 ms and a full rise and fall 2600 ms.
constexpr std::chrono::milliseconds pulseStep{65};
// Side in pixels of the leading indicator and of the small marks on the title and status lines;
// the favourite star and the auto-ship warning take the caption size instead.
constexpr int markSide = 8;

// Leaves the palette out, so two inputs that differ only in colours give equal content. That is
// why `setInput` compares the palettes by itself.
SessionRowFacts factsOf(const SessionRowInput& in) {
    return {.summary = in.summary,
            .isSelected = in.isSelected,
            .isWaitingForLock = in.isWaitingForLock,
            .projectName = in.projectName,
            .isOrchestraActive = in.isOrchestraActive,
            .movedToName = in.movedToName,
            .arrivedFromName = in.arrivedFromName,
            .remoteHostName = in.remoteHostName};
}

// Empties the layout down to its stretch items, which have no widget. An item does not own its
// widget, so both are deleted. Widgets go at once instead of by deleteLater: a leftover would
// still be a child of its line, and `render` shows every direct child at its end.
void clearRowLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
}

// Plain text is forced because titles and project names come from data: a name such as "<b>x</b>"
// must appear as typed and not be read as rich text.
QLabel* rowLabel(const std::string& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    label->setFont(font);
    TextColours::setTextColour(*label, colour);
    return label;
}

// The status dot, or the hourglass of a chat waiting for a file lock.
class LeadingIndicator : public QWidget {
public:
    explicit LeadingIndicator(QWidget* parent) : QWidget(parent) { setFixedSize(markSide, markSide); }
    // The accessible name is emptied along with the hourglass, so a row that stops waiting is no
    // longer announced as waiting.
    void set(bool hourglass, const QColor& colour) {
        hourglass_ = hourglass;
        colour_ = colour;
        setAccessibleName(hourglass ? QStringLiteral("Waiting for file access") : QString());
        update();
    }
    bool hourglass() const { return hourglass_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (hourglass_) {
            p.drawPixmap(0, 0, rowSymbol("hourglass", markSide, colour_, devicePixelRatioF()));
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(0, 0, markSide, markSide));
    }

private:
    bool hourglass_ = false;
    QColor colour_;
};

// A filled circle whose size and colour are fixed at construction; a change of colour is made by
// replacing the widget in the next render.
class Dot : public QWidget {
public:
    Dot(int side, const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor colour_;
};

} // namespace

SessionRow::SessionRow(const SessionRowInput& input, QWidget* parent) : QWidget(parent), input_(input) {
    build();
    render();
}

SessionRow::~SessionRow() = default;

// Makes the parts that live as long as the row: the leading indicator, the two text lines and the
// trailing box. Their layouts stay empty here; `render` fills and empties them, and casts each
// back to QHBoxLayout, so the layout type must not change on its own.
void SessionRow::build() {
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    // The outer inset is added to the vertical padding because `paintEvent` shrinks the painted
    // box by the same inset; the text thus keeps its full padding inside the box.
    row->setContentsMargins(horizontalPadding, verticalPadding + outerInset, horizontalPadding,
                            verticalPadding + outerInset);
    row->setSpacing(spacing);
    leading_ = new LeadingIndicator(this);
    row->addWidget(leading_, 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->setContentsMargins(0, 0, 0, 0);
    titleLine_ = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(titleLine_);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(4);
    // Packed to the left at their own widths; the title gives way only when the row is narrow.
    titleLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusLine_ = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusLine_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(4);
    text->addWidget(titleLine_);
    text->addWidget(statusLine_);
    row->addLayout(text, 1);
    trailing_ = new QWidget(this);
    auto* trailingLayout = new QHBoxLayout(trailing_);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->setSpacing(4);
    row->addWidget(trailing_, 0, Qt::AlignVCenter);
}

// The comparison has to come before `input_` is overwritten, yet the new input is stored even when
// nothing is redrawn, so later renders and paints use current data. Status and disposition are
// checked apart from the content because the status dot's colour is worked out from the summary
// itself.
void SessionRow::setInput(const SessionRowInput& input) {
    const SessionRowContent next = sessionRowContent(factsOf(input));
    const bool samePalette = input.palette == input_.palette;
    const bool sameStatus = input.summary.status == input_.summary.status &&
                            input.summary.disposition == input_.summary.disposition;
    input_ = input;
    if (next == content_ && samePalette && sameStatus) return;
    render();
}

// Recomputes the content from `input_`, then throws away and remakes the parts of the three lines,
// while the lines themselves stay. Safe to call repeatedly: a pulse already running keeps its
// place.
void SessionRow::render() {
    content_ = sessionRowContent(factsOf(input_));
    const SessionRowContent& c = content_;
    const AppPalette& palette = input_.palette;
    auto colour = [&](RowColour role) { return rowColour(role, palette, *this, &input_.summary); };
    setAccessibleName(QString::fromStdString(c.title));

    static_cast<LeadingIndicator*>(leading_)->set(c.hourglass, c.hourglass ? colour(RowColour::attention)
                                                                           : colour(RowColour::statusDot));

    auto* titleLayout = static_cast<QHBoxLayout*>(titleLine_->layout());
    // Cleared before the layout is, since the label it points to is deleted there.
    title_ = nullptr;
    clearRowLayout(titleLayout);
    if (c.favoriteStar) {
        const int side = TextStyles::pixels(TextStyle::caption2);
        titleLayout->addWidget(
            makeMarkLabel({.symbol = "star.fill"}, side, colour(RowColour::yellow), titleLine_));
    }
    title_ = new ElidedLineLabel(Qt::ElideRight, titleLine_);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    title_->setText(QString::fromStdString(c.title));
    // Starts from the row's own font, so a font change that reaches the row carries into the title
    // on the next render, with just the weight set here.
    QFont titleFont = font();
    titleFont.setWeight(c.titleSemibold ? QFont::DemiBold : QFont::Normal);
    title_->setFont(titleFont);
    title_->setAccessibleName(QString::fromStdString(c.title));
    titleLayout->addWidget(title_);
    if (c.arrivedFrom)
        titleLayout->addWidget(
            makeMarkLabel(*c.arrivedFrom, markSide, colour(c.arrivedFrom->colour), titleLine_));

    auto* statusLayout = static_cast<QHBoxLayout*>(statusLine_->layout());
    clearRowLayout(statusLayout);
    const QFont caption2 = TextStyles::font(TextStyle::caption2);
    // The remote host's mark and the separating dot belong to the project name: without a name
    // neither is shown, even if a remote host is set.
    if (c.projectName) {
        auto* project = rowLabel(*c.projectName, caption2, colour(RowColour::secondary), statusLine_);
        project->setObjectName(QStringLiteral("projectName"));
        statusLayout->addWidget(project);
        if (c.remoteHost)
            statusLayout->addWidget(
                makeMarkLabel(*c.remoteHost, markSide, colour(c.remoteHost->colour), statusLine_));
        statusLayout->addWidget(rowLabel("\u00b7", caption2, colour(RowColour::tertiary), statusLine_));
    }
    // A chat that has moved shows where it went in place of its status, so the status label, its
    // tooltip and the status marks are all skipped.
    if (c.movedText) {
        statusLayout->addWidget(makeMarkLabel({.symbol = "arrow.up.forward"}, markSide,
                                              colour(RowColour::secondary), statusLine_));
        auto* moved = rowLabel(*c.movedText, caption2, colour(RowColour::secondary), statusLine_);
        moved->setObjectName(QStringLiteral("movedTo"));
        statusLayout->addWidget(moved);
    } else {
        auto* status = rowLabel(c.statusLabel, caption2, colour(RowColour::secondary), statusLine_);
        status->setObjectName(QStringLiteral("statusLabel"));
        if (!c.statusTooltip.empty()) status->setToolTip(plainToolTip(c.statusTooltip));
        statusLayout->addWidget(status);
        for (const RowMark& mark : c.statusMarks)
            statusLayout->addWidget(makeMarkLabel(mark, markSide, colour(mark.colour), statusLine_));
    }
    // Takes up the spare width so that the labels stay packed to the left. It is removed with the
    // other items on the next render, so stretches do not pile up.
    statusLayout->addStretch(1);

    auto* trailingLayout = static_cast<QHBoxLayout*>(trailing_->layout());
    clearRowLayout(trailingLayout);
    if (c.autoShipWarning)
        trailingLayout->addWidget(makeMarkLabel(*c.autoShipWarning, TextStyles::pixels(TextStyle::caption2),
                                                colour(c.autoShipWarning->colour), trailing_));
    if (c.pauseMark)
        trailingLayout->addWidget(makeMarkLabel({.symbol = "pause.circle.fill"},
                                                QFontMetrics(font()).height(), colour(RowColour::attention),
                                                trailing_));
    if (c.diffText) {
        auto* diff = rowLabel(*c.diffText, TextStyles::monospaced(TextStyles::points(TextStyle::caption2)),
                              colour(RowColour::secondary), trailing_);
        diff->setObjectName(QStringLiteral("diffStat"));
        trailingLayout->addWidget(diff);
    }
    if (c.unreadDot) {
        auto* dot = new Dot(7, colour(*c.unreadDot), trailing_);
        dot->setAccessibleName(QStringLiteral("Unread \u2014 completed"));
        dot->setObjectName(QStringLiteral("unreadDot"));
        trailingLayout->addWidget(dot);
    }
    // An empty box is hidden so that the row's layout gives it neither width nor spacing, leaving
    // that room to the text.
    trailing_->setVisible(trailingLayout->count() > 0);
    // Parts made while the row is on screen show at once, not a loop turn later.
    for (QWidget* line : {titleLine_, statusLine_, trailing_})
        for (QWidget* part : line->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            part->show();
    // Runs after `content_` is set, because the tint decides whether the pulse runs.
    updatePulse();
    update();
}

// Brings the timer in line with the tint and the reduced-motion setting. Called on every render,
// it leaves a running pulse alone; restarting it would make the tint jump back to its faintest
// whenever some other part of the row changed.
void SessionRow::updatePulse() {
    const bool pulsing = content_.tint == RowTint::attentionPulse && !AnimationTimer::reducesMotion();
    if (!pulsing) {
        pulse_.reset();
        pulseStepIndex_ = 0;
        return;
    }
    if (pulse_) return;
    // A fresh pulse starts low and swings up.
    pulseStepIndex_ = 0;
    pulse_ = AnimationTimer::shared().every(pulseStep, [this] {
        // Counts 0 to 39 and wraps to 0, one rise and one fall; only a repaint is asked for, as no
        // label depends on the step.
        pulseStepIndex_ = (pulseStepIndex_ + 1) % (2 * pulseStepsPerSwing);
        update();
    });
}

// Folds the step into a triangle and eases it with a cosine, giving 0.10 to 0.30. Step 0 gives
// 0.10 and step 20 gives 0.30; step 30 folds to 10, so t is 0.5, eased is 0.5 and the result is
// 0.20. With reduced motion the tint stays at a steady 0.18, the same strength as the
// unseen-completion tint.
double SessionRow::attentionOpacity() const {
    if (content_.tint != RowTint::attentionPulse) return 0;
    if (AnimationTimer::reducesMotion()) return 0.18;
    const int step =
        pulseStepIndex_ <= pulseStepsPerSwing ? pulseStepIndex_ : 2 * pulseStepsPerSwing - pulseStepIndex_;
    const double t = static_cast<double>(step) / pulseStepsPerSwing;
    const double eased = 0.5 - 0.5 * std::cos(M_PI * t);
    return 0.10 + 0.20 * eased;
}

void SessionRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0, outerInset, 0, -outerInset);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    // The selection is filled first and the translucent tint goes over it, so a selected row that
    // needs attention shows both.
    if (content_.selectionFill) p.fillPath(shape, TextColours::resolved(AppTheme::selection()));
    if (content_.tint == RowTint::attentionPulse)
        p.fillPath(shape, TextColours::withOpacity(input_.palette.attention, attentionOpacity()));
    else if (content_.tint == RowTint::unseenCompletion)
        p.fillPath(shape, TextColours::withOpacity(input_.palette.success, 0.18));
}

// Colours and fonts are baked into the labels when they are made, so a palette or font change
// needs a full render and not just a repaint. The flag stops a change event raised during that
// render from starting another.
void SessionRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        if (!rendering_) {
            rendering_ = true;
            render();
            rendering_ = false;
        }
    }
}

// --- The sidebar's chat row ---

SidebarSessionRow::SidebarSessionRow(std::shared_ptr<AppStore> store, RootViewState& state,
                                     SessionSummary summary, std::optional<std::string> projectName,
                                     QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(state), summary_(std::move(summary)),
      projectName_(std::move(projectName)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row_ = new SessionRow(inputFor(*store_, summary_, projectName_, colorVision_), this);
    layout->addWidget(row_);
    // Made last, since its callback calls `render`, which uses `row_`.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

SidebarSessionRow::~SidebarSessionRow() {
    // The callback captures `this`, so the reader is dropped before any other member is destroyed.
    reader_.reset();
}

void SidebarSessionRow::setRow(SessionSummary summary, std::optional<std::string> projectName) {
    summary_ = std::move(summary);
    projectName_ = std::move(projectName);
    render();
}

void SidebarSessionRow::setColorVision(ColorVisionMode mode) {
    if (mode == colorVision_) return;
    colorVision_ = mode;
    render();
}

void SidebarSessionRow::render() {
    row_->setInput(inputFor(*store_, summary_, projectName_, colorVision_));
    setAccessibleName(QString::fromStdString(row_->content().title));
}

// Takes all it needs as arguments, because the constructor calls it to make the first input before
// `row_` exists. A project the store does not know counts as not controlled, which turns off the
// orchestra state and picks the palette for uncontrolled projects.
SessionRowInput SidebarSessionRow::inputFor(const AppStore& store, const SessionSummary& summary,
                                            const std::optional<std::string>& projectName,
                                            ColorVisionMode mode) {
    const std::vector<PairedDevice>& paired = store.pairedDevices();
    const std::optional<ProjectSummary> project = store.projectSummary(summary.projectID);
    const bool controlled = project && project->isMorvaneControlled;
    return {.summary = summary,
            .isSelected = isSelectedRow(summary, store.openSessionID(), store.openHostID()),
            .isWaitingForLock = store.sessionsWaitingForAccess().contains(summary.id),
            .projectName = projectName,
            .isOrchestraActive = summary.isOrchestra() && controlled,
            .movedToName = movedToName(summary, paired),
            .arrivedFromName = arrivedFromName(summary, paired),
            .remoteHostName = remoteHostName(summary, projectName, paired),
            .palette = AppPalette::make(mode, controlled)};
}

std::vector<RowMenuEntry> SidebarSessionRow::menuEntries() const {
    return sessionMenu(summary_, store_->transferDestinations(summary_));
}

// Depends on the sidebar's current width, so the entries should be asked for again after the width
// changes.
std::vector<RowMenuEntry> SidebarSessionRow::quickActionEntries() const {
    return sessionQuickActions(summary_, state_.sidebarWidth());
}

QMenu* SidebarSessionRow::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The menu may belong to another parent and outlive the row; an entry chosen after the row is
    // gone then does nothing.
    QPointer<SidebarSessionRow> self(this);
    fillRowMenu(*menu, menuEntries(), [self](const RowAction& action) {
        if (self) self->perform(action);
    });
    return menu;
}

// Commands that act at once start a store task with a message for its failure; renaming and
// deleting only set a field of the window state, and the window carries on from there. A command
// not listed is ignored.
void SidebarSessionRow::perform(const RowAction& action) {
    AppStore& store = *store_;
    switch (action.command) {
    case RowCommand::acknowledgeAutoShip:
        startStoreTask(store, store.acknowledgeAutoShipAlarm(summary_),
                       "Acknowledging an auto-ship alarm failed");
        break;
    case RowCommand::markDone:
        startStoreTask(store, store.markSessionDone(summary_.id), "Marking a chat done failed");
        break;
    case RowCommand::renameSession:
        // The draft is set before the field that opens the rename alert, so the alert finds the
        // current title already in place.
        state_.setRenameSessionDraft(summary_.title);
        state_.setRenamingSession(summary_);
        break;
    case RowCommand::setFavorite:
        startStoreTask(store, store.setSessionFavorite(summary_, action.value),
                       "Changing a chat's favourite failed");
        break;
    case RowCommand::setArchived:
        startStoreTask(store, store.setSessionArchived(summary_, action.value), "Archiving a chat failed");
        break;
    case RowCommand::transfer:
        // A transfer without a destination is dropped silently.
        if (action.destination)
            startStoreTask(store, store.transferSession(summary_, *action.destination),
                           "Moving a chat failed");
        break;
    case RowCommand::deleteSession:
        // The window asks before anything is removed.
        state_.setDeletingSession(summary_);
        break;
    default:
        break;
    }
}

// Any other button pressed meanwhile clears the flag, so a left press followed by a right press no
// longer counts as a click. Accepting the event keeps it from going on to the parent widget.
void SidebarSessionRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void SidebarSessionRow::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs the left button pressed and released on this row: pressing, dragging off and
    // letting go opens nothing.
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    // Comes last, with the flag already cleared and the event accepted, so the handler touches
    // nothing of the row after the chat opens.
    if (click) store_->openSession(summary_);
}

// `popup` returns at once, unlike `exec`, so the menu cannot be deleted here; it deletes itself on
// closing, or goes with the row, its parent, if that is destroyed first.
void SidebarSessionRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace morvane
