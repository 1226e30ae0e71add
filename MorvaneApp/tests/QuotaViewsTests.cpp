/*
 * Drives the quota indicator and the usage cards from a store with hand-set figures and checks the
 * text, colours and rows they show. The fixture builds the store, and setUsage writes windows and
 * a rate-limit status into it and then drains events, so that views made earlier can follow. Views
 * given the fixture's clock read one shared moment, which advance moves together with the
 * timeline, and reset times count from the same start. The picture tests copy each view into a
 * pixmap on a host widget while the store holds its state, then save one picture per appearance.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "Composer/KnownProviders.h"
#include "Dashboard/UsageCards.h"
#include "Dashboard/UsageWindowRow.h"
#include "Foundation/UserDefaults.h"
#include "Indicators/QuotaIndicator.h"
#include "MorvaneAppRules/HomeDashboardRules.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/SessionComposer.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Wednesday 7 January 2026, 15:00 UTC.
const Date quotaStart = Date::fromUnixSeconds(1767798000);

// The reset offset counts from quotaStart, not from the fixture's moving now, so a window's reset
// stays put when advance moves time on. Without an offset resetsAt stays empty and the views show
// no reset text.
UsageWindow quotaWindow(double utilization, std::optional<double> resetsInSeconds = std::nullopt) {
    UsageWindow w{.utilization = utilization};
    if (resetsInSeconds) w.resetsAt = quotaStart.addingSeconds(*resetsInSeconds);
    return w;
}

// The usage a person meets: plenty left, close to a limit, over it, and nothing known yet.
struct QuotaUsageState {
    const char* name;
    std::optional<SubscriptionUsage> usage;
    std::optional<RateLimit> rateLimit;
};
// The order matters to IndicatorPictures, which pairs the first three rows with context figures by
// index and expects the placeholder at index 5, the row with neither usage nor status. Inserting
// or moving a row means changing those indexes too.
const QuotaUsageState quotaUsageStates[] = {
    {"low",
     SubscriptionUsage{.fiveHour = quotaWindow(18, 3 * 3600 + 300), .sevenDay = quotaWindow(9, 4 * 86400)},
     {}},
    {"near",
     SubscriptionUsage{.fiveHour = quotaWindow(87, 3 * 3600 + 300), .sevenDay = quotaWindow(76, 2 * 86400)},
     {}},
    {"over",
     SubscriptionUsage{.fiveHour = quotaWindow(120, 1500), .sevenDay = quotaWindow(96, 86400 + 7200)},
     {}},
    {"status-low", std::nullopt, RateLimit{.status = "allowed_warning"}},
    {"status-unknown", std::nullopt, RateLimit{}},
    {"unknown", std::nullopt, std::nullopt},
};

class QuotaViewsTest : public testing::CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        rig.build();
    }
    // Views in host refer to the rig's store, so they go before the rig does. Views that a test
    // keeps in its own locals are already gone, because GoogleTest runs TearDown after the test
    // body returns.
    void TearDown() override {
        host.reset();
        rig.tearDown();
    }

    // Replaces both sources the views choose between, so nullopt clears one rather than leaving it
    // as it was. Draining events lets existing views catch up before the next check; a view made
    // later reads the figures as it is built.
    void setUsage(const std::optional<SubscriptionUsage>& usage, const std::optional<RateLimit>& rateLimit) {
        rig.store().dashboards().stateForTesting().setSubscriptionUsage(usage);
        rig.store().setLatestRateLimit(rateLimit);
        testing::drainEvents();
    }
    // Moves the views' moment and their 30-second timeline together.
    void advance(std::chrono::seconds by) {
        // The moment moves first, so whatever the clock's advance sets off already reads the new
        // time.
        now = now.addingSeconds(static_cast<double>(by.count()));
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(by));
        testing::drainEvents();
    }
    // The callback reads now on each call instead of capturing its value, so a view handed it once
    // follows later calls to advance. It holds the fixture's address and must not outlive it.
    std::function<Date()> viewClock() {
        return [this] { return now; };
    }
    // With no parent the caller owns the indicator, hence the unique_ptr in the tests. Without a
    // context source the metrics start with the 5-hour window.
    QuotaIndicator* makeIndicator(bool monochrome, QuotaIndicator::ContextSource context = {},
                                  QWidget* parent = nullptr) {
        auto* indicator = new QuotaIndicator(rig.sharedStore(), rig.store().dashboards(), palette,
                                             std::move(context), monochrome, parent);
        indicator->setClock(viewClock());
        return indicator;
    }
    QColor colour(const ThemeColour& c) const { return TextColours::resolved(c); }
    // A surface for several views in a row, filled like the window behind them.
    QVBoxLayout* makeHost(int width) {
        host = std::make_unique<QWidget>();
        host->setAutoFillBackground(true);
        host->setFixedWidth(width);
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(12);
        return layout;
    }
    // A failed ASSERT_TRUE ends this method, not the test that called it.
    void showHost() {
        host->adjustSize();
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        testing::drainEvents();
    }

    // What `view` shows at `width` as a top-level window: the views follow the store, so each
    // state of a picture is taken while the store holds it.
    QLabel* snapshot(QWidget& view, int width, QLayout& into) {
        view.resize(width,
                    view.heightForWidth(width) > 0 ? view.heightForWidth(width) : view.sizeHint().height());
        // adjustSize settles the height but may also take the hint's width, so the wanted width is
        // set again with the height it chose.
        view.adjustSize();
        view.resize(width, view.height());
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        testing::drainEvents();
        auto* label = new QLabel(host.get());
        // The pixmap is a copy of the view's pixels, so callers may destroy the view or change the
        // store straight afterwards. The label belongs to host, so makeHost has to come first.
        label->setPixmap(view.grab());
        into.addWidget(label);
        return label;
    }

    ShellTestRig rig;
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
    Date now = quotaStart;
    std::unique_ptr<QWidget> host;
};

// --- The composer's indicator ---

TEST_F(QuotaViewsTest, IndicatorFollowsTheStoresUsage) {
    std::unique_ptr<QuotaIndicator> indicator(makeIndicator(false));
    EXPECT_TRUE(indicator->showsPlaceholder());
    EXPECT_EQ(indicator->toolTip(), "Checking Claude subscription usage…");

    // 3 * 3600 + 300 is 11100 seconds, read as 3h 5m in the tooltip. The weekly window has no
    // reset time, so its tooltip line ends after the percentage.
    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(42, 3 * 3600 + 300), .sevenDay = quotaWindow(80)},
             std::nullopt);
    ASSERT_EQ(indicator->metrics().size(), 2u);
    EXPECT_EQ(indicator->metrics()[0].text, "42%");
    EXPECT_EQ(indicator->metricColour(indicator->metrics()[0]), colour(palette.accent));
    EXPECT_EQ(indicator->metrics()[1].id, "weekly");
    EXPECT_EQ(indicator->metricColour(indicator->metrics()[1]), colour(palette.attention));
    EXPECT_EQ(indicator->toolTip(),
              "Claude subscription usage\n  5-hour: 42% used · resets in 3h 5m\n  Weekly: 80% used");

    // A rejected report changes nothing while the windows are known.
    setUsage(rig.store().dashboards().subscriptionUsage(), RateLimit{.status = "rejected"});
    EXPECT_EQ(indicator->metrics().size(), 2u);

    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(91)}, RateLimit{.status = "rejected"});
    ASSERT_EQ(indicator->metrics().size(), 1u);
    EXPECT_EQ(indicator->metrics()[0].text, "91%");
    EXPECT_EQ(indicator->metricColour(indicator->metrics()[0]), colour(palette.danger));

    setUsage(std::nullopt, RateLimit{.status = "rejected"});
    ASSERT_EQ(indicator->metrics().size(), 1u);
    EXPECT_EQ(indicator->metrics()[0].text, "limit reached");
    EXPECT_EQ(indicator->toolTip(), "Usage quota: limit reached");

    setUsage(std::nullopt, std::nullopt);
    EXPECT_TRUE(indicator->showsPlaceholder()) << "figures that go away leave the placeholder";
    EXPECT_EQ(indicator->toolTip(), "Checking Claude subscription usage…");
}

TEST_F(QuotaViewsTest, APassingResetShowsOnTheNextTimelineEntry) {
    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(93, 20)}, std::nullopt);
    std::unique_ptr<QuotaIndicator> indicator(makeIndicator(false));
    ASSERT_EQ(indicator->metrics().size(), 1u);
    EXPECT_EQ(indicator->metrics()[0].text, "93%");

    // At 29 seconds now is already nine seconds past the reset, yet the figure stands: the
    // indicator recomputes on a timeline entry, not as time passes. One more second reaches the
    // entry, and 93% becomes 0% although the stored usage is still the same.
    advance(std::chrono::seconds(29));
    EXPECT_EQ(indicator->metrics()[0].text, "93%") << "no entry yet";
    advance(std::chrono::seconds(1));
    EXPECT_EQ(indicator->metrics()[0].text, "0%");
    EXPECT_EQ(indicator->metricColour(indicator->metrics()[0]), colour(palette.accent));
    EXPECT_EQ(indicator->toolTip(), "Claude subscription usage\n  5-hour: 0% used · resetting…");
}

TEST_F(QuotaViewsTest, MonochromeIndicatorDrawsEveryLevelAlike) {
    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(10)}, std::nullopt);
    std::unique_ptr<QuotaIndicator> low(makeIndicator(true));
    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(95)}, std::nullopt);
    std::unique_ptr<QuotaIndicator> high(makeIndicator(true));
    ASSERT_EQ(high->metrics().size(), 1u);
    // The 10% metric is written by hand because low follows the store too and shows 95% by now.
    // Asking one indicator for both colours shows that the tone has no effect on a monochrome one.
    const QuotaIndicatorRules::Metric lowMetric{"fiveHour", "clock", "10%", QuotaFormat::Tone::accent};
    EXPECT_EQ(high->metricColour(high->metrics()[0]), high->metricColour(lowMetric));
    EXPECT_EQ(high->metricColour(high->metrics()[0]), TextColours::secondary(*high));
}

TEST_F(QuotaViewsTest, IndicatorPictures) {
    // Used tokens and limit: 84000 of 200000 is 42%, 160000 is 80%, and 250000 is 125%, past the
    // limit.
    const ContextWindowUsage contexts[] = {{84000, 200000}, {160000, 200000}, {250000, 200000}};
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        QVBoxLayout* layout = makeHost(360);
        std::size_t index = 0;
        for (const QuotaUsageState& state : quotaUsageStates) {
            setUsage(state.usage, state.rateLimit);
            // The last three states get no context figure, which lets the unknown state at index 5
            // fall back to the placeholder.
            const std::optional<ContextWindowUsage> context =
                index < 3 ? std::optional(contexts[index]) : std::nullopt;
            for (const bool monochrome : {false, true}) {
                std::unique_ptr<QuotaIndicator> indicator(
                    makeIndicator(monochrome, [context] { return context; }));
                if (index == 0 && !monochrome) {
                    ASSERT_EQ(indicator->metrics().size(), 3u);
                    EXPECT_EQ(indicator->metrics().front().text, "42%") << "the context figure leads";
                }
                if (index == 5) {
                    EXPECT_TRUE(indicator->showsPlaceholder());
                }
                snapshot(*indicator, indicator->sizeHint().width(), *layout);
            }
            ++index;
        }
        showHost();
        testing::saveViewPNG(*host, dark ? "quota-indicator-dark" : "quota-indicator-light");
        host.reset();
    }
}

TEST_F(QuotaViewsTest, ComposerShowsTheOpenChatsContextAndUsage) {
    // The fixture has already built a rig, but this chat must be stored before the store is built
    // and loaded. So the rig is taken down and set up again in that order.
    rig.tearDown();
    std::vector<AgentEvent> events = testing::finishedTurn(SessionID("chat-1"));
    Usage usage;
    usage.contextInputTokens = 84000;
    // The usage report goes in just before the last event, so the turn still ends as it did. end()
    // - 1 needs a non-empty list.
    events.insert(events.end() - 1, testing::agentEvent(SessionID("chat-1"), kind::Usage{usage}));
    const Session chat = rig.storeParserChats(events).first;
    rig.build();
    rig.load();
    UserDefaults defaults(rig.settings);
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    auto* composer = new SessionComposer(
        SessionComposerParts{rig.sharedStore(), rig.store().openChat(), rig.store().chats(),
                             rig.store().composerTyping(), rig.store().dashboards()},
        defaults, nullptr, {}, host.get());
    layout->addWidget(composer);
    host->resize(720, 220);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    QuotaIndicator* indicator = composer->quotaIndicator();
    ASSERT_NE(indicator, nullptr);
    EXPECT_EQ(indicator->parentWidget(), composer->statusRow());
    EXPECT_TRUE(indicator->showsPlaceholder()) << "no chat open, nothing known";

    rig.openStoredChat(chat.id);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !indicator->showsPlaceholder(); }));
    ASSERT_EQ(indicator->metrics().size(), 1u);
    EXPECT_EQ(indicator->metrics()[0].id, "context");
    // 84000 / 1000000 is 8.4%, shown as 8%. The same count gives 42% in the pictures, where the
    // limit is 200000.
    EXPECT_EQ(indicator->metrics()[0].text, "8%") << "84,000 of the model's million tokens";
    const HomeDashboardRules::IntegerFormatter integers;
    EXPECT_EQ(indicator->toolTip(), QString::fromStdString("Context window: 8% (" + integers.text(84000) +
                                                           " / " + integers.text(1000000) + " tokens)"));
    EXPECT_EQ(indicator->metricColour(indicator->metrics()[0]), TextColours::secondary(*indicator))
        << "the composer's indicator is monochrome";

    // Reset times count from quotaStart, so the indicator needs the fixture's moment before it
    // gets a window with a reset. Measured against a later time, the 87% could already have lapsed
    // to 0%.
    indicator->setClock(viewClock());
    rig.store().dashboards().stateForTesting().setSubscriptionUsage(
        SubscriptionUsage{.fiveHour = quotaWindow(87, 11100), .sevenDay = quotaWindow(40)});
    ASSERT_TRUE(testing::processEventsUntil([&] { return indicator->metrics().size() == 3; }));
    EXPECT_EQ(indicator->metrics()[1].text, "87%");
    testing::saveViewPNG(*host, "quota-indicator-composer");
}

// --- The usage cards ---

TEST_F(QuotaViewsTest, ClaudeCardSaysHowToSignInWhileNobodyIsSignedIn) {
    auto providers = std::make_shared<KnownProviders>(nullptr);
    auto card = std::make_unique<QuotaCard>(rig.sharedStore(), rig.store().dashboards(), "Usage");
    card->setClock(viewClock());
    card->setKnownProviders(providers);
    card->resize(360, 120);
    EXPECT_EQ(card->message()->text(), "Checking subscription usage\u2026") << "before the probe answers";
    const auto claude = [](bool signedIn) {
        return std::vector<ProviderStatus>{{.backend = BackendID::claudeCode,
                                            .name = "Claude Code",
                                            .executable = "claude",
                                            .installed = true,
                                            .authenticated = signedIn}};
    };
    providers->keep(claude(false));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return card->message() && card->message()->text().toStdString() == UsageCardRules::signedOutText;
    }));
    testing::saveViewPNG(*card, "usage-card-signed-out");
    providers->keep(claude(true));
    ASSERT_TRUE(testing::processEventsUntil([&] {
        return card->message() && card->message()->text() == "Checking subscription usage\u2026";
    })) << "signed in: the figures are on their way";
}

TEST_F(QuotaViewsTest, ClaudeCardRowsFollowTheStore) {
    auto card = std::make_unique<QuotaCard>(rig.sharedStore(), rig.store().dashboards(), "Usage");
    card->setClock(viewClock());
    EXPECT_EQ(card->title(), "Usage");
    ASSERT_NE(card->message(), nullptr);
    EXPECT_EQ(card->message()->text(), "Checking subscription usage…");

    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(87, 3 * 3600 + 300),
                               .sevenDay = quotaWindow(20),
                               .sevenDaySonnet = quotaWindow(99)},
             std::nullopt);
    std::vector<UsageWindowRow*> rows = card->rows();
    ASSERT_EQ(rows.size(), 2u) << "the Sonnet window has no row";
    EXPECT_EQ(card->message(), nullptr);
    EXPECT_EQ(rows[0]->row().label, "5-hour limit");
    EXPECT_EQ(rows[0]->figureText(), "87%");
    EXPECT_EQ(rows[0]->levelColour(), colour(palette.attention));
    EXPECT_EQ(rows[0]->row().resetCaption, "resets in 3h 5m");
    EXPECT_EQ(rows[0]->lineCount(), 3);
    EXPECT_EQ(rows[1]->row().label, "Weekly limit");
    EXPECT_EQ(rows[1]->lineCount(), 2) << "no reset time, no caption";
    EXPECT_EQ(rows[1]->levelColour(), colour(AppTheme::usageBar()));
    EXPECT_LT(rows[1]->sizeHint().height(), rows[0]->sizeHint().height());

    // Past the reset the next entry shows 0% in the usage-bar colour, without new figures.
    advance(std::chrono::seconds(3 * 3600 + 300));
    rows = card->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->figureText(), "0%");
    EXPECT_EQ(rows[0]->levelColour(), colour(AppTheme::usageBar()));
    EXPECT_EQ(rows[0]->row().resetCaption, "resetting…");

    // A known window suppresses the status text even when the card has no row for it: Opus alone
    // gives neither a row nor a message, despite the rejected status.
    setUsage(SubscriptionUsage{.sevenDayOpus = quotaWindow(50)}, RateLimit{.status = "rejected"});
    EXPECT_TRUE(card->rows().empty());
    EXPECT_EQ(card->message(), nullptr) << "windows the card does not show leave its stack empty";

    // Usage that is present but holds no window counts as nothing known, so the status speaks
    // again.
    setUsage(SubscriptionUsage{}, RateLimit{.status = "allowed_warning"});
    ASSERT_NE(card->message(), nullptr);
    EXPECT_EQ(card->message()->text(), "Quota running low");
    EXPECT_EQ(card->shown().tone, QuotaFormat::Tone::attention);
    EXPECT_EQ(card->shown().symbol, "gauge.with.dots.needle.67percent");
}

TEST_F(QuotaViewsTest, UsageBarFillIsClampedWithASliver) {
    UsageBar bar;
    // Widths are for a 200-pixel bar. A fraction of 0.01 would give 2 and is raised to the 3-pixel
    // sliver, 0.5 gives 100, and 1.2 would give 240 and is held at 200. NaN compares false with
    // every number, so it has a case of its own and ends at the sliver, like zero.
    const struct {
        double fraction;
        double want;
    } cases[] = {{0, 3}, {-0.5, 3}, {std::nan(""), 3}, {0.01, 3}, {0.5, 100}, {1, 200}, {1.2, 200}};
    for (const auto& c : cases) {
        bar.setFill(c.fraction, Qt::red);
        EXPECT_EQ(bar.fillWidth(200), c.want) << c.fraction;
    }
    // Empty is a separate state from a fraction of 0: nullopt means no fill at all, while 0 still
    // gives the 3-pixel sliver.
    bar.setEmpty();
    EXPECT_EQ(bar.fillWidth(200), std::nullopt) << "a stand-in row's bar has no fill";
}

TEST_F(QuotaViewsTest, MatchHeightKeepsTheContentAtTheTop) {
    setUsage(SubscriptionUsage{.fiveHour = quotaWindow(30)}, std::nullopt);
    for (const double match : {0.0, -5.0, 320.0}) {
        QVBoxLayout* layout = makeHost(360);
        auto* card = new QuotaCard(rig.sharedStore(), rig.store().dashboards(), "Usage", host.get());
        card->setMatchHeight(match);
        layout->addWidget(card);
        // The stretch takes up spare room, so the card's height comes from the card and not from
        // the layout filling the host.
        layout->addStretch(1);
        showHost();
        const int natural = card->sizeHint().height();
        if (match > 0) {
            EXPECT_EQ(card->height(), 320);
            EXPECT_LT(natural, 320);
            // The row's top edge, in the card's coordinates, lies within the natural height, so
            // the row has not been pushed down into the extra space.
            EXPECT_LT(card->rows().front()->mapTo(card, QPoint()).y(), natural) << "content at the top";
        } else {
            EXPECT_EQ(card->height(), natural) << match;
        }
        host.reset();
    }
}

TEST_F(QuotaViewsTest, CodexCardShowsItsWindowOrAPlaceholder) {
    auto card = std::make_unique<CodexUsageCard>(rig.sharedStore(), "Codex");
    card->setClock(viewClock());
    ASSERT_EQ(card->rows().size(), 1u);
    EXPECT_TRUE(card->rows()[0]->isPlaceholder());
    EXPECT_EQ(card->rows()[0]->figureText(), "—");
    EXPECT_EQ(card->rows()[0]->row().label, "Weekly limit");
    ASSERT_NE(card->note(), nullptr);
    EXPECT_EQ(card->note()->text(), "Codex usage appears once a Codex chat reports it.");

    // The label comes from windowMinutes and not from the field's name: 300 minutes is 5 hours, so
    // the window held in weekly reads 5-hour. CardPictures gives 10080 minutes, seven days, and
    // gets Weekly.
    rig.store().setCodexUsage(
        CodexUsage{.weekly = CodexUsageWindow{
                       .utilization = 91, .windowMinutes = 300, .resetsAt = quotaStart.addingSeconds(60)}});
    testing::drainEvents();
    ASSERT_EQ(card->rows().size(), 1u);
    EXPECT_FALSE(card->rows()[0]->isPlaceholder());
    EXPECT_EQ(card->note(), nullptr);
    EXPECT_EQ(card->rows()[0]->row().label, "5-hour");
    EXPECT_EQ(card->rows()[0]->figureText(), "91%");
    EXPECT_EQ(card->rows()[0]->levelColour(), colour(palette.danger));
    EXPECT_EQ(card->rows()[0]->row().resetCaption, "resets in 1m");
    // Sixty seconds is both the reset and the second 30-second entry, so the card has recomputed
    // by then.
    advance(std::chrono::seconds(60));
    EXPECT_EQ(card->rows()[0]->figureText(), "0%");
}

TEST_F(QuotaViewsTest, CardPictures) {
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        QVBoxLayout* layout = makeHost(380);
        for (const QuotaUsageState& state : quotaUsageStates) {
            setUsage(state.usage, state.rateLimit);
            QuotaCard card(rig.sharedStore(), rig.store().dashboards(), QString::fromUtf8(state.name));
            card.setClock(viewClock());
            // 348 is the host's width of 380 less its two 16-pixel margins.
            snapshot(card, 348, *layout);
        }
        {
            CodexUsageCard placeholder(rig.sharedStore(), "Codex");
            snapshot(placeholder, 348, *layout);
        }
        rig.store().setCodexUsage(CodexUsage{
            .weekly = CodexUsageWindow{
                .utilization = 64, .windowMinutes = 10080, .resetsAt = quotaStart.addingSeconds(200000)}});
        testing::drainEvents();
        CodexUsageCard codex(rig.sharedStore(), "Codex");
        codex.setClock(viewClock());
        EXPECT_EQ(codex.rows().front()->row().label, "Weekly");
        snapshot(codex, 348, *layout);
        // Cleared so that the second pass, in the dark appearance, finds the placeholder again
        // rather than this pass's 64%.
        rig.store().setCodexUsage(std::nullopt);
        showHost();
        testing::saveViewPNG(*host, dark ? "usage-cards-dark" : "usage-cards-light");
        host.reset();
    }
}

} // namespace
} // namespace morvane
