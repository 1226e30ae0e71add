/*
 * Picks what to show from the window state in render and hands it to showRecents or showPane,
 * which build widgets only when built_ (or, for panes, the queue monitor) no longer matches and
 * otherwise update the ones standing. The recents take two steps: a tracked read of the store
 * fills recent_ and lastDay_, and each later pass only filters that cache by the search. clear
 * takes down whichever block stands before another is built. Palette and colour-vision changes
 * bypass render: they are stored for widgets built later and pushed at once to those that exist.
 */
#include "RootView/SidebarTopSection.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "AFMQueueView/AFMActivityMonitor.h"
#include "ControlPane/SidebarControlPanel.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneAppRules/SidebarHeaderRules.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "Theme/ThemeQt.h"
#include "Widgets/SessionRow.h"
#include "Widgets/SidebarPane.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr int fadeMilliseconds = 220;

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

SidebarTopSection::SidebarTopSection(SidebarTopSectionParts parts, RootViewState& state, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), state_(state), layout_(new QVBoxLayout(this)) {
    // The section adds no margins or gaps of its own; the space under the recents header comes
    // from that header's own margins.
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // Made last, because render needs layout_ and parts_ in place. It reads the executor through
    // parts_, since the parts argument has been moved from by now.
    reader_ = std::make_unique<TrackedReader>(parts_.rows.state->mainExecutor(), [this] { render(); });
}

SidebarTopSection::~SidebarTopSection() = default;

void SidebarTopSection::setRootPalette(const AppPalette& palette) {
    if (palette == rootPalette_) return;
    rootPalette_ = palette;
    if (recentsHeader_) recentsHeader_->setAppPalette(palette);
    if (pane_) pane_->header()->setAppPalette(palette);
    if (control_) control_->setAppPalette(palette);
    if (intelligence_) intelligence_->setAppPalette(palette);
}

// Only the raw text is kept; colorVision turns it into a mode on each use. Standing rows are told
// here, and showRecents tells rows it makes or keeps, so both paths are needed for a row to follow
// the setting.
void SidebarTopSection::setColorVisionRaw(std::string raw) {
    if (raw == colorVisionRaw_) return;
    colorVisionRaw_ = std::move(raw);
    for (SidebarSessionRow* row : rows_)
        row->setColorVision(colorVision());
}

SidebarSessionRow* SidebarTopSection::recentRow(std::size_t index) const {
    return index < rows_.size() ? rows_[index] : nullptr;
}

void SidebarTopSection::render() {
    const SidebarMode mode = state_.sidebarMode();
    const std::string& text = state_.searchText();
    const double cardHeight = state_.sessionCardHeight();
    // Both pane modes leave here, so the recents are neither read nor filtered while a pane shows.
    if (mode != SidebarMode::recents) {
        showPane(mode, SidebarTopSectionRules::paneBodyHeight(cardHeight), text);
        return;
    }
    const SearchQuery query(text);
    const AppStoreState& state = *parts_.rows.state;
    const ProjectRegistry& projects = parts_.projects;
    if (!recentCurrent_) {
        // Sorting every chat for the newest eight is the store's work, not a keystroke's.
        recentToken_ = withObservationTracking(
            [this, &state, &projects] {
                // Both reads belong inside the tracked closure: a value read outside it would not
                // clear recentCurrent_ when it changes, and the cache would go stale.
                recent_ = projects.recentSummaries(SidebarTopSectionRules::recentLimit);
                lastDay_ = projects.recentCount(SidebarTopSectionRules::recentWindowSeconds, state.now()());
            },
            [this] {
                // The flag drops at once, so any render before the queued one already reads the
                // store again. The render itself waits for the event loop instead of running
                // inside the store's change, and Qt discards it if this widget is destroyed first.
                recentCurrent_ = false;
                QMetaObject::invokeMethod(
                    this, [this] { render(); }, Qt::QueuedConnection);
            });
        recentCurrent_ = true;
    }
    // The search narrows the eight listed chats; it never reaches further back.
    std::vector<SessionSummary> recent = SidebarTopSectionRules::filtered(
        recent_, query, [&projects](const SessionSummary& row, const SearchQuery& q) {
            return projects.sessionMatches(row, q);
        });
    std::vector<RecentRow> rows;
    rows.reserve(recent.size());
    for (const SessionSummary& row : recent)
        rows.push_back({row, projectSummary(state, row.projectID)});
    // The summary is given the chats left after the search, but lastDay_ is the store's own count
    // and does not shrink with the search.
    showRecents(rows, qText(recentsSummary(recent, lastDay_)));
}

// control_ and intelligence_ are not reset here: as QPointers they turn null by themselves once
// their panel is destroyed. built_ also keeps its old value, so a caller must build a new block
// and set it straight after.
void SidebarTopSection::clear() {
    for (SidebarSessionRow* row : rows_)
        delete row;
    rows_.clear();
    rowIDs_.clear();
    shownRows_.clear();
    delete recentsHeader_;
    recentsHeader_ = nullptr;
    delete pane_;
    pane_ = nullptr;
    paneQuery_.clear();
}

void SidebarTopSection::showRecents(const std::vector<RecentRow>& rows, const QString& summary) {
    // built_ is empty before the first build, which also counts as different, so the header is
    // made on the first pass too.
    if (built_ != SidebarMode::recents) {
        clear();
        recentsHeader_ = new SidebarPaneHeader("clock", summary, nullptr, this);
        recentsHeader_->setAppPalette(rootPalette_);
        recentsHeader_->setContentsMargins(0, 0, 0, 8);
        layout_->addWidget(recentsHeader_);
        built_ = SidebarMode::recents;
        shown_ = SidebarMode::recents;
    }
    // Set before the early return below, because the day's count can change while the listed rows
    // stay the same.
    recentsHeader_->setSummary(summary);
    if (rows == shownRows_) return;
    // Rows still listed are kept and updated in place; only new ones move in.
    std::map<std::string, SidebarSessionRow*> kept;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        kept[rowIDs_[i]] = rows_[i];
    std::vector<SidebarSessionRow*> next;
    std::vector<std::string> nextIDs;
    // With A, B, C listed and D, A, B wanted, D is created and fades in, A and B are updated and
    // taken out of kept, and C stays behind in kept to be deleted.
    for (const RecentRow& recent : rows) {
        const std::string id = SidebarTopSectionRules::recentsRowID(recent.row);
        std::optional<std::string> projectName;
        if (recent.project) projectName = recent.project->name;
        SidebarSessionRow* row = nullptr;
        if (auto found = kept.find(id); found != kept.end()) {
            row = found->second;
            kept.erase(found);
            row->setRow(recent.row, projectName);
        } else {
            row = new SidebarSessionRow(parts_.rows, state_, recent.row, projectName, this);
            row->setObjectName(qText(id));
            fadeIn(row);
        }
        row->setColorVision(colorVision());
        next.push_back(row);
        nextIDs.push_back(id);
    }
    for (auto& [id, row] : kept)
        delete row;
    // Taking all the rows out and adding them again in order is what moves a kept row to its new
    // place; the header is left alone and stays first. removeWidget does not delete a widget, and
    // does nothing for a new row that is not in the layout yet.
    for (SidebarSessionRow* row : next)
        layout_->removeWidget(row);
    for (SidebarSessionRow* row : next)
        layout_->addWidget(row);
    rows_ = std::move(next);
    rowIDs_ = std::move(nextIDs);
    shownRows_ = rows;
}

void SidebarTopSection::showPane(SidebarMode mode, double bodyHeight, const std::string& query) {
    // The monitor is looked up for the intelligence mode alone, so it is null for the control pane
    // and never forces that one to be rebuilt. In intelligence mode a monitor that appears, goes
    // or is replaced does force a rebuild, as the panel holds a reference to it.
    AFMActivityMonitor* monitor = mode == SidebarMode::intelligence ? state_.activityMonitor() : nullptr;
    if (built_ != mode || monitor != builtMonitor_) {
        clear();
        builtMonitor_ = monitor;
        if (mode == SidebarMode::control) {
            auto* panel =
                new SidebarControlPanel({parts_.rows.state, parts_.controlPanel, parts_.rows.fileLocks,
                                         parts_.guests, parts_.rows.openChat, parts_.projects},
                                        rootPalette_);
            pane_ = new SidebarPane("atom", panel->summaryText(), bodyHeight, panel->releaseAllButton(),
                                    panel, this);
            // The header belongs to the pane, which takes the panel in its constructor, so the
            // panel can be attached to it only afterwards.
            panel->attachHeader(pane_->header());
            control_ = panel;
        } else if (monitor) {
            auto* panel = new SidebarIntelligencePanel(*monitor, rootPalette_);
            pane_ = new SidebarPane("sparkles", panel->summaryText(), bodyHeight, panel->freezeButton(),
                                    panel, this);
            panel->attachHeader(pane_->header());
            intelligence_ = panel;
        } else {
            // A window without model queues says so under the mode's symbol and name.
            const auto title = SidebarModes::title(mode);
            const auto standIn = SidebarTopSectionRules::paneStandIn(mode);
            // The length is passed along with the data, so the text need not end in a null byte.
            auto* line = new QLabel(QString::fromUtf8(standIn.data(), static_cast<int>(standIn.size())));
            line->setObjectName(QStringLiteral("paneStandIn"));
            line->setTextFormat(Qt::PlainText);
            line->setWordWrap(true);
            line->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            line->setFont(TextStyles::font(TextStyle::callout));
            TextColours::followTextColour(*line, TextColours::Step::secondary);
            pane_ =
                new SidebarPane("sparkles", QString::fromUtf8(title.data(), static_cast<int>(title.size())),
                                bodyHeight, nullptr, new SidebarPanePlaceholder(line), this);
        }
        pane_->header()->setAppPalette(rootPalette_);
        layout_->addWidget(pane_);
        built_ = mode;
        shown_ = mode;
        fadeIn(pane_);
    }
    // Runs for a kept pane as well: a new card height or search text reaches it without a rebuild,
    // which would lose the panel's widgets and fade it in again.
    pane_->setMaxBodyHeight(bodyHeight);
    paneQuery_ = query;
    if (control_) control_->setQuery(query);
    if (intelligence_) intelligence_->setQuery(query);
}

ControlContainersList* SidebarTopSection::controlContainers() const {
    return control_ ? control_->containers() : nullptr;
}

ColorVisionMode SidebarTopSection::colorVision() const {
    return colorVisionModeFromRaw(colorVisionRaw_).value_or(ColorVisionMode::standard);
}

void SidebarTopSection::fadeIn(QWidget* incoming) {
    // What the start-up load brings stands at once; only a change the user sees happen moves in.
    if (state_.startupLoading()) return;
    // The widget takes ownership of the effect and is the parent of the animation, so a row
    // deleted halfway through its fade takes both with it.
    auto* effect = new QGraphicsOpacityEffect(incoming);
    effect->setOpacity(0);
    incoming->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", incoming);
    fade->setDuration(fadeMilliseconds);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    // The effect goes once the row is fully shown: it would cost a repaint of its own forever.
    connect(fade, &QPropertyAnimation::finished, incoming,
            [incoming] { incoming->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace morvane
