#include "RootView/SidebarTopSection.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <algorithm>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "RootView/SidebarPane.h"
#include "Theme/ThemeQt.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

constexpr int fadeMilliseconds = 220;

// The recent chats until the store's own list operations take over: this Mac's rows, not
// archived, not spawned by another chat, last updated first.
std::vector<SessionSummary> recentSummaries(const AppStore& store, std::size_t limit) {
    std::vector<SessionSummary> rows;
    for (const SessionSummary& row : store.summaries())
        if (!row.archived && !row.isSubagent()) rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

bool sessionMatches(const SessionSummary& row, const SearchQuery& query) {
    return query.matches(row.title + " " + row.keywords.value_or(""));
}

// The recents header's summary until the section headers' own wording takes over.
std::string recentsSummary(const AppStore& store, const std::vector<SessionSummary>& listed) {
    if (listed.empty()) return "No recent chats";
    const double since = store.now()().secondsSince1970() - 86400;
    std::int64_t recent = 0;
    for (const SessionSummary& row : store.summaries())
        if (!row.archived && !row.isSubagent() && row.updatedAt.secondsSince1970() >= since) ++recent;
    std::int64_t working = 0, needing = 0;
    for (const SessionSummary& row : listed) {
        if (row.status == SessionStatus::provisioning || row.status == SessionStatus::running) ++working;
        if (row.status == SessionStatus::awaitingApproval ||
            (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::awaitingInput))
            ++needing;
    }
    std::string text = std::to_string(recent) + " recent";
    if (working > 0) text += " · " + std::to_string(working) + " working";
    if (needing > 0) text += " · " + std::to_string(needing) + (needing == 1 ? " needs" : " need") + " you";
    return text;
}

// One recents row until the shared chat row takes over: the title over the project's name.
class PlainRecentRow final : public QWidget {
public:
    PlainRecentRow(const QString& title, const QString& project, const AppPalette& palette,
                   std::function<void()> onClick, QWidget* parent)
        : QWidget(parent), onClick_(std::move(onClick)) {
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(10, 5, 10, 5);
        column->setSpacing(1);
        auto* titleLabel = new QLabel(this);
        titleLabel->setTextFormat(Qt::PlainText);
        titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        QString oneLine = title;
        oneLine.replace('\n', ' ');
        titleLabel->setText(titleLabel->fontMetrics().elidedText(oneLine, Qt::ElideRight, 270));
        column->addWidget(titleLabel);
        if (!project.isEmpty()) {
            auto* projectLabel = new QLabel(project, this);
            projectLabel->setTextFormat(Qt::PlainText);
            QFont small = projectLabel->font();
            small.setPointSizeF(std::max(7.0, small.pointSizeF() - 2));
            projectLabel->setFont(small);
            TextColours::setTextColour(*projectLabel, qColor(palette.accent));
            column->addWidget(projectLabel);
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && onClick_) onClick_();
    }

private:
    std::function<void()> onClick_;
};

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

SidebarTopSection::SidebarTopSection(std::shared_ptr<AppStore> store, RootViewState& state, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(state), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
}

SidebarTopSection::~SidebarTopSection() = default;

void SidebarTopSection::setRootPalette(const AppPalette& palette) {
    if (palette == rootPalette_) return;
    rootPalette_ = palette;
    shownRows_.clear();
    render();
}

void SidebarTopSection::setColorVisionRaw(std::string raw) {
    if (raw == colorVisionRaw_) return;
    colorVisionRaw_ = std::move(raw);
    shownRows_.clear();
    render();
}

QWidget* SidebarTopSection::recentRow(std::size_t index) const {
    return index < rows_.size() ? rows_[index] : nullptr;
}

void SidebarTopSection::render() {
    const SidebarMode mode = state_.sidebarMode();
    const std::string& text = state_.searchText();
    const double cardHeight = state_.sessionCardHeight();
    if (mode != SidebarMode::recents) {
        showPane(mode, SidebarTopSectionRules::paneBodyHeight(cardHeight), text);
        return;
    }
    const SearchQuery query(text);
    std::vector<SessionSummary> recent = SidebarTopSectionRules::filtered(
        recentSummaries(*store_, SidebarTopSectionRules::recentLimit), query,
        [](const SessionSummary& row, const SearchQuery& q) { return sessionMatches(row, q); });
    std::vector<RecentRow> rows;
    rows.reserve(recent.size());
    for (const SessionSummary& row : recent)
        rows.push_back({row, store_->projectSummary(row.projectID)});
    showRecents(rows, qText(recentsSummary(*store_, recent)));
}

void SidebarTopSection::clear() {
    for (QWidget* row : rows_)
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
    if (built_ != SidebarMode::recents) {
        clear();
        recentsHeader_ = new SidebarPaneHeader("clock", summary, nullptr, this);
        recentsHeader_->setAppPalette(rootPalette_);
        recentsHeader_->setContentsMargins(0, 0, 0, 8);
        layout_->addWidget(recentsHeader_);
        built_ = SidebarMode::recents;
        shown_ = SidebarMode::recents;
    }
    recentsHeader_->setSummary(summary);
    if (rows == shownRows_) return;
    const std::vector<std::string> before = rowIDs_;
    for (QWidget* row : rows_)
        delete row;
    rows_.clear();
    rowIDs_.clear();
    for (const RecentRow& recent : rows) {
        QWidget* row = makeRecentRow(recent);
        const std::string id = SidebarTopSectionRules::recentsRowID(recent.row);
        row->setObjectName(qText(id));
        layout_->addWidget(row);
        rows_.push_back(row);
        rowIDs_.push_back(id);
        // Only rows that were not shown before move in; the others stay put.
        if (std::find(before.begin(), before.end(), id) == before.end()) fadeIn(row);
    }
    shownRows_ = rows;
}

void SidebarTopSection::showPane(SidebarMode mode, double bodyHeight, const std::string& query) {
    if (built_ != mode) {
        clear();
        // The queue's and the control view's own panes come with their services; until then
        // each is its empty pane under the mode's symbol and name.
        const char* icon = mode == SidebarMode::intelligence ? "sparkles" : "atom";
        const auto title = SidebarModes::title(mode);
        pane_ = new SidebarPane(icon, QString::fromUtf8(title.data(), static_cast<int>(title.size())),
                                bodyHeight, nullptr, nullptr, this);
        pane_->header()->setAppPalette(rootPalette_);
        layout_->addWidget(pane_);
        built_ = mode;
        shown_ = mode;
        fadeIn(pane_);
    }
    pane_->setMaxBodyHeight(bodyHeight);
    paneQuery_ = query;
}

QWidget* SidebarTopSection::makeRecentRow(const RecentRow& recent) {
    const SessionSummary row = recent.row;
    const QString project = recent.project ? qText(recent.project->name) : QString();
    std::weak_ptr<AppStore> weak = store_;
    return new PlainRecentRow(
        qText(row.title), project, rowPalette(recent),
        [weak, row] {
            if (auto store = weak.lock()) store->openSession(row);
        },
        this);
}

AppPalette SidebarTopSection::rowPalette(const RecentRow& recent) const {
    if (!recent.project) return rootPalette_;
    const ColorVisionMode mode = colorVisionModeFromRaw(colorVisionRaw_).value_or(ColorVisionMode::standard);
    return AppPalette::make(mode, recent.project->isMorvaneControlled);
}

void SidebarTopSection::fadeIn(QWidget* incoming) {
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
