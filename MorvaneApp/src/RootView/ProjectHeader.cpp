/*
 * Draws the first row of one project's block and carries out what its clicks and menu ask for. The
 * widgets are made once; after that one pass gathers facts from the store and its domains, has
 * projectHeaderContent() turn them into a plain description, and copies that description onto the
 * widgets. A tracked reader starts the pass again when the store's state changes, and a timer does
 * so while a folder moves. Clicks and menu commands don't touch the widgets: they write to the
 * store or to the window's state, or start a store task, and the row follows from there.
 */
#include "RootView/ProjectHeader.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SidebarRowDrawing.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// Empties a layout for refilling. Each item is taken out before it is deleted, and widgets are
// deleted at once rather than later, so the loops in render() that show a holder's children meet
// just the new ones.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        delete item;
    }
}

// Promotes the trunk and then lets the header's button go again, whatever the outcome: the
// store reports the result itself.
// The shipping domain is reached only while the state, and so the store, can be held.
boost::asio::awaitable<void> promoteTrunk(std::weak_ptr<AppStoreState> weak, Shipping& shipping, ProjectID id,
                                          RootViewState* state) {
    // The locked pointer stays in the coroutine across the wait, so the state can't go while the
    // promotion is under way. If it has gone already, the promotion is skipped and the project is
    // still unmarked below.
    if (auto store = weak.lock()) {
        const bool promoted = co_await shipping.promoteSkerrowTrunk(id, true);
        (void)promoted;
    }
    // The state lives as long as the window, and a header built anew for the project must not
    // find it promoting for ever.
    state->modifyPromotingProjects([&](std::set<ProjectID>& ids) { ids.erase(id); });
}

} // namespace

ProjectHeader::ProjectHeader(std::shared_ptr<AppStoreState> store, ProjectRegistry& projects,
                             Shipping& shipping, OpenChat& openChat, RootViewState& state,
                             ProjectSummary project, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), projects_(projects), shipping_(shipping),
      openChat_(openChat), state_(state), project_(std::move(project)) {
    // The widgets have to exist before the reader does, because render() writes to them without
    // testing for null.
    build();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

// Both objects hold callbacks that capture this header, so they go before any member that render()
// uses.
ProjectHeader::~ProjectHeader() {
    reader_.reset();
    moveTick_.reset();
}

// Makes what stays the same for the header's whole life and leaves what depends on the project to
// render(). The click handlers read project_ when they run, so they stay right after setRow() has
// brought in another project.
void ProjectHeader::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    column->addLayout(header);

    // The button has no text of its own: name, badges, moving note and chevron are child widgets
    // in a layout inside it, so that a press on the row counts as one press on the button.
    nameButton_ = new QPushButton(this);
    nameButton_->setFlat(true);
    nameButton_->setCursor(Qt::PointingHandCursor);
    nameButton_->setContextMenuPolicy(Qt::CustomContextMenu);
    nameButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    auto* label = new QHBoxLayout(nameButton_);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(4);
    name_ = new ElidedLineLabel(Qt::ElideRight, nameButton_);
    QFont nameFont = TextStyles::font(TextStyle::title3);
    nameFont.setWeight(QFont::DemiBold);
    name_->setFont(nameFont);
    // Without this the label would take the mouse for itself, and a press on the name would not
    // reach the button in the ordinary way.
    name_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The name takes its own width and gives way only when the row is too narrow.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label->addWidget(name_, 0);
    badges_ = new QWidget(nameButton_);
    // Each badge keeps its own tooltip; a click on it still reaches the button.
    auto* badgeLayout = new QHBoxLayout(badges_);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->setSpacing(4);
    label->addWidget(badges_);
    QFont caption = TextStyles::font(TextStyle::caption);
    caption.setWeight(QFont::DemiBold);
    // Drawn in the accent even though the button is disabled while the folder moves.
    moving_ = new ElidedLineLabel(Qt::ElideRight, nameButton_);
    moving_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    moving_->setFont(caption);
    moving_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(moving_);
    chevron_ = new QLabel(nameButton_);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(chevron_);
    // Packed to the left at their own widths; the name gives way only when the row is narrow.
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The stretch gives the button the spare width, which makes the empty part of the row
    // clickable too and puts the trunk button at the far end.
    header->addWidget(nameButton_, 1);
    connect(nameButton_, &QPushButton::clicked, this, [this] {
        // The open chat is let go as well, so that the project is what the detail column has left
        // to show.
        store_->setOpenSessionID(std::nullopt);
        store_->setOpenProjectID(project_.id);
    });
    connect(nameButton_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = makeMenu(this);
        if (!menu) return;
        // popup() returns at once while the menu stays up, so nobody here is left to delete it; it
        // deletes itself on closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(nameButton_->mapToGlobal(at));
    });

    trunk_ = new QToolButton(this);
    trunk_->setAutoRaise(true);
    trunk_->setAccessibleName(QStringLiteral("Integrate trunk"));
    const int titleSide = TextStyles::pixels(TextStyle::title3);
    trunk_->setIconSize(QSize(titleSide, titleSide));
    // The spinner lies inside the trunk button, a little smaller than the icon it stands in for.
    // render() shows one or the other.
    trunkSpinner_ = new BusySpinner(titleSide - 4, {}, trunk_);
    trunkSpinner_->hide();
    header->addWidget(trunk_);
    header->addSpacing(6);
    connect(trunk_, &QToolButton::clicked, this, [this] { promote(); });

    moveBlock_ = new QWidget(this);
    auto* block = new QVBoxLayout(moveBlock_);
    block->setContentsMargins(0, 0, 6, 0);
    block->setSpacing(2);
    bar_ = new QProgressBar(moveBlock_);
    // The bar counts in thousandths of the move, see render().
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    block->addWidget(bar_);
    auto* line = new QHBoxLayout;
    line->setSpacing(5);
    line->setContentsMargins(0, 0, 0, 0);
    // An empty holder: render() fills it with either a spinner or the stall warning.
    moveStatus_ = new QWidget(moveBlock_);
    auto* status = new QHBoxLayout(moveStatus_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(5);
    line->addWidget(moveStatus_);
    phase_ = new QLabel(moveBlock_);
    // A phase that happens to contain markup is shown letter for letter, not taken as rich text.
    phase_->setTextFormat(Qt::PlainText);
    phase_->setFont(TextStyles::font(TextStyle::caption2));
    line->addWidget(phase_, 1);
    line->addSpacing(4);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), moveBlock_);
    cancel_->setFlat(true);
    cancel_->setFont(TextStyles::font(TextStyle::caption2));
    cancel_->setToolTip(QString::fromUtf8(cancelMoveTooltip));
    line->addWidget(cancel_);
    block->addLayout(line);
    column->addWidget(moveBlock_);
    connect(cancel_, &QPushButton::clicked, this, [this] { projects_.cancelMove(project_.id); });
}

void ProjectHeader::setRow(ProjectSummary project) {
    // Compared first, since the next line replaces the old project.
    const bool sameProject = project.id == project_.id;
    project_ = std::move(project);
    // The summary is a plain member and no part of what the reader watches, so new values for the
    // same project are drawn by hand. For another project the new reader does the drawing.
    if (sameProject) {
        render();
        return;
    }
    // A header taken for another project reads that project's state from now on.
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

void ProjectHeader::setColorVision(ColorVisionMode mode) {
    if (mode == colorVision_) return;
    colorVision_ = mode;
    render();
}

void ProjectHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The name and symbols carry colours taken from the palette of their time: a header made
    // before the window took its appearance, or before it stood in the list, would keep them.
    if (event->type() != QEvent::PaletteChange || renderingColours_) return;
    // Drawing sets colours and may bring another palette change back here; the flag keeps that
    // from starting a second render() inside the first.
    renderingColours_ = true;
    render();
    renderingColours_ = false;
}

// Can be run as often as wanted: simple values are set again, while the badges and the move's
// status are thrown away and rebuilt from the facts of the moment.
void ProjectHeader::render() {
    ProjectHeaderFacts facts{.summary = project_};
    facts.move = projects_.moveProgress(project_.id);
    std::optional<Project> local;
    // A row with a host is not looked up, so it counts as having no local project. It then gets no
    // folder facts, no default branch and no questions to the chats or to shipping.
    if (!project_.hostID) local = resolvedProject(*store_, project_.id);
    facts.localProjectPresent = local.has_value();
    if (local) {
        facts.folderIsControlled = ProjectCloner::isControlled(local->rootPath);
        facts.defaultBranch = local->defaultBranch.value;
    }
    // now() hands back the store's clock function, and the second pair of brackets reads it.
    facts.now = store_->now()();
    facts.promoting = state_.promotingProjects().contains(project_.id);
    // Shipping is asked only about a local project with its trunk on, and a failure is looked up
    // only while something is pending, so a failure left from earlier is not passed on without
    // pending work.
    if (project_.skerrowActive && local) {
        facts.running = openChat_.isAnySessionRunning(project_.id);
        facts.pending = shipping_.skerrowHasPendingIntegration(project_.id);
        if (facts.pending) facts.failure = shipping_.skerrowIntegrationFailure(project_.id);
    }
    // Kept as a member because makeMenu() builds its menu from it between two passes.
    content_ = projectHeaderContent(facts);
    const ProjectHeaderContent& c = content_;
    const AppPalette palette = AppPalette::make(colorVision_, project_.isMorvaneControlled);
    auto colour = [&](RowColour role) { return rowColour(role, palette, *this); };

    const QString name = QString::fromStdString(c.name);
    setAccessibleName(name);
    nameButton_->setAccessibleName(name);
    name_->setText(name);
    name_->setColour(c.nameSecondary ? colour(RowColour::secondary) : colour(RowColour::primary));
    const int badgeSide = TextStyles::pixels(TextStyle::caption);
    clearLayout(badges_->layout());
    for (const RowMark& badge : c.badges)
        badges_->layout()->addWidget(makeMarkLabel(badge, badgeSide, colour(badge.colour), badges_));
    badges_->setVisible(!c.badges.empty());
    // Widgets added to a parent that is already visible are not visible straight away; showing
    // them here makes the new badges part of this pass.
    for (QWidget* part : badges_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        part->show();
    moving_->setVisible(c.movingText.has_value());
    if (c.movingText) {
        moving_->setText(QString::fromUtf8(*c.movingText));
        moving_->setColour(colour(RowColour::accent));
    }
    // The chevron and the moving note take turns: while the folder moves, the note stands in the
    // chevron's place.
    chevron_->setVisible(!c.movingText);
    chevron_->setPixmap(
        rowSymbol("chevron.right", badgeSide, colour(RowColour::tertiary), devicePixelRatioF()));
    nameButton_->setEnabled(c.nameButtonEnabled);
    nameButton_->setToolTip(plainToolTip(c.nameTooltip));

    trunk_->setVisible(c.trunk.has_value());
    if (c.trunk) {
        // The icon is emptied while the spinner runs, or the two would be drawn over each other.
        const bool spinning = c.trunk->label == TrunkButtonContent::Label::spinner;
        trunkSpinner_->setVisible(spinning);
        trunk_->setIcon(spinning ? QIcon()
                                 : QIcon(rowSymbol(c.trunk->symbol, TextStyles::pixels(TextStyle::title3),
                                                   colour(c.trunk->colour), devicePixelRatioF())));
        trunk_->setToolTip(plainToolTip(c.trunk->tooltip));
        trunk_->setEnabled(c.trunk->enabled);
        // The object name tells which mark the button carries: the symbol's name, or "spinner".
        trunk_->setObjectName(QString::fromStdString(spinning ? std::string("spinner") : c.trunk->symbol));
    }

    moveBlock_->setVisible(c.move.has_value());
    if (c.move) {
        const MoveBlockContent& m = *c.move;
        // The fraction is held between 0 and 1 before it is scaled, and the cast cuts off the
        // rest: 0.4256 gives 425, 1.2 gives 1000 and a negative value gives 0.
        bar_->setValue(static_cast<int>(std::clamp(m.fraction, 0.0, 1.0) * 1000));
        // A changed copy of the bar's own palette is set on the bar alone, so its colour doesn't
        // spread to the rest of the block.
        QPalette barPalette = bar_->palette();
        barPalette.setColor(QPalette::Highlight, colour(m.barColour));
        bar_->setPalette(barPalette);
        clearLayout(moveStatus_->layout());
        if (m.stalled) {
            const QColor attention = colour(RowColour::attention);
            moveStatus_->layout()->addWidget(makeMarkLabel({.symbol = "exclamationmark.triangle.fill"},
                                                           TextStyles::pixels(TextStyle::caption2), attention,
                                                           moveStatus_));
            auto* stalled = new QLabel(QStringLiteral("Stalled"), moveStatus_);
            stalled->setObjectName(QStringLiteral("stalled"));
            QFont bold = TextStyles::font(TextStyle::caption2);
            bold.setWeight(QFont::DemiBold);
            stalled->setFont(bold);
            TextColours::setTextColour(*stalled, attention);
            moveStatus_->layout()->addWidget(stalled);
        } else {
            moveStatus_->layout()->addWidget(
                new BusySpinner(TextStyles::pixels(TextStyle::caption2), {}, moveStatus_));
        }
        for (QWidget* part : moveStatus_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            part->show();
        phase_->setText(QString::fromStdString(m.phase));
        TextColours::setTextColour(*phase_, colour(RowColour::secondary));
        cancel_->setEnabled(m.cancelEnabled);
        // The stall test runs again every tick, even when the store publishes nothing.
        if (!moveTick_)
            moveTick_ = AnimationTimer::shared().every(std::chrono::milliseconds(moveTickMilliseconds),
                                                       [this] { render(); });
    } else {
        // Without a move there is nothing to time. Dropping the handle ends the ticks, and the
        // next move makes a new one.
        moveTick_.reset();
    }
}

QMenu* ProjectHeader::makeMenu(QWidget* parent) {
    if (content_.menu.empty()) return nullptr;
    auto* menu = new QMenu(parent);
    // The menu belongs to the caller and may outlive this header, so an entry chosen after the
    // header has gone does nothing.
    QPointer<ProjectHeader> self(this);
    fillRowMenu(*menu, content_.menu, [self](const RowAction& action) {
        if (self) self->perform(action);
    });
    return menu;
}

void ProjectHeader::perform(const RowAction& action) {
    // The project is looked up afresh, because it may have gone since the menu was built. A row
    // with a host, or a project no longer found, ends here.
    const std::optional<Project> local =
        project_.hostID ? std::nullopt : resolvedProject(*store_, project_.id);
    if (!local) return;
    switch (action.command) {
    case RowCommand::renameProject:
        // The draft goes in before the project: setting the project is what makes the window open
        // its rename alert, and the alert takes its first text from the draft.
        state_.setRenameProjectDraft(project_.name);
        state_.setRenamingProject(*local);
        break;
    case RowCommand::moveProject:
        chooseMoveDestination();
        break;
    case RowCommand::convertProject:
        state_.setConvertingProject(*local);
        break;
    case RowCommand::archiveProject:
        startStoreTask(*store_, projects_.setProjectArchived(project_.id, true),
                       "Archiving a project failed");
        break;
    case RowCommand::deleteProject:
        // This only raises the question. The deletion starts in RootView once the user has
        // confirmed it, whereas archiving above starts without asking.
        state_.setDeletingProject(*local);
        break;
    default:
        break;
    }
}

void ProjectHeader::chooseMoveDestination() {
    // The move outlives this header, which the sidebar may rebuild while it runs.
    auto move = [store = store_, &projects = projects_, id = project_.id](const QString& parent) {
        if (parent.isEmpty()) return;
        startStoreTask(*store, projects.moveProject(id, parent.toStdString()), "Moving a project failed");
    };
    // A chooser that was set answers on the spot; the panel below answers later, after this method
    // has returned.
    if (folderChooser_) {
        move(folderChooser_());
        return;
    }
    auto* dialog = new QFileDialog(window(), QStringLiteral("Choose Destination"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose Destination"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is both sender and context, and its parent is the window, so the choice still
    // arrives if this header is deleted meanwhile. A cancelled panel sends no file and starts
    // nothing.
    connect(dialog, &QFileDialog::fileSelected, dialog, move);
    dialog->open();
}

void ProjectHeader::promote() {
    // The mark is set before the task starts, so a second click while the first promotion runs
    // returns here. promoteTrunk() takes the mark away again.
    if (state_.promotingProjects().contains(project_.id)) return;
    state_.modifyPromotingProjects([&](std::set<ProjectID>& ids) { ids.insert(project_.id); });
    startStoreTask(*store_, promoteTrunk(store_, shipping_, project_.id, &state_),
                   "Promoting a trunk failed");
}

} // namespace morvane
