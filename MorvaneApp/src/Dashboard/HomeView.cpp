/*
 * Builds the home page once in the constructor and afterwards only updates it. Two paths do that:
 * render() carries the store's values into the widgets, and eventFilter() records measured sizes
 * and calls arrange(), which picks the directions and column counts that fit. render() calls
 * arrange() too, because a badge or usage card that comes or goes changes what fits. Both work on
 * the shared State, whose remembered sizes and column count keep unchanged layouts from being set
 * again. Showing the page starts a refresh of the store and does not wait for it.
 */
#include "Dashboard/HomeView.h"

#include <date/tz.h>

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QShowEvent>
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "Composer/NewChatComposer.h"
#include "Dashboard/ActivityGrid.h"
#include "Dashboard/DashboardCard.h"
#include "Dashboard/ModelFailoverBanner.h"
#include "Dashboard/StreakBadge.h"
#include "Dashboard/TodoSections.h"
#include "Dashboard/UsageCards.h"
#include "Foundation/QtMainExecutor.h"
#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/StreakState.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Platform/Log.h"
#include "Theme/ThemeQt.h"
#include "Widgets/HairlineDivider.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Plain text keeps Qt from reading markup into a user's name or any other text shown here.
QLabel* homeLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Each visit's refresh: the totals with both day series, then the to-dos.
// The domains are the store's: they are there while the state is held.
asio::awaitable<void> refreshHomePage(std::weak_ptr<AppStoreState> weak, Dashboards& dashboards,
                                      TodoList& todos) {
    // The coroutine can get its first turn after the page is gone, hence the weak pointer it is
    // given. The strong one taken here lasts across both waits. An exception from the first load
    // leaves the to-dos unloaded.
    std::shared_ptr<AppStoreState> state = weak.lock();
    if (!state) co_return;
    co_await dashboards.loadDashboard();
    co_await todos.loadTodos();
}

// One of the five totals: the symbol, the widest rendering of the value that fits, the caption.
class StatCard : public DashboardCard {
public:
    StatCard(HomeDashboardRules::StatCardContent content, QWidget* parent) : DashboardCard(12, parent) {
        // With its own width hint ignored, the card takes whatever width its grid column has.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 10, 16, 10);
        layout->setSpacing(4);
        // The five cards share the row equally, whatever their texts would like.
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        icon_ = new QLabel(this);
        value_ = homeLabel(QString(), this);
        value_->setFont(TextStyles::font(26, QFont::DemiBold));
        // The value's text is chosen to fit the width, so its length must not in turn ask for more
        // width.
        value_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        caption_ = homeLabel(QString(), this);
        caption_->setFont(TextStyles::font(TextStyle::caption));
        layout->addWidget(icon_);
        layout->addWidget(value_);
        layout->addWidget(caption_);
        // Comes last because it writes to all three labels.
        setContent(std::move(content));
    }

    void setContent(HomeDashboardRules::StatCardContent content) {
        content_ = std::move(content);
        caption_->setText(qs(content_.label));
        setAccessibleName(qs(content_.label));
        setToolTip(content_.help ? qs(*content_.help) : QString());
        // The icon belongs to the content and is drawn in restyle(), so new content needs it as
        // much as a new palette does.
        restyle();
        fitValue();
    }
    const HomeDashboardRules::StatCardContent& content() const { return content_; }
    QLabel* valueLabel() const { return value_; }

    // As narrow as the card can be with its caption whole (the value elides, or takes its
    // shorter rendering): the row wraps rather than squeeze a card below it.
    int neededWidth() const { return std::max(caption_->sizeHint().width(), icon_->sizeHint().width()) + 32; }

    void restyle() {
        const QColor secondary = TextColours::secondary(*this);
        TextColours::setTextColour(*caption_, secondary);
        const int side = TextStyles::pixels(TextStyle::body) + 4;
        // The colour is baked into the pixmap, so a palette change reaches the icon only by
        // drawing it again.
        icon_->setPixmap(SymbolIcons::tinted(content_.icon, side, secondary, devicePixelRatioF()));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        DashboardCard::resizeEvent(event);
        fitValue();
    }
    void changeEvent(QEvent* event) override {
        DashboardCard::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) restyle();
    }

private:
    // Measures every rendering of the value in the label's own font, lets the rule choose one for
    // the width and elides it if it is still too long. Runs on new content and on each resize.
    void fitValue() {
        const QFontMetrics metrics(value_->font());
        std::vector<double> widths;
        for (const std::string& value : content_.values)
            widths.push_back(metrics.horizontalAdvance(qs(value)));
        // The 32 are the layout's left and right margins of 16: a card 200 wide leaves 168 for the
        // value.
        const double available = contentsRect().width() - 32;
        const std::size_t chosen = HomeDashboardRules::fittingValue(widths, available);
        // The chosen index is used only when there are values; without any, the label is left
        // empty.
        const QString text = content_.values.empty() ? QString() : qs(content_.values[chosen]);
        value_->setText(metrics.elidedText(text, Qt::ElideRight, std::max(static_cast<int>(available), 0)));
        // Screen readers get the whole rendering even when the label shows an elided one.
        value_->setAccessibleName(text);
    }

    HomeDashboardRules::StatCardContent content_;
    QLabel* icon_ = nullptr;
    QLabel* value_ = nullptr;
    QLabel* caption_ = nullptr;
};

// Lays the cards out `columns` to a row, each column as wide as the others.
void placeStatCards(QGridLayout& grid, const std::vector<StatCard*>& cards, int& shownColumns, int columns) {
    // The caller's count is the record of the current arrangement, so repeated calls during a
    // resize cost nothing. The count asked for must be at least 1, since it divides below.
    if (columns == shownColumns) return;
    for (StatCard* card : cards)
        grid.removeWidget(card);
    // With five cards in 3 columns, the card at index 4 goes to row 1, column 1.
    for (int i = 0; i < static_cast<int>(cards.size()); ++i)
        grid.addWidget(cards[static_cast<std::size_t>(i)], i / columns, i % columns);
    // A QGridLayout keeps its column count when it has fewer columns in use. Going from 5 to 3,
    // columns 3 and 4 must drop to a stretch of 0, or they would still take their share of the
    // width.
    for (int column = 0; column < grid.columnCount(); ++column)
        grid.setColumnStretch(column, column < columns ? 1 : 0);
    shownColumns = columns;
}

// One sample of the legend: a small rounded square of a fixed shade.
class LegendSwatch : public QWidget {
public:
    LegendSwatch(std::function<QColor()> colour, QWidget* parent)
        : QWidget(parent), colour_(std::move(colour)) {
        setFixedSize(11, 11);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Asked for at each paint, so the sample shows the colour in force at that moment.
        painter.setBrush(colour_());
        painter.drawRoundedRect(QRectF(rect()), 2, 2);
    }

private:
    std::function<QColor()> colour_;
};

} // namespace

// All that the page keeps between calls. The dashboards, the to-do list and the defaults are plain
// references and must outlive the page. The widgets belong to their Qt parents; render() deletes
// only the badge and the second usage card itself, and clears their pointers when it does.
struct HomeView::State {
    std::shared_ptr<AppStoreState> state;
    Dashboards& dashboards;
    TodoList& todoList;
    UserDefaults& defaults;
    Environment environment;
    // Made only when the environment brings no formatter; integers() relies on one of the two
    // being there.
    std::unique_ptr<HomeDashboardRules::IntegerFormatter> ownIntegers;
    std::unique_ptr<TrackedReader> reader;
    AppPalette palette;
    // The width of the activity and usage row as last measured, 0 until its first resize; it
    // decides whether the two are stacked.
    double dashboardWidth = 0;
    // The page's width inside its padding as the scroll area shows it, which the header and the
    // totals are arranged to fit: measured on the page itself, it could never narrow below what
    // they ask of it.
    double pageWidth = 0;
    QWidget* viewport = nullptr;
    // The measured height of the activity column, which arrange() passes on for the usage card to
    // match.
    double activityHeight = 0;
    bool hasCodex = false;

    QLabel* greeting = nullptr;
    QLabel* subtitle = nullptr;
    QBoxLayout* header = nullptr;
    QWidget* streakSpace = nullptr;
    StreakBadge* badge = nullptr;
    QWidget* dashboardRow = nullptr;
    QBoxLayout* dashboardLayout = nullptr;
    QWidget* activityColumn = nullptr;
    ActivityGrid* grid = nullptr;
    QVBoxLayout* usageLayout = nullptr;
    QuotaCard* quota = nullptr;
    ModelFailoverBanner* failover = nullptr;
    CodexUsageCard* codex = nullptr;
    std::vector<StatCard*> stats;
    QGridLayout* statGrid = nullptr;
    // 0 until the cards are first placed, so the first placement is not taken for an unchanged
    // one.
    int statColumns = 0;
    NewChatComposer* chatBar = nullptr;
    TodoSection* todos = nullptr;
    std::vector<QLabel*> legendTexts;

    State(std::shared_ptr<AppStoreState> st, Dashboards& ds, TodoList& t, UserDefaults& d)
        : state(std::move(st)), dashboards(ds), todoList(t), defaults(d) {}
    const HomeDashboardRules::IntegerFormatter& integers() const {
        return environment.integers ? *environment.integers : *ownIntegers;
    }
};

HomeView::HomeView(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, TodoList& todos,
                   OpenChat& openChat, const ChatBarMaker& makeChatBar, UserDefaults& defaults,
                   QWidget* parent)
    : HomeView(std::move(state), dashboards, todos, openChat, makeChatBar, defaults, Environment{}, parent) {}

HomeView::HomeView(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, TodoList& todos,
                   OpenChat& openChat, const ChatBarMaker& makeChatBar, UserDefaults& defaults,
                   Environment environment, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>(std::move(state), dashboards, todos, defaults)) {
    State& s = *state_;
    s.environment = std::move(environment);
    // The gaps in the environment are filled before anything below reads it: the greeting takes
    // the names, the grid the clock and zone, and the totals the integer formatter.
    if (!s.environment.userNames)
        s.environment.userNames = [] { return HomeDashboardRules::currentUserNames(); };
    if (!s.environment.now) s.environment.now = [] { return Date::now(); };
    if (!s.environment.zone) s.environment.zone = date::current_zone();
    if (!s.environment.integers) s.ownIntegers = std::make_unique<HomeDashboardRules::IntegerFormatter>();
    // Read before the children are built, because the banner and the grid are handed it in their
    // constructors.
    s.palette = storedPalette(defaults, false);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("homeScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so with the horizontal bar off it is the
    // arrangement that has to adapt to a narrow page.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    s.viewport = scroll->viewport();
    // The filter sees the viewport's resizes, from which eventFilter() works out the page width.
    s.viewport->installEventFilter(this);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    page->addWidget(scroll, 1);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(pagePadding, pagePadding, pagePadding, pagePadding);
    column->setSpacing(sectionSpacing);

    // The greeting, and the streak at the far end.
    s.header = new QBoxLayout(QBoxLayout::LeftToRight);
    s.header->setSpacing(16);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    s.greeting = homeLabel(qs(HomeDashboardRules::greeting(s.environment.userNames())), content);
    s.greeting->setObjectName(QStringLiteral("greeting"));
    s.greeting->setFont(TextStyles::font(36, QFont::Bold));
    s.subtitle = homeLabel(QString(), content);
    s.subtitle->setObjectName(QStringLiteral("subtitle"));
    s.subtitle->setWordWrap(true);
    names->addWidget(s.greeting);
    names->addWidget(s.subtitle);
    s.header->addLayout(names, 1);
    // A widget and not a layout spacing, so that arrange() can hide it when the badge moves under
    // the greeting.
    s.streakSpace = new QWidget(content);
    s.streakSpace->setFixedWidth(16);
    s.header->addWidget(s.streakSpace);
    column->addLayout(s.header);
    s.failover = new ModelFailoverBanner(s.state, s.dashboards, s.palette, content);
    column->addWidget(s.failover);

    // Activity beside usage, or above it in a narrow page; the same two children either way.
    s.dashboardRow = new QWidget(content);
    s.dashboardRow->setObjectName(QStringLiteral("dashboardRow"));
    // The row's own width, not the window's, decides between side by side and stacked.
    s.dashboardRow->installEventFilter(this);
    s.dashboardLayout = new QBoxLayout(QBoxLayout::LeftToRight, s.dashboardRow);
    s.dashboardLayout->setContentsMargins(0, 0, 0, 0);
    s.dashboardLayout->setSpacing(sectionSpacing);

    s.activityColumn = new QWidget(s.dashboardRow);
    s.activityColumn->setObjectName(QStringLiteral("activityColumn"));
    // The column's height is watched as well, since the usage card beside it is matched to it.
    s.activityColumn->installEventFilter(this);
    auto* activity = new QVBoxLayout(s.activityColumn);
    activity->setContentsMargins(0, 0, 0, 0);
    activity->setSpacing(12);
    auto* activityTitle = homeLabel(QStringLiteral("Activity"), s.activityColumn);
    activityTitle->setFont(TextStyles::font(TextStyle::headline));
    activity->addWidget(activityTitle);
    // The grid gets the same clock and zone that render() uses for the streak, so both agree on
    // where a day starts and which day is today.
    ActivityGrid::Calendar calendar{s.environment.now, s.environment.zone, s.environment.dateFormatter};
    s.grid = new ActivityGrid({}, s.palette, std::move(calendar), s.activityColumn);
    activity->addWidget(s.grid);

    auto* legend = new QHBoxLayout;
    legend->setSpacing(5);
    const auto legendText = [&](const QString& text) {
        QLabel* label = homeLabel(text, s.activityColumn);
        label->setFont(TextStyles::font(TextStyle::caption2));
        s.legendTexts.push_back(label);
        legend->addWidget(label);
    };
    legendText(QStringLiteral("Less"));
    QWidget* legendOwner = s.activityColumn;
    // Captures the widget and not a colour, so the secondary shade is looked up in the palette
    // that the column has at the time of painting.
    legend->addWidget(new LegendSwatch(
        [legendOwner] { return TextColours::withOpacity(TextColours::secondary(*legendOwner), 0.15); },
        s.activityColumn));
    for (const double opacity : {0.4, 0.7, 1.0})
        legend->addWidget(new LegendSwatch(
            [this, opacity] { return TextColours::withOpacity(state_->palette.activityBase, opacity); },
            s.activityColumn));
    legendText(QStringLiteral("More"));
    // The layout already puts 5 between neighbours; the 7 added here bring the distance before the
    // frozen sample to 12.
    legend->addSpacing(12 - legend->spacing());
    legend->addWidget(
        new LegendSwatch([this] { return TextColours::resolved(state_->palette.frozen); }, s.activityColumn));
    legendText(QStringLiteral("Frozen"));
    legend->addStretch(1);
    activity->addLayout(legend);
    activity->addStretch(1);

    auto* usage = new QWidget(s.dashboardRow);
    usage->setObjectName(QStringLiteral("usageColumn"));
    s.usageLayout = new QVBoxLayout(usage);
    s.usageLayout->setContentsMargins(0, 0, 0, 0);
    s.usageLayout->setSpacing(16);
    s.quota = new QuotaCard(s.state, s.dashboards, QStringLiteral("Usage"), usage);
    s.quota->setAppPalette(s.palette);
    s.usageLayout->addWidget(s.quota);
    // The stretch stays last and takes the spare height; a second usage card is inserted ahead of
    // it.
    s.usageLayout->addStretch(1);

    // Equal stretch factors share the row evenly between activity and usage.
    s.dashboardLayout->addWidget(s.activityColumn, 1);
    s.dashboardLayout->addWidget(usage, 1);
    column->addWidget(s.dashboardRow);

    // The five totals, in one row while they fit it.
    s.statGrid = new QGridLayout;
    s.statGrid->setHorizontalSpacing(statSpacing);
    s.statGrid->setVerticalSpacing(statSpacing);
    // The cards are created here from empty totals and stay for the life of the page. render()
    // changes their content but adds none.
    for (HomeDashboardRules::StatCardContent& card :
         HomeDashboardRules::statCards(DashboardStats::empty, s.integers()))
        s.stats.push_back(new StatCard(std::move(card), content));
    // All in one row to begin with; arrange() wraps them once the page's width is known.
    placeStatCards(*s.statGrid, s.stats, s.statColumns, static_cast<int>(s.stats.size()));
    column->addLayout(s.statGrid);
    s.todos = new TodoSection(s.state, s.todoList, openChat, s.defaults, content);
    column->addWidget(s.todos);
    column->addStretch(1);

    // The line between the scrolling page and the chat bar.
    page->addWidget(new HairlineDivider(Qt::Horizontal, this));

    // Sits in the outer layout, outside the scroll area, so it stays in place while the page
    // scrolls. The maker must return a widget, as it is used at once.
    s.chatBar = makeChatBar(this);
    s.chatBar->setObjectName(QStringLiteral("homeChatBar"));
    page->addWidget(s.chatBar);
    // Typing goes to the store as the home draft, and render() hands the stored draft back to the
    // bar. The comparison ends that circle: a change that reports the text already stored writes
    // nothing.
    connect(s.chatBar, &NewChatComposer::draftChanged, this, [this](const QString& text) {
        const std::string draft = text.toStdString();
        if (state_->state->homeDraft() != draft) state_->state->setHomeDraft(draft);
    });
    // Settings are no store property: a written one redraws the page (the streak, the palette).
    connect(&defaults, &UserDefaults::changed, this, [this] {
        // The new palette goes to the children that hold their own copy before the page is
        // rendered again.
        state_->palette = storedPalette(state_->defaults, false);
        state_->grid->setPalette(state_->palette);
        state_->failover->setPalette(state_->palette);
        state_->quota->setAppPalette(state_->palette);
        if (state_->codex) state_->codex->setAppPalette(state_->palette);
        // Reset first, because a plain assignment would build the new reader while the old one
        // still existed.
        state_->reader.reset();
        state_->reader = std::make_unique<TrackedReader>(state_->state->mainExecutor(), [this] { render(); });
    });

    restyle();
    // Set up after all the widgets, since render() reaches for nearly all of them, down to the
    // chat bar.
    state_->reader = std::make_unique<TrackedReader>(s.state->mainExecutor(), [this] { render(); });
}

HomeView::~HomeView() {
    // Ends the reader before the state that render() works on goes away.
    state_->reader.reset();
    // The chat bar is a child and is destroyed only in the QWidget destructor, after state_. A
    // draft signal sent in between would run the handler above on a state that no longer exists.
    state_->chatBar->disconnect(this);
}

// Brings the widgets in line with the store and the settings. It can run at any time after
// construction, so each step compares or replaces instead of assuming a first run.
void HomeView::render() {
    State& s = *state_;
    const DashboardStats stats = s.dashboards.meshDashboard();
    const std::map<Date, std::int64_t>& activityByDay = s.dashboards.activityByDay();
    const std::map<Date, std::int64_t>& tokensByDay = s.dashboards.tokensByDay();
    s.hasCodex = s.state->codexUsage().has_value();
    const std::string& draft = s.state->homeDraft();

    s.subtitle->setText(qs(HomeDashboardRules::subtitle(stats)));
    // Computed from the messages per day, not the tokens. The one result feeds both the badge and
    // the grid's frozen days, so the two cannot disagree.
    const StreakState streak = StreakState::compute(activityByDay, s.environment.now(), s.environment.zone,
                                                    StreakBadgeRules::freezeEveryDays);

    // The badge has no setters: a new streak is a new badge.
    const bool showStreak = HomeDashboardRules::showStreak(s.defaults.store());
    // The badge goes when the setting hides it or when its days or freezes differ from the new
    // streak; with equal numbers the same widget stays.
    if (!showStreak ||
        (s.badge && (s.badge->days() != streak.streak || s.badge->freezes() != streak.availableFreezes))) {
        // Deleted at once and not later, so that the header never holds the old badge beside the
        // new one.
        delete s.badge;
        s.badge = nullptr;
    }
    if (showStreak && !s.badge) {
        // The greeting's parent is the scrolled content, which is where the header's widgets live.
        s.badge = new StreakBadge(streak.streak, streak.availableFreezes, s.greeting->parentWidget());
        s.header->addWidget(s.badge, 0, Qt::AlignVCenter);
    }

    ActivityGrid::Data data;
    // The grid takes its own copies of the series, which it keeps for painting until the next
    // render.
    data.activityByDay = activityByDay;
    data.tokensByDay = tokensByDay;
    data.frozenDays = streak.frozenDays;
    data.shading =
        ActivityShading{ActivityScale::of(tokensByDay, 0.4), ActivityScale::of(activityByDay, 0.4)};
    s.grid->setData(std::move(data));

    // The second usage card exists only while the store has that usage. Index 1 puts it after the
    // quota card and before the stretch.
    if (s.hasCodex && !s.codex) {
        s.codex = new CodexUsageCard(s.state, QStringLiteral("Codex"), s.quota->parentWidget());
        s.codex->setAppPalette(s.palette);
        s.usageLayout->insertWidget(1, s.codex);
    } else if (!s.hasCodex && s.codex) {
        delete s.codex;
        s.codex = nullptr;
    }
    // Waits until the badge and the second usage card are settled, because arrange() tests both
    // pointers.
    arrange();

    std::vector<HomeDashboardRules::StatCardContent> cards =
        HomeDashboardRules::statCards(stats, s.integers());
    // Cards with equal content are left alone, which spares them a new icon and another measuring
    // of the value. Both lengths bound the loop, so neither list is read past its end.
    for (std::size_t i = 0; i < cards.size() && i < s.stats.size(); ++i)
        if (s.stats[i]->content() != cards[i]) s.stats[i]->setContent(std::move(cards[i]));

    s.chatBar->setDraft(draft);
}

// Fits the page to the last measured sizes. Its own changes can resize the watched widgets and
// bring eventFilter() back here; setting a direction only when it differs helps that settle.
void HomeView::arrange() {
    State& s = *state_;
    const bool stacked = HomeDashboardRules::isStacked(s.dashboardWidth);
    const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (s.dashboardLayout->direction() != direction) s.dashboardLayout->setDirection(direction);
    s.quota->setMatchHeight(
        HomeDashboardRules::usageMatchHeight(s.activityHeight, stacked, s.codex != nullptr));

    // The streak goes under the greeting once the two no longer fit side by side.
    const bool streakBelow = s.badge && s.pageWidth > 0 &&
                             s.pageWidth < s.greeting->sizeHint().width() + 2 * s.header->spacing() +
                                               s.streakSpace->width() + s.badge->sizeHint().width();
    // A greeting 400 wide and a badge 120 wide need 400 + 2 * 16 + 16 + 120 = 568. At 567 the
    // badge goes below, at 568 it stays beside. Without a badge, or before the page is measured,
    // the header stays in a row.
    const auto headerDirection = streakBelow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (s.header->direction() != headerDirection) s.header->setDirection(headerDirection);
    // Side by side the badge is centred on the greeting's height; below it, it lines up with the
    // left edge.
    if (s.badge) s.header->setAlignment(s.badge, streakBelow ? Qt::AlignLeft : Qt::AlignVCenter);
    // Hidden with the badge below or absent, so that it leaves no empty strip in the header.
    s.streakSpace->setVisible(s.badge && !streakBelow);
    // Without a measured width the totals keep the single row they were built in.
    if (s.pageWidth <= 0) return;

    // The columns are equally wide, so the card that needs the most room sets the width for all of
    // them.
    int needed = 0;
    for (const StatCard* card : s.stats)
        needed = std::max(needed, card->neededWidth());
    placeStatCards(
        *s.statGrid, s.stats, s.statColumns,
        HomeDashboardRules::statColumns(s.pageWidth, needed, statSpacing, static_cast<int>(s.stats.size())));
}

QLabel* HomeView::greetingLabel() const {
    return state_->greeting;
}
QLabel* HomeView::subtitleLabel() const {
    return state_->subtitle;
}
// Null while the streak is hidden. render() can delete the badge and make another, so the pointer
// must not be kept across a render.
StreakBadge* HomeView::streakBadge() const {
    return state_->badge;
}
ActivityGrid* HomeView::activityGrid() const {
    return state_->grid;
}
QuotaCard* HomeView::quotaCard() const {
    return state_->quota;
}
// Null while the store has no such usage, and gone after the render that finds it missing.
CodexUsageCard* HomeView::codexCard() const {
    return state_->codex;
}
NewChatComposer* HomeView::chatBar() const {
    return state_->chatBar;
}
TodoSection* HomeView::todoSection() const {
    return state_->todos;
}
// Asks the same rule with the same width as arrange(), so it describes the layout without a flag
// of its own.
bool HomeView::isStacked() const {
    return HomeDashboardRules::isStacked(state_->dashboardWidth);
}
double HomeView::dashboardWidth() const {
    return state_->dashboardWidth;
}
double HomeView::activityHeight() const {
    return state_->activityHeight;
}

std::vector<QWidget*> HomeView::statCards() const {
    return std::vector<QWidget*>(state_->stats.begin(), state_->stats.end());
}

// The text as displayed, which may be elided; empty for an index past the last card.
QString HomeView::statValueText(std::size_t index) const {
    return index < state_->stats.size() ? state_->stats[index]->valueLabel()->text() : QString();
}

void HomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window
    // returns, and do not count as a visit.
    if (event->spontaneous()) return;
    // Each visit refreshes the totals and the to-dos; later changes arrive through the store.
    asio::co_spawn(state_->state->mainExecutor()->asioExecutor(),
                   refreshHomePage(state_->state, state_->dashboards, state_->todoList),
                   [](std::exception_ptr failure) {
                       // A failed refresh is only logged, and the page goes on showing what the
                       // store has. The handler captures nothing of the page, so it can run after
                       // the page is closed.
                       if (failure)
                           logDroppedError(LogCategory::store, "Refreshing the home page failed", failure);
                   });
}

void HomeView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours set by restyle() are fixed on the labels and would not follow a new palette by
    // themselves.
    if (event->type() == QEvent::PaletteChange) restyle();
}

void HomeView::restyle() {
    const QColor secondary = TextColours::secondary(*this);
    TextColours::setTextColour(*state_->subtitle, secondary);
    for (QLabel* label : state_->legendTexts)
        TextColours::setTextColour(*label, secondary);
}

// Records the three sizes that arrange() depends on and calls it only when one has really changed.
// The events are passed on to the base class, so the watched widgets still handle their own
// resizes.
bool HomeView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        State& s = *state_;
        // The padding on both sides is taken off first, so pageWidth is the room the header and
        // the totals really have. In a very narrow viewport it can fall to 0 or below, which
        // arrange() treats as not measured.
        if (watched == s.viewport && s.pageWidth != s.viewport->width() - 2 * pagePadding) {
            s.pageWidth = s.viewport->width() - 2 * pagePadding;
            arrange();
        } else if (watched == s.dashboardRow && s.dashboardWidth != s.dashboardRow->width()) {
            s.dashboardWidth = s.dashboardRow->width();
            arrange();
        } else if (watched == s.activityColumn && s.activityHeight != s.activityColumn->height()) {
            s.activityHeight = s.activityColumn->height();
            arrange();
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace morvane
