/*
 * Puts real widgets on screen and checks the status pill and its popover, the pulsing glow and
 * effort label, and the model failover banner. Tests that need data write feeds and a default
 * model into a store, drain the Qt event loop so that the views redraw, and then read back texts,
 * visibility and the store itself. Hover waits, fades and pulses are passed by advancing `clock`,
 * so checks made before and after a drain or an advance look at different stages, and their order
 * matters. Many tests also save pictures in a light and a dark appearance.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest/QTest>
#include <memory>
#include <string>

#include "Composer/NewChatComposer.h"
#include "Dashboard/HomeView.h"
#include "Dashboard/ModelFailoverBanner.h"
#include "Foundation/UserDefaults.h"
#include "Indicators/OrchestraGlow.h"
#include "Indicators/StatusFeedIndicator.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "Support/TempDir.h"
#include "Theme/AppPalette.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using namespace std::chrono_literals;

// Makes an unresolved incident whose title is built from its id: "api" gives "Elevated error rates
// on api", the text the popover and banner tests compare. The id is copied, not moved, into the
// first field because the title on the next line still reads it.
StatusIncident indicatorIncident(std::string id, std::optional<std::string> url = std::nullopt,
                                 std::vector<std::string> components = {"Claude API"}) {
    return StatusIncident{.id = id,
                          .title = "Elevated error rates on " + id,
                          .url = std::move(url),
                          .updatedAt = std::nullopt,
                          .state = std::string("investigating"),
                          .isResolved = false,
                          .components = std::move(components)};
}

// A feed with no incidents means a provider that answered and has no trouble. That differs from
// having no feed at all: the pill reads "Operational" for the first and "Status" for the second.
StatusFeed indicatorFeed(StatusProvider provider, std::vector<StatusIncident> incidents = {}) {
    return StatusFeed{.provider = provider, .incidents = std::move(incidents)};
}

// A real store on the Qt loop, and a host widget the views sit in.
struct IndicatorStore : CardTest {
    void SetUp() override {
        CardTest::SetUp();
        // Fusion ships with Qt itself, so the widgets are drawn in the same style whatever desktop
        // runs the tests. QApplication takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        store = makeQtLoopStore(dir.path, settings, database);
    }
    // Runs while the fixture's members still exist, so events left in the queue can still reach
    // the store and settings before these are destroyed.
    void TearDown() override { drainEvents(); }
    // Lets the views' trackings redraw after a write to the store.
    void settle() { drainEvents(); }

    // Declaration order counts from here on. `defaults` is built from `settings` and so must
    // follow it, and as members are destroyed in reverse, the fixture lets go of the store before
    // the settings and the folder go away.
    TempDir dir{"status-indicators"};
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

using StatusFeedIndicatorTest = IndicatorStore;

// Saves `<name>-light` and `<name>-dark` of a view of a fixed size, made anew in each
// appearance; `settle` moves it to the look to show.
template <typename Make, typename Settle>
void saveFixedPictures(const std::string& name, Make make, QSize size, Settle settle) {
    // The appearance is set before `make` runs, so the view is also constructed under it. Being
    // declared first, it outlives the view and is put back only after the view is gone.
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        auto view = make();
        view->resize(size);
        view->show();
        // Draining comes before `settle` because the glow and the effort label start their pulse
        // on the next turn of the loop. Advancing the clock earlier would pass time with no pulse
        // running.
        drainEvents();
        settle();
        saveViewPNG(*view, name + (dark ? "-dark" : "-light"));
    }
}

TEST_F(StatusFeedIndicatorTest, PillFollowsTheStoreFeedsAndHidesWithoutProviders) {
    struct Case {
        const char* state;
        std::set<StatusProvider> enabled;
        std::vector<StatusFeed> feeds;
        bool shown;
        QString text;
    };
    const std::set<StatusProvider> all = {StatusProvider::claude, StatusProvider::openai,
                                          StatusProvider::xai};
    // The incident count adds up over the feeds, and providers without an incident are left out of
    // the brackets: two for Claude, none for OpenAI and one for xAI give "3 incidents (Claude,
    // xAI)". The "off" row has no text to compare, since its pill is hidden.
    const Case cases[] = {
        {"off", {}, {}, false, ""},
        {"unknown", all, {}, true, "Status"},
        {"operational",
         all,
         {indicatorFeed(StatusProvider::claude), indicatorFeed(StatusProvider::openai)},
         true,
         "Operational"},
        {"incidents",
         all,
         {indicatorFeed(StatusProvider::claude, {indicatorIncident("a"), indicatorIncident("b")}),
          indicatorFeed(StatusProvider::openai),
          indicatorFeed(StatusProvider::xai, {indicatorIncident("c")})},
         true,
         "3 incidents (Claude, xAI)"},
    };
    for (const Case& c : cases) {
        // Each case sets both the watched providers and the feeds, so nothing carries over from
        // the case before. Both are written before the indicator exists, which makes this a test
        // of its first drawing; the next test covers later changes.
        store->setEnabledStatusProviders(c.enabled);
        store->dashboards().stateForTesting().setStatusFeeds(c.feeds);
        for (const bool monochrome : {false, true})
            for (const bool dark : {false, true}) {
                ScopedAppearance appearance(dark);
                // The host owns the layout and the indicator as their Qt parent, so each pass
                // starts with a new pill and deletes it before the appearance is put back.
                QWidget host;
                auto* layout = new QVBoxLayout(&host);
                auto* indicator =
                    new StatusFeedIndicator(store, store->dashboards(), palette, monochrome, &host);
                layout->addWidget(indicator);
                host.show();
                settle();
                EXPECT_EQ(indicator->pill()->isVisible(), c.shown) << c.state;
                if (c.shown) EXPECT_EQ(indicator->pill()->text(), c.text) << c.state;
                // Done after the text is known, so that the saved picture fits the pill's final
                // width.
                host.adjustSize();
                saveViewPNG(host, std::string("StatusFeedIndicator.") + c.state +
                                      (monochrome ? "-mono" : "") + (dark ? "-dark" : "-light"));
            }
    }
}

TEST_F(StatusFeedIndicatorTest, ThePillRedrawsWhenTheFeedsChange) {
    QWidget host;
    auto* indicator = new StatusFeedIndicator(store, store->dashboards(), palette, true, &host);
    settle();
    // No provider was enabled by this test, so the pill showing "Status" also relies on a new
    // store watching at least one provider by default.
    EXPECT_EQ(indicator->pill()->text(), "Status");
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::openai, {indicatorIncident("o")})});
    // The pill redraws from the event loop, not inside the write, so reading its text without this
    // step could give the old one.
    settle();
    EXPECT_EQ(indicator->pill()->text(), "1 incident (OpenAI)");
    store->setEnabledStatusProviders({});
    settle();
    // The host is never shown in this test, so `isVisible` would be false whatever the pill did.
    // `isVisibleTo` asks whether the pill would appear if the host were shown.
    EXPECT_FALSE(indicator->pill()->isVisibleTo(&host)) << "no provider watched, no pill";
}

TEST_F(StatusFeedIndicatorTest, RestingOpensAfter450MillisecondsAndAClickCloses) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* indicator = new StatusFeedIndicator(store, store->dashboards(), palette, false, &host);
    layout->addWidget(indicator);
    host.show();
    settle();
    // `sendEvent` delivers at once and takes no ownership, so these two stack objects can be sent
    // again later in the test. The pointer itself never moves.
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);

    QApplication::sendEvent(indicator->pill(), &enter);
    clock.advance(300ms);
    QApplication::sendEvent(indicator->pill(), &leave);
    // In total 800 ms have passed since the pointer entered, well over 450, so a closed popover
    // proves that leaving cancelled the wait and not merely that too little time went by.
    clock.advance(500ms);
    EXPECT_FALSE(indicator->showingPopover()) << "a pointer that left before 450 ms opens nothing";

    // The wait starts anew with each entry: 500 ms from here is enough by itself.
    QApplication::sendEvent(indicator->pill(), &enter);
    clock.advance(500ms);
    ASSERT_TRUE(indicator->showingPopover());
    ASSERT_NE(indicator->popover(), nullptr);
    QApplication::sendEvent(indicator->pill(), &leave);
    clock.advance(1000ms);
    EXPECT_TRUE(indicator->showingPopover()) << "leaving does not close the popover";

    QTest::mouseClick(indicator->pill(), Qt::LeftButton);
    EXPECT_FALSE(indicator->showingPopover()) << "a click on the pill closes it";
    // No time is advanced before the check, so a click has to open the popover without the hover
    // wait.
    QTest::mouseClick(indicator->pill(), Qt::LeftButton);
    EXPECT_TRUE(indicator->showingPopover()) << "and another opens it";
    // Hides the popover behind the indicator's back. The indicator has to notice this itself, or
    // it would still count as open and the next click would close nothing.
    indicator->popover()->hide();
    EXPECT_FALSE(indicator->showingPopover()) << "the system's dismissal closes it too";
}

TEST_F(StatusFeedIndicatorTest, PopoverListsIncidentsWithLinksOnlyWhereTheyHaveAnAddress) {
    RecordingUrlOpener opener;
    // One incident has an address and one has none, which gives one link and one plain title
    // below. Both count towards the two detail lines, while the feed without incidents adds no
    // row.
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude,
                       {indicatorIncident("api", "https://status.example.invalid/incidents/1"),
                        indicatorIncident("console", std::nullopt, {"Console", "Claude Code"})}),
         indicatorFeed(StatusProvider::openai)});
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        QWidget host;
        auto* indicator = new StatusFeedIndicator(store, store->dashboards(), palette, false, &host);
        host.show();
        settle();
        // Opens the popover directly, so no hover or clock is needed. The feeds were settled
        // first, so its content is already known.
        indicator->setShowingPopover(true);
        QFrame* popover = indicator->popover();
        ASSERT_NE(popover, nullptr);
        // Labels are found by object name, so renaming one in the popover makes `findChild` return
        // null here.
        EXPECT_EQ(popover->findChild<QLabel*>("statusPopoverTitle")->text(), "Active incidents");
        const QList<QLabel*> links = popover->findChildren<QLabel*>("statusIncidentLink");
        const QList<QLabel*> plain = popover->findChildren<QLabel*>("statusIncidentTitle");
        // These are assertions, not expectations, because `front()` on an empty list below would
        // be undefined.
        ASSERT_EQ(links.size(), 1);
        ASSERT_EQ(plain.size(), 1);
        EXPECT_EQ(links.front()->text(), "Elevated error rates on api");
        const QList<QLabel*> metas = popover->findChildren<QLabel*>("statusIncidentMeta");
        ASSERT_EQ(metas.size(), 2);
        // `back()` is taken to be the second incident, so this relies on rows being created in
        // feed order. The line joins the component names with commas and then adds the state.
        EXPECT_EQ(metas.back()->text(), "Console, Claude Code · investigating");
        saveViewPNG(*popover,
                    std::string("StatusFeedIndicator.popover-incidents") + (dark ? "-dark" : "-light"));
        // The opener lives through both passes and keeps what it recorded. Clicking in the dark
        // pass too would find the list already holding the light pass's address, and the check
        // that it is empty would fail.
        if (!dark) {
            QTest::mouseClick(plain.front(), Qt::LeftButton);
            EXPECT_TRUE(opener.opened.empty()) << "a title without an address is no link";
            QTest::mouseClick(links.front(), Qt::LeftButton);
            ASSERT_EQ(opener.opened.size(), 1u);
            EXPECT_EQ(opener.opened.front().toString(), "https://status.example.invalid/incidents/1");
        }
    }
}

TEST_F(StatusFeedIndicatorTest, PopoverWithoutIncidents) {
    struct Case {
        const char* state;
        std::vector<StatusFeed> feeds;
        QString title;
        QString line;
    };
    // With feeds but no incidents the line names the providers that have a feed: Claude and xAI
    // here, without OpenAI, which has none. With no feeds the popover can't yet claim that all is
    // well.
    const Case cases[] = {
        {"unknown", {}, "Service status", "Checking service status…"},
        {"operational",
         {indicatorFeed(StatusProvider::claude), indicatorFeed(StatusProvider::xai)},
         "All systems operational",
         "Claude · xAI"},
    };
    for (const Case& c : cases) {
        store->dashboards().stateForTesting().setStatusFeeds(c.feeds);
        for (const bool dark : {false, true}) {
            ScopedAppearance appearance(dark);
            QWidget host;
            auto* indicator = new StatusFeedIndicator(store, store->dashboards(), palette, false, &host);
            host.show();
            settle();
            indicator->setShowingPopover(true);
            QFrame* popover = indicator->popover();
            EXPECT_EQ(popover->findChild<QLabel*>("statusPopoverTitle")->text(), c.title) << c.state;
            EXPECT_EQ(popover->findChild<QLabel*>("statusPopoverLine")->text(), c.line) << c.state;
            saveViewPNG(*popover,
                        std::string("StatusFeedIndicator.popover-") + c.state + (dark ? "-dark" : "-light"));
        }
    }
}

using OrchestraGlowTest = CardTest;

// A field to decorate, as the composers' input frames are.
struct GlowHost {
    GlowHost() {
        host.resize(360, 120);
        field = new QPushButton(QStringLiteral("Message"), &host);
        // Leaves 40 pixels free at the left and right and 30 above and below in the 360 by 120
        // host, so the field does not touch the host's edges.
        field->setGeometry(40, 30, 280, 60);
        // The lambda keeps `this`, so a GlowHost has to stay where it was built. Its QWidget
        // member already rules out copying it.
        QObject::connect(field, &QPushButton::clicked, [this] { ++clicks; });
    }
    QWidget host;
    QPushButton* field = nullptr;
    int clicks = 0;
};

TEST_F(OrchestraGlowTest, ActiveFromTheStartShowsAtOnceThenPulses) {
    GlowHost h;
    auto* glow = new OrchestraGlow(h.field, 8, 1.0);
    // Activated before the first show, which is what skips the fade. The four checks after showing
    // must stay ahead of `drainEvents`, since one turn of the loop settles the glow and starts the
    // pulse.
    glow->setActive(true);
    h.host.show();
    EXPECT_EQ(glow->presence(), 1.0) << "no fade on first display";
    EXPECT_FALSE(glow->settled());
    EXPECT_FALSE(glow->pulsing());
    EXPECT_EQ(glow->look(), OrchestraGlowLook::glow(false, 1.0));
    drainEvents();
    EXPECT_TRUE(glow->settled());
    EXPECT_TRUE(glow->pulsing()) << "the pulse starts on the next turn of the loop";
    clock.advance(2600ms);
    EXPECT_NEAR(glow->look().lineWidth, 2.4, 0.05) << "at the top of a swing the glow is bright";
    const auto makeHost = [] {
        auto host = std::make_unique<QWidget>();
        auto* field = new QPushButton(QStringLiteral("Radodedov chat"), host.get());
        field->setGeometry(40, 30, 280, 60);
        auto* shown = new OrchestraGlow(field, 8, 1.0);
        shown->setActive(true);
        return host;
    };
    // Both picture sets use the same host. This one advances to the top of a swing, while the
    // "dim" one lets no time pass and so catches the pulse at its resting look.
    saveFixedPictures("OrchestraGlow.bright", makeHost, QSize(360, 120), [&] { clock.advance(2600ms); });
    saveFixedPictures("OrchestraGlow.dim", makeHost, QSize(360, 120), [] {});
}

TEST_F(OrchestraGlowTest, TurningOffFadesAndClicksReachTheView) {
    GlowHost h;
    auto* glow = new OrchestraGlow(h.field, 8, 0.6);
    h.host.show();
    // Settles the glow while it is inactive. Without this the later activation could count as part
    // of the first display and jump to full strength instead of fading.
    drainEvents();
    EXPECT_EQ(glow->presence(), 0.0) << "inactive from the start draws nothing";
    EXPECT_FALSE(glow->pulsing());
    EXPECT_FALSE(glow->isVisible());

    glow->setActive(true);
    // Half of the 0.3 s fade, so presence should be near 0.5; the bounds of 0.3 and 0.7 leave room
    // for an easing curve. The next 200 ms bring the total to 350, past the end, where presence
    // must be exactly 1.
    clock.advance(150ms);
    EXPECT_GT(glow->presence(), 0.3);
    EXPECT_LT(glow->presence(), 0.7) << "once settled, turning on fades in over 0.3 s";
    clock.advance(200ms);
    EXPECT_EQ(glow->presence(), 1.0);
    ASSERT_TRUE(glow->isVisible());

    // The field covers x from 40 and y from 30, so this point is 20 pixels in and 2 down from its
    // corner. The click goes to whatever `childAt` finds there, and the counter shows whether that
    // was the field or the overlay.
    QTest::mouseClick(h.host.childAt(QPoint(60, 32)), Qt::LeftButton);
    EXPECT_EQ(h.clicks, 1) << "the overlay takes no clicks";

    glow->setActive(false);
    // The pulse stops at once, but the glow stays until its fade has run; 350 ms is again just
    // past the 0.3 s, after which the overlay hides itself.
    EXPECT_FALSE(glow->pulsing());
    clock.advance(350ms);
    EXPECT_EQ(glow->presence(), 0.0);
    EXPECT_FALSE(glow->isVisible());
}

TEST_F(OrchestraGlowTest, ReducedMotionStandsStill) {
    // The switch is static and outlasts this test, so the last line puts it back. The checks in
    // between are expectations, which do not return early, so that line is reached.
    AnimationTimer::setReducesMotion(true);
    GlowHost h;
    auto* glow = new OrchestraGlow(h.field, 8, 1.0);
    glow->setActive(true);
    h.host.show();
    drainEvents();
    clock.advance(2600ms);
    EXPECT_EQ(glow->look(), OrchestraGlowLook::glow(false, 1.0)) << "never bright under reduced motion";
    OrchestraEffortLabel label;
    label.show();
    drainEvents();
    // The label's state still flips under reduced motion, but its look stays the resting one.
    EXPECT_TRUE(label.twinkle());
    EXPECT_EQ(label.sparkle(), OrchestraGlowLook::sparkle(false));
    AnimationTimer::setReducesMotion(false);
}

TEST_F(OrchestraGlowTest, EffortLabelBreathes) {
    OrchestraEffortLabel label;
    label.show();
    // Read before the loop has turned, so the label is still in its starting state.
    EXPECT_FALSE(label.twinkle());
    drainEvents();
    EXPECT_TRUE(label.twinkle()) << "set on the next turn of the loop, never back";
    clock.advance(2600ms);
    EXPECT_NEAR(label.sparkle().scale, 1.08, 0.01);
    EXPECT_NEAR(label.sparkle().opacity, 1.0, 0.01);
    saveFixedPictures(
        "OrchestraEffortLabel", [] { return std::make_unique<OrchestraEffortLabel>(); }, QSize(120, 24),
        [&] { clock.advance(2600ms); });
}

using ModelFailoverBannerTest = IndicatorStore;

struct BannerHost {
    BannerHost(std::shared_ptr<AppStore> store, const AppPalette& palette) {
        auto* layout = new QVBoxLayout(&host);
        // Taken before the pointer is moved. Written as `store->dashboards()` inside the call
        // below, it could be evaluated after the move and go through a null pointer, as the order
        // of arguments is not fixed. The caller keeps its own pointer, so the reference stays
        // valid.
        Dashboards& dashboards = store->dashboards();
        banner = new ModelFailoverBanner(std::move(store), dashboards, palette, &host);
        layout->addWidget(banner);
        host.resize(640, 120);
        host.show();
    }
    void save(const std::string& name) {
        // The height follows from how the message wraps at 640 pixels. `heightForWidth` gives -1
        // when the layout has no such dependency, and then the size hint is used. The drain lets
        // the new size reach the banner before the picture is taken.
        host.resize(640, host.heightForWidth(640) > 0 ? host.heightForWidth(640) : host.sizeHint().height());
        drainEvents();
        saveViewPNG(host, name);
    }
    QWidget host;
    ModelFailoverBanner* banner = nullptr;
};

TEST_F(ModelFailoverBannerTest, EngageAndCancelByClickAgainstTheStore) {
    store->setDefaultModel(std::string("claude-opus-5"));
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude, {indicatorIncident("i1")}),
         indicatorFeed(StatusProvider::openai)});
    // The second pass needs no reset: the first ends by switching back, so the default model is
    // `claude-opus-5` again and the offer stands.
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        BannerHost h(store, palette);
        settle();
        ASSERT_TRUE(h.banner->showsBanner());
        EXPECT_EQ(h.banner->message()->text(),
                  "Claude is reporting an incident (Claude API: Elevated error rates on "
                  "i1). Switch the default model to GPT-5.5 on OpenAI until it "
                  "recovers?");
        EXPECT_EQ(h.banner->primaryButton()->text(), "Switch to GPT-5.5");
        h.save(std::string("ModelFailoverBanner.offer") + (dark ? "-dark" : "-light"));

        QTest::mouseClick(h.banner->primaryButton(), Qt::LeftButton);
        settle();
        // The record holds the model to return to first and the replacement second; cancelling
        // needs the first to restore the default.
        EXPECT_EQ(store->dashboards().modelFailover(),
                  (std::optional<ModelFailover>(ModelFailover{"claude-opus-5", "gpt-5.5"})));
        EXPECT_EQ(store->defaultModel(), std::optional<std::string>("gpt-5.5"));
        EXPECT_EQ(h.banner->primaryButton()->text(), "Switch back now");
        EXPECT_FALSE(h.banner->secondaryButton()->isVisible());
        EXPECT_EQ(h.banner->message()->text(),
                  "Defaulting to GPT-5.5 while Claude recovers — new chats will switch "
                  "back to Opus 5 automatically once the incident is resolved.");
        h.save(std::string("ModelFailoverBanner.active") + (dark ? "-dark" : "-light"));

        // The same button now cancels: its action depends on whether a switch is engaged.
        QTest::mouseClick(h.banner->primaryButton(), Qt::LeftButton);
        settle();
        EXPECT_FALSE(store->dashboards().modelFailover());
        EXPECT_EQ(store->defaultModel(), std::optional<std::string>("claude-opus-5"));
        EXPECT_EQ(h.banner->primaryButton()->text(), "Switch to GPT-5.5") << "the offer is back";
    }
}

TEST_F(ModelFailoverBannerTest, DismissHoldsUntilTheIncidentSetChanges) {
    store->setDefaultModel(std::string("claude-opus-5"));
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude, {indicatorIncident("i1")})});
    BannerHost h(store, palette);
    settle();
    ASSERT_TRUE(h.banner->showsBanner());
    QTest::mouseClick(h.banner->secondaryButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(h.banner->showsBanner());
    EXPECT_FALSE(h.banner->isVisible()) << "a dismissed offer takes no room";
    // The feed list changes but the incidents are still just i1, so this shows that a dismissal is
    // tied to the incidents and not to the feeds as a whole. Adding i2 below makes a different
    // set.
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude, {indicatorIncident("i1")}),
         indicatorFeed(StatusProvider::xai)});
    settle();
    EXPECT_FALSE(h.banner->showsBanner()) << "the same incidents stay dismissed";
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude, {indicatorIncident("i1"), indicatorIncident("i2")})});
    settle();
    EXPECT_TRUE(h.banner->showsBanner()) << "a new incident brings the offer back";
}

TEST_F(ModelFailoverBannerTest, EngagedNoticeShowsWithoutFeeds) {
    store->setDefaultModel(std::string("gpt-5.5"));
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::openai, {indicatorIncident("o1")})});
    BannerHost h(store, palette);
    settle();
    EXPECT_EQ(h.banner->primaryButton()->text(), "Switch to Opus 4.8");
    QTest::mouseClick(h.banner->primaryButton(), Qt::LeftButton);
    // Checked without settling: the click writes the store directly, and only the banner's redraw
    // waits for the loop.
    EXPECT_EQ(store->defaultModel(), std::optional<std::string>("claude-opus-4-8[1m]"));
    store->dashboards().stateForTesting().setStatusFeeds({});
    settle();
    EXPECT_EQ(h.banner->primaryButton()->text(), "Switch back now")
        << "an engaged switch shows without feeds";
    // The user picked another default meanwhile: switching back leaves it alone.
    store->setDefaultModel(std::string("claude-sonnet-5"));
    // The default is restored only if it is still the replacement. Here that was
    // `claude-opus-4-8[1m]` and the default is now `claude-sonnet-5`, so the record is cleared and
    // `gpt-5.5` does not come back.
    QTest::mouseClick(h.banner->primaryButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(store->dashboards().modelFailover());
    EXPECT_EQ(store->defaultModel(), std::optional<std::string>("claude-sonnet-5"));
    // With no feeds and no engaged switch left, the banner has nothing to offer or report.
    EXPECT_FALSE(h.banner->showsBanner());
}

// The home page places the banner under its greeting, and nothing there while no offer stands.
TEST_F(ModelFailoverBannerTest, TheHomePageShowsTheOfferUnderItsGreeting) {
    store->setDefaultModel(std::string("claude-opus-5"));
    // The home view is given a function and not a finished composer, so that the composer is
    // created with the parent passed in.
    const auto makeChatBar = [this](QWidget* parent) {
        return new NewChatComposer(newChatComposerParts(store), defaults, false, false, false, parent);
    };
    HomeView home(store, store->dashboards(), store->todoList(), store->openChat(), makeChatBar, defaults);
    home.resize(1000, 760);
    home.show();
    settle();
    // The banner already exists while hidden, so one pointer serves both checks. The home view has
    // to be shown first, as a child of a hidden window never counts as visible.
    auto* banner = home.findChild<ModelFailoverBanner*>();
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->isVisible());
    store->dashboards().stateForTesting().setStatusFeeds(
        {indicatorFeed(StatusProvider::claude, {indicatorIncident("i1")})});
    settle();
    EXPECT_TRUE(banner->isVisible());
    saveViewPNG(home, "ModelFailoverBanner.home");
}

} // namespace
} // namespace morvane
