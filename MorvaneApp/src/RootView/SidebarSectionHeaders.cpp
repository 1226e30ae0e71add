/*
 * Builds the sidebar's foldable headings, the row of an archived project and the caption above
 * to-do matches. The base header does the painting, clicks, keys and chevron; each heading derived
 * from it works out its text and open flag in render(), hands them to present(), and passes the
 * window state to a toggle function in flip(). A click does not turn the chevron itself: that
 * happens when a later present() brings a changed open flag. Headings render from a reader made in
 * their constructor and from setRow() or setInput().
 */
#include "RootView/SidebarSectionHeaders.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <chrono>
#include <cmath>

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int chevronFrame = 8;
constexpr int turnSteps = 11;
// Whole milliseconds: the division drops a remainder, so the eleven steps can take up to ten
// milliseconds less than turnMilliseconds.
constexpr std::chrono::milliseconds turnStep{SidebarDisclosureHeader::turnMilliseconds / turnSteps};

QLabel* captionLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Left to itself, QLabel guesses the format and would show text that looks like markup as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(TextStyles::font(TextStyle::caption));
    TextColours::followTextColour(*label, TextColours::Step::secondary);
    return label;
}

} // namespace

// --- Disclosure headers ---

SidebarDisclosureHeader::SidebarDisclosureHeader(RootViewState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    auto* row = new QHBoxLayout(this);
    // The left margin is the 8-wide strip in which paintEvent() draws the chevron, and a gap of 6.
    row->setContentsMargins(chevronFrame + 6, 4, 0, 4);
    row->setSpacing(6);
    label_ = captionLabel(this);
    row->addWidget(label_);
    row->addStretch(1);
}

SidebarDisclosureHeader::~SidebarDisclosureHeader() {
    // Both callbacks hold a bare `this`, so they are let go before the widget itself is torn down.
    reader_.reset();
    turn_.reset();
}

QString SidebarDisclosureHeader::text() const {
    return label_->text();
}

void SidebarDisclosureHeader::present(const DisclosureHeaderContent& content) {
    const bool first = !shown_;
    shown_ = true;
    // Compared before content_ is overwritten. When only the text differs, a turn in progress goes
    // on undisturbed, unless motion is reduced.
    const bool turned = content.open != content_.open;
    content_ = content;
    const QString text = QString::fromStdString(content.text);
    label_->setText(text);
    setAccessibleName(text);
    const double target = content.open ? 90 : 0;
    // The first content is shown at its final angle, so a header that appears open does not swing
    // into place.
    if (first || AnimationTimer::reducesMotion())
        turnTo(target);
    else if (turned) {
        // Starts from the angle drawn now, so a header reversed halfway turns back from there.
        fromAngle_ = angle_;
        toAngle_ = target;
        turnStep_ = 0;
        turn_ = AnimationTimer::shared().every(turnStep, [this] {
            ++turnStep_;
            const double t = std::min(1.0, static_cast<double>(turnStep_) / turnSteps);
            // Half a cosine wave, slow at both ends: opening from 0 to 90, step 5 of 11 stands at
            // about 39 degrees, step 6 at about 51 and step 11 at 90.
            const double eased = 0.5 - 0.5 * std::cos(M_PI * t);
            angle_ = fromAngle_ + (toAngle_ - fromAngle_) * eased;
            update();
            // Kept last, since it lets go of the timer whose callback is running; the captures
            // must not be used after it.
            if (t >= 1) turn_.reset();
        });
    }
}

// Drops a running turn first, or its next step would overwrite the angle.
void SidebarDisclosureHeader::turnTo(double angle) {
    turn_.reset();
    angle_ = angle;
    update();
}

void SidebarDisclosureHeader::toggle() {
    flip();
}

void SidebarDisclosureHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int side = TextStyles::pixels(TextStyle::caption2);
    const QPixmap chevron =
        rowSymbol("chevron.right", side, TextColours::secondary(*this), devicePixelRatioF());
    const QPointF centre(chevronFrame / 2.0, height() / 2.0);
    // Moving the origin to the chevron's centre makes it spin in place: 0 points right, and 90,
    // clockwise, points down.
    p.translate(centre);
    p.rotate(angle_);
    p.drawPixmap(QPointF(-side / 2.0, -side / 2.0), chevron);
}

void SidebarDisclosureHeader::mousePressEvent(QMouseEvent* event) {
    // Any other button clears the flag, so a right press in the middle of a left one cancels the
    // click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void SidebarDisclosureHeader::mouseReleaseEvent(QMouseEvent* event) {
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click) toggle();
}

void SidebarDisclosureHeader::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        toggle();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

ArchivedChatsHeader::ArchivedChatsHeader(std::shared_ptr<AppStoreState> store, RootViewState& state,
                                         ProjectSummary project, std::int64_t count, QWidget* parent)
    : SidebarDisclosureHeader(state, parent), project_(std::move(project)), count_(count) {
    // Made once project_ and count_ are set, as its callback renders from them.
    reader_ = std::make_unique<TrackedReader>(store->mainExecutor(), [this] { render(); });
}

void ArchivedChatsHeader::setRow(ProjectSummary project, std::int64_t count) {
    project_ = std::move(project);
    count_ = count;
    // project_ and count_ are plain members, so changing them needs a render of its own.
    render();
}

void ArchivedChatsHeader::render() {
    present(archivedHeader(state_, project_.id, count_));
}
void ArchivedChatsHeader::flip() {
    toggleArchivedChats(state_, project_.id);
}

CollapseToggle::CollapseToggle(std::shared_ptr<AppStoreState> store, RootViewState& state,
                               ProjectSummary project, std::int64_t total, QWidget* parent)
    : SidebarDisclosureHeader(state, parent), project_(std::move(project)), total_(total) {
    reader_ = std::make_unique<TrackedReader>(store->mainExecutor(), [this] { render(); });
}

void CollapseToggle::setRow(ProjectSummary project, std::int64_t total) {
    project_ = std::move(project);
    total_ = total;
    render();
}

void CollapseToggle::render() {
    // Kept for flip(), which passes on the state the header last showed.
    collapsed_ = state_.collapsedProjects().contains(project_.id);
    present(collapseToggle(project_.id, total_, collapsed_));
}

void CollapseToggle::flip() {
    toggleCollapsed(state_, project_.id, collapsed_);
}

ArchivedProjectsHeader::ArchivedProjectsHeader(std::shared_ptr<AppStoreState> store, RootViewState& state,
                                               std::int64_t count, QWidget* parent)
    : SidebarDisclosureHeader(state, parent), count_(count) {
    reader_ = std::make_unique<TrackedReader>(store->mainExecutor(), [this] { render(); });
}

void ArchivedProjectsHeader::setInput(std::int64_t count) {
    count_ = count;
    render();
}

void ArchivedProjectsHeader::render() {
    present(archivedProjectsHeader(state_, count_));
}
void ArchivedProjectsHeader::flip() {
    toggleArchivedProjects(state_);
}

// --- Archived project row ---

ArchivedProjectRow::ArchivedProjectRow(std::shared_ptr<AppStoreState> store,
                                       std::shared_ptr<ProjectRegistry> projects, RootViewState& state,
                                       Project project, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), projects_(std::move(projects)), state_(state),
      project_(std::move(project)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(4);
    name_ = new ElidedLineLabel(Qt::ElideRight, this);
    QFont font = TextStyles::font(TextStyle::callout);
    font.setWeight(QFont::Medium);
    name_->setFont(font);
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(name_);
    badge_ = new QLabel(this);
    // The badge is only a picture; this gives a screen reader words for it.
    badge_->setAccessibleName(QStringLiteral("Morvane Control"));
    row->addWidget(badge_);
    row->addStretch(1);
    // No reader is made here, so the row changes when setRow() hands it a project.
    render();
}

void ArchivedProjectRow::setRow(Project project) {
    project_ = std::move(project);
    render();
}

bool ArchivedProjectRow::showsControlBadge() const {
    // isHidden() tells of the badge's own flag, whereas isVisible() would also be false while a
    // parent is hidden.
    return !badge_->isHidden();
}

void ArchivedProjectRow::render() {
    const QString name = QString::fromStdString(RecentWorkEntryContent::oneLine(project_.name));
    name_->setText(name);
    setAccessibleName(name);
    // Drawn at 0.8 opacity: the secondary colour, faded once more.
    name_->setColour(TextColours::withOpacity(TextColours::secondary(*this), 0.8));
    const bool controlled = ProjectCloner::isControlled(project_.rootPath);
    badge_->setVisible(controlled);
    if (controlled) {
        const int side = TextStyles::pixels(TextStyle::caption2);
        badge_->setPixmap(rowSymbol("atom", side, TextColours::withOpacity(controlBadgeColour(), 0.8),
                                    devicePixelRatioF()));
    }
}

QMenu* ArchivedProjectRow::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The menu's parent is the caller's choice, so the menu can outlive the row; an action chosen
    // then does nothing.
    QPointer<ArchivedProjectRow> self(this);
    fillRowMenu(*menu, archivedProjectMenu(), [self](const RowAction& action) {
        if (self) self->perform(action);
    });
    return menu;
}

void ArchivedProjectRow::perform(const RowAction& action) {
    switch (action.command) {
    case RowCommand::unarchiveProject:
        startStoreTask(*store_, projects_->setProjectArchived(project_.id, false),
                       "Unarchiving a project failed");
        break;
    case RowCommand::deleteProject:
        // Only notes the project in the window state; nothing is deleted here, whereas unarchiving
        // starts its task at once.
        state_.setDeletingProject(project_);
        break;
    default:
        break;
    }
}

void ArchivedProjectRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu(this);
    // popup() returns at once, so the menu deletes itself on closing; otherwise one more would
    // stay with the row after each right click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

// --- To-do results header ---

TodoResultsHeader::TodoResultsHeader(std::shared_ptr<AppStoreState>, RootViewState&, std::int64_t count,
                                     QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(this);
    icon->setPixmap(rowSymbol("checklist", TextStyles::pixels(TextStyle::caption2), TextColours::secondary(),
                              devicePixelRatioF()));
    row->addWidget(icon);
    label_ = captionLabel(this);
    row->addWidget(label_);
    row->addStretch(1);
    // Comes last, as it writes to label_, made above.
    setInput(count);
}

void TodoResultsHeader::setInput(std::int64_t count) {
    const QString text = QString::fromStdString(todoResultsHeaderText(count));
    label_->setText(text);
    setAccessibleName(text);
}

QString TodoResultsHeader::text() const {
    return label_->text();
}

std::string recentsSummaryText(const AppStoreState& store, const ProjectRegistry& projects,
                               const std::vector<SessionSummary>& recents) {
    // With no recents the count is 0, and neither the registry nor the clock is asked.
    if (recents.empty()) return recentsSummary(recents, 0);
    // now() hands back a clock, which the second pair of parentheses reads.
    const std::int64_t count = projects.recentCount(86400, store.now()());
    return recentsSummary(recents, count);
}

} // namespace morvane
