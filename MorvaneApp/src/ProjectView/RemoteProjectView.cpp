#include "ProjectView/RemoteProjectView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ProjectPageRules.h"
#include "MorvaneAppRules/RelativeTimeText.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "MorvaneCore/Platform/Log.h"
#include "ProjectView/ProjectPageParts.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;
namespace rules = ProjectPageRules;

struct RemoteProjectViewTasks {
    static asio::awaitable<void> newChat(std::weak_ptr<AppStore> weak, ProjectSummary project) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        // The chat is made on the other Mac; this page shows it once the store's rows carry it.
        co_await store->startRemoteChat(std::move(project), std::string(), std::nullopt, std::nullopt, false);
    }
};

namespace {

// The project's live rows: its chats on its Mac, neither archived nor spawned by another
// chat, favourites first, then the latest activity first.
std::vector<SessionSummary> projectRows(const std::vector<SessionSummary>& all,
                                        const ProjectSummary& project) {
    std::vector<SessionSummary> rows;
    for (const SessionSummary& row : all)
        if (row.projectID == project.id && row.hostID == project.hostID && !row.archived && !row.isSubagent())
            rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), &AppStore::sidebarOrder);
    return rows;
}

} // namespace

RemoteProjectView::RemoteProjectView(std::shared_ptr<AppStore> store, ProjectSummary project,
                                     UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), project_(std::move(project)), defaults_(defaults) {
    build();
    reader_ = std::make_unique<TrackedReader>(store_->mainExecutor(), [this] { render(); });
    connect(&defaults_, &UserDefaults::changed, this, [this] { render(); });
}

RemoteProjectView::~RemoteProjectView() = default;

void RemoteProjectView::setProject(ProjectSummary project) {
    project_ = std::move(project);
    render();
}

void RemoteProjectView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(28);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    auto* line1 = new QHBoxLayout;
    name_ = new ElidedLineLabel(Qt::ElideRight, content);
    name_->setFont(TextStyles::font(34, QFont::Bold));
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    line1->addWidget(name_, 0, Qt::AlignVCenter);
    badge_ = makePlainLabel(content);
    badge_->setObjectName(QStringLiteral("controlBadge"));
    badge_->setToolTip(qtText(rules::controlTooltip));
    badge_->setContentsMargins(0, 2, 0, 0);
    line1->addWidget(badge_, 0, Qt::AlignVCenter);
    globe_ = makePlainLabel(content);
    globe_->setObjectName(QStringLiteral("hostGlobe"));
    globe_->setContentsMargins(0, 2, 0, 0);
    line1->addWidget(globe_, 0, Qt::AlignVCenter);
    line1->addStretch(1);
    newChat_ = new QPushButton(qtText(rules::newChatTitle), content);
    makeProminent(*newChat_);
    line1->addWidget(newChat_, 0, Qt::AlignVCenter);
    header->addLayout(line1);

    auto* line2 = new QHBoxLayout;
    line2->setSpacing(6);
    control_ = makePlainLabel(content);
    QFont headline = TextStyles::font(TextStyle::headline);
    headline.setWeight(QFont::DemiBold);
    control_->setFont(headline);
    control_->setText(qtText(rules::controlActiveText));
    line2->addWidget(control_, 0, Qt::AlignVCenter);
    controlSeparator_ = makePlainLabel(content);
    controlSeparator_->setFont(TextStyles::font(TextStyle::caption));
    controlSeparator_->setText(qtText(rules::separator));
    line2->addWidget(controlSeparator_, 0, Qt::AlignVCenter);
    hostIcon_ = makePlainLabel(content);
    line2->addWidget(hostIcon_, 0, Qt::AlignVCenter);
    host_ = new ElidedLineLabel(Qt::ElideRight, content);
    host_->setFont(TextStyles::font(TextStyle::caption));
    line2->addWidget(host_, 0, Qt::AlignVCenter);
    line2->addStretch(1);
    header->addLayout(line2);
    column->addLayout(header);

    auto* stats = new QHBoxLayout;
    stats->setSpacing(16);
    for (int i = 0; i < 4; ++i) {
        auto* card = new ProjectStatCard(content);
        stats->addWidget(card, 0, Qt::AlignVCenter);
        cards_.push_back(card);
    }
    stats->addStretch(1);
    column->addLayout(stats);

    attention_ = new QWidget(content);
    attention_->setObjectName(QStringLiteral("attentionSection"));
    auto* attention = new QVBoxLayout(attention_);
    attention->setContentsMargins(0, 0, 0, 0);
    attention->setSpacing(12);
    attention->addWidget(makeSectionTitle(rules::attentionTitle, attention_));
    attentionList_ = new PageListCard(attention_);
    attention->addWidget(attentionList_);
    column->addWidget(attention_);

    auto* recentSection = new QWidget(content);
    auto* recent = new QVBoxLayout(recentSection);
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setSpacing(12);
    recent->addWidget(makeSectionTitle(rules::recentTitle, recentSection));
    recentList_ = new PageListCard(recentSection);
    recent->addWidget(recentList_);
    empty_ = makeEmptyState({}, recentSection);
    emptyDetail_ = empty_->findChild<QLabel*>(QStringLiteral("emptyDetail"));
    recent->addWidget(empty_);
    column->addWidget(recentSection);
    column->addStretch(1);
    scroll->setWidget(content);

    connect(newChat_, &QPushButton::clicked, this, [this] {
        asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                       RemoteProjectViewTasks::newChat(store_, project_), [](std::exception_ptr e) {
                           if (e)
                               logDroppedError(LogCategory::store, "Starting a chat on another Mac failed",
                                               e);
                       });
    });
}

void RemoteProjectView::render() {
    renderHeader();
    renderLists();
}

void RemoteProjectView::renderHeader() {
    restyling_ = true;
    const std::optional<std::string> host = rules::hostName(project_, store_->pairedDevices());
    const QColor secondary = TextColours::secondary(*this);

    setLineText(*name_, qtText(project_.name));
    setAccessibleName(name_->text());
    const int badgeSide = TextStyles::pixels(TextStyle::title3);
    badge_->setVisible(project_.isMorvaneControlled);
    setSymbol(*badge_, "atom", badgeSide, controlPurple());
    setSymbol(*globe_, "globe", badgeSide, secondary);
    globe_->setToolTip(qtText(rules::globeTooltip(host)));
    control_->setVisible(project_.isMorvaneControlled);
    controlSeparator_->setVisible(project_.isMorvaneControlled);
    TextColours::setTextColour(*control_, controlPurple());
    TextColours::setTextColour(*controlSeparator_, secondary);
    setSymbol(*hostIcon_, "globe", TextStyles::pixels(TextStyle::caption), secondary);
    setLineText(*host_, qtText(rules::livesOnText(host)));
    host_->setColour(secondary);
    setButtonSymbol(*newChat_, "plus", palette().color(QPalette::ButtonText));
    restyleEmptyState(*empty_, secondary);
    if (emptyDetail_) emptyDetail_->setText(qtText(rules::remoteEmptyDetail(host)));
    restyling_ = false;
}

void RemoteProjectView::renderLists() {
    restyling_ = true;
    const std::vector<SessionSummary> rows = projectRows(store_->summaries(), project_);
    const AppPalette palette = storedPalette(defaults_, project_.isMorvaneControlled);
    const rules::RemoteChats chats = rules::remoteChats(rows);
    const std::vector<rules::ProjectStat> stats = rules::stats(chats.counts);
    for (std::size_t i = 0; i < cards_.size() && i < stats.size(); ++i)
        cards_[i]->setStat(stats[i], palette);

    std::weak_ptr<AppStore> weak = store_;
    const auto opener = [weak](const SessionSummary& row) {
        return [weak, row] {
            if (std::shared_ptr<AppStore> store = weak.lock()) store->openSession(row);
        };
    };
    const Date now = Date::now();
    const auto makeRows = [&](const std::vector<SessionSummary>& list) {
        std::vector<QWidget*> widgets;
        for (const SessionSummary& row : list)
            widgets.push_back(
                new ProjectChatRow(rules::chatRow(row, relativeTimeFormatter(), now), palette, opener(row)));
        return widgets;
    };
    const std::vector<QWidget*> attention = makeRows(chats.needsAttention);
    attentionList_->setEntries(attention);
    attentionList_->setAttentionBorder(palette.attention);
    attention_->setVisible(!attention.empty());
    const std::vector<QWidget*> recent = makeRows(chats.recent);
    recentList_->setEntries(recent);
    recentList_->setVisible(!recent.empty());
    empty_->setVisible(recent.empty());
    restyling_ = false;
}

void RemoteProjectView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (restyling_ || !name_) return;
    // The rows and cards recolour themselves; only the header's symbols are drawn here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        renderHeader();
}

} // namespace morvane
