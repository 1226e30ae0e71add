// The sidebar's update banner as the user meets it: each state of the updater's sidebar, its
// texts and pictures in both appearances, the card that installs when clicked anywhere, and the
// room it takes (none while there is nothing to show).

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "RootView/RootView.h"
#include "RootView/SidebarColumn.h"
#include "RootView/SidebarList.h"
#include "RootView/UpdateSidebarBanner.h"
#include "Updates/AppUpdater.h"
#include "Updates/FeedUpdateDriver.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {
namespace {

using testing::saveViewPNG;
using testing::ScopedAppearance;

// Hands the updater's reports to the test, which plays the update framework.
class BannerTestDriver final : public UpdateDriver {
public:
    // The argument is a reference to the test's own pointer, so `start` can fill in a variable the
    // test already holds. That variable has to outlive the driver.
    explicit BannerTestDriver(UpdateReports*& reports) : reports_(reports) {}
    // Tests call through `reports` right after building an AppUpdater, so they count on this
    // running during its construction. A second updater built on the same variable redirects it to
    // the newer one.
    void start(UpdateReports& reports) override { reports_ = &reports; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void checkForUpdatesInBackground() override {}
    void checkForUpdates() override {}
    // Answers true once, before returning, and never again; the subscription handed back has
    // nothing to end.
    std::unique_ptr<Subscription> observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        observer(true);
        return std::make_unique<Subscription>();
    }

private:
    UpdateReports*& reports_;
};

// The sidebar column in small: the banner over a stand-in of the list, 306 points wide.
struct BannerColumn {
    // Takes a bare pointer, so the updater must outlive the column. An update found before this
    // runs is there when the banner is built; one found afterwards makes the banner slide in.
    explicit BannerColumn(AppUpdater* updater) {
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        banner = new UpdateSidebarBanner(updater, nullptr, host.get());
        layout->addWidget(banner);
        list = new QLabel(QStringLiteral("Chats"), host.get());
        list->setMinimumHeight(40);
        // The stretch of 1 gives the list all the height the banner leaves. With a banner of
        // height 0 and no margins or spacing, the list starts at y 0, which the tests measure.
        layout->addWidget(list, 1);
        host->resize(306, 120);
        host->show();
        // Showing and running the events lets the layout place both widgets, so tests can read
        // positions as soon as the column exists.
        QApplication::processEvents();
    }
    // Owns the banner and the list as its Qt children; the two plain pointers below are valid only
    // while it lives.
    std::unique_ptr<QWidget> host;
    UpdateSidebarBanner* banner = nullptr;
    QLabel* list = nullptr;
};

class UpdateSidebarBannerTest : public testing::CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        updater = std::make_unique<AppUpdater>(std::make_unique<BannerTestDriver>(reports));
    }
    // Each choice the updater makes about this update lands in `answers`, so a test can check both
    // what was chosen and how often.
    void findInBackground(const std::string& version) {
        reports->updateFound({.displayVersion = version}, false,
                             [this](UpdateChoice choice) { answers.push_back(choice); });
    }
    // Reports the fraction as bytes of a 1000-byte download: 0.125 becomes 125 bytes. Later calls
    // of `downloadReceived` add to that sum, so 375 more bytes make 500, or 50%.
    void downloadFraction(double received) {
        reports->downloadStarted([] {});
        reports->expectedDownloadLength(1000);
        reports->downloadReceived(static_cast<std::uint64_t>(received * 1000));
    }
    // Lets a started transition run to its end.
    void settle() {
        // The test's clock moves only when told to. 400 ms is twice the length of a transition, so
        // one step ends it, and the events that follow bring the layout up to date.
        clock.advance(std::chrono::milliseconds(400));
        QApplication::processEvents();
    }

    // Declared before `updater`, so it is destroyed after it and the driver's reference stays
    // valid to the end.
    UpdateReports* reports = nullptr;
    std::unique_ptr<AppUpdater> updater;
    std::vector<UpdateChoice> answers;
};

TEST(UpdateSidebarBannerText, ProgressShowsAWholePercentageOnlyAboveZero) {
    // 0.004 is above zero and so gets a number, although it rounds to 0%. A negative fraction and
    // NaN are not above zero and read like 0, with no number.
    const struct {
        double fraction;
        const char* text;
    } cases[] = {
        {0, "Updating\u2026"},         {0.004, "Updating\u2026 0%"},
        {0.125, "Updating\u2026 13%"}, // halves away from zero, not to the even 12
        {0.5, "Updating\u2026 50%"},   {1, "Updating\u2026 100%"},
        {-0.25, "Updating\u2026"},     {std::numeric_limits<double>::quiet_NaN(), "Updating\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateSidebarBanner::progressText(c.fraction), c.text) << c.fraction;
}

TEST_F(UpdateSidebarBannerTest, WithNoFeedConfiguredThereIsNoBannerAndTheListStartsAtTheTop) {
    InMemorySettingsStore settings;
    // An empty settings store yields no driver at all, and the updater below is then built on
    // null, the state of an application without a feed.
    ASSERT_EQ(FeedUpdateDriver::fromSettings(settings, nullptr), nullptr);
    AppUpdater unconfigured(FeedUpdateDriver::fromSettings(settings, nullptr));
    BannerColumn column(&unconfigured);
    EXPECT_FALSE(unconfigured.isConfigured());
    EXPECT_FALSE(column.banner->isVisible());
    EXPECT_EQ(column.banner->sizeHint().height(), 0);
    EXPECT_EQ(column.list->y(), 0);
    saveViewPNG(*column.host, "update-banner/none-light");
}

TEST_F(UpdateSidebarBannerTest, AnAvailableUpdateIsACardThatInstallsWhenClickedAnywhere) {
    // Found before the banner is built, so the card stands at its full size at once and no clock
    // has to be advanced before measuring it.
    findInBackground("1.8.0");
    BannerColumn column(updater.get());
    UpdateSidebarBanner& banner = *column.banner;
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.title()->text().toStdString(), "Update available");
    EXPECT_EQ(banner.detail()->text().toStdString(), "Version 1.8.0 \u2014 click to update");
    EXPECT_TRUE(banner.icon()->isVisible());
    EXPECT_TRUE(banner.chevron()->isVisible());
    EXPECT_FALSE(banner.spinner()->isVisible());
    // The two numbers share an origin only because the banner sits at the top of the host: the
    // card's geometry is relative to the banner, the list's to the host.
    EXPECT_GT(column.list->y(), banner.card()->geometry().bottom());

    // The empty stretch between the texts and the chevron is part of the button.
    const QRect card = banner.card()->rect();
    // Takes the middle of the gap, or the card's centre if that is further right. If the text
    // ended at 180 and the chevron began at 280, the click would go to 230.
    const int between = (banner.detail()->geometry().right() + banner.chevron()->geometry().left()) / 2;
    const QPoint emptySpace(std::max(between, card.center().x()), card.center().y());
    // `mouseClick` delivers to the widget it is given whatever lies on top, so this check is what
    // shows that a user's click here would reach the card itself.
    ASSERT_EQ(banner.card()->childAt(emptySpace), nullptr);
    QTest::mouseClick(banner.card(), Qt::LeftButton, {}, emptySpace);
    EXPECT_EQ(answers, std::vector<UpdateChoice>{UpdateChoice::install});
    // A fraction of 0 reads as the bare word without a percentage until the first bytes arrive.
    EXPECT_EQ(updater->sidebar(), SidebarState::downloading(0));
    EXPECT_EQ(banner.title()->text().toStdString(), "Updating\u2026");
    EXPECT_TRUE(banner.spinner()->isVisible());

    // A line of progress is not a button: a second click asks nothing.
    QTest::mouseClick(banner.card(), Qt::LeftButton, {}, banner.card()->rect().center());
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(UpdateSidebarBannerTest, AVeryLongVersionKeepsTheSecondLineToOneLine) {
    // 120 digits cannot fit in the 306-point column, so the label must shorten what it draws while
    // `text()` keeps the whole version.
    findInBackground(std::string(120, '9'));
    BannerColumn column(updater.get());
    const ElidedLineLabel& detail = *column.banner->detail();
    EXPECT_NE(detail.shownText(), detail.text());
    EXPECT_TRUE(detail.shownText().endsWith(QChar(0x2026)));
    // Allows two pixels over the font's height, far less than a second line would add.
    EXPECT_LE(detail.height(), detail.fontMetrics().height() + 2);
    saveViewPNG(*column.host, "update-banner/available-long-version-light");
}

TEST_F(UpdateSidebarBannerTest, DownloadingShowsTheSpinnerAndThePercentageAndRestartingItsIcon) {
    findInBackground("1.8.0");
    updater->installSidebarUpdate();
    BannerColumn column(updater.get());
    downloadFraction(0.125);
    EXPECT_EQ(column.banner->title()->text().toStdString(), "Updating\u2026 13%");
    EXPECT_TRUE(column.banner->spinner()->isVisible());
    EXPECT_FALSE(column.banner->icon()->isVisible());
    EXPECT_FALSE(column.banner->chevron()->isVisible());

    // The card's words and pictures are checked without advancing the clock: they change with the
    // report, and only the crossing takes time.
    reports->readyToInstallAndRelaunch([this](UpdateChoice choice) { answers.push_back(choice); });
    EXPECT_EQ(column.banner->title()->text().toStdString(), "Restarting\u2026");
    EXPECT_FALSE(column.banner->spinner()->isVisible());
    EXPECT_TRUE(column.banner->icon()->isVisible());
    EXPECT_FALSE(column.banner->icon()->pixmap().isNull());
    EXPECT_FALSE(column.banner->card()->isClickable());
}

TEST_F(UpdateSidebarBannerTest, AppearingAndGoingSlideOverTwoTenthsOfASecond) {
    BannerColumn column(updater.get());
    ASSERT_FALSE(column.banner->isVisible());
    findInBackground("1.8.0");
    // 96 ms is a little under half of the 200 ms slide, so the height must lie strictly between
    // nothing and full.
    clock.advance(std::chrono::milliseconds(96));
    QApplication::processEvents();
    // The size hint is the room the banner asks of the layout, and it grows with the slide. Once
    // settled, the real height has to match it.
    const int part = column.banner->sizeHint().height();
    settle();
    const int full = column.banner->sizeHint().height();
    EXPECT_GT(part, 0);
    EXPECT_LT(part, full);
    EXPECT_EQ(column.banner->height(), full);

    // A failed install started from the banner hides it without a word.
    updater->installSidebarUpdate();
    reports->updaterFailed("The update is not signed.", [] {});
    // The updater's state is empty at once, but the banner needs the slide to finish before it
    // hides, hence the `settle` before the next check.
    EXPECT_EQ(updater->sidebar(), SidebarState::none());
    settle();
    EXPECT_FALSE(column.banner->isVisible());
    EXPECT_EQ(column.list->y(), 0);
}

// The card crosses over to what it says now over two tenths of a second: from the update card
// to the progress line, and from one percentage to the next; a fraction that reads the same
// changes nothing, and with reduced motion every change is at once.
TEST_F(UpdateSidebarBannerTest, TheProgressCrossesOverToEachNewPercentage) {
    findInBackground("1.8.0");
    BannerColumn column(updater.get());
    UpdateSidebarBanner& banner = *column.banner;
    // A blend of 1 means the card is at rest showing its present content; 0 means a crossing has
    // just begun.
    EXPECT_EQ(banner.contentBlend(), 1);
    const int cardHeight = banner.sizeHint().height();

    updater->installSidebarUpdate();
    EXPECT_EQ(banner.title()->text().toStdString(), "Updating\u2026") << "the words change at once";
    EXPECT_EQ(banner.contentBlend(), 0);
    clock.advance(std::chrono::milliseconds(96));
    testing::drainEvents();
    const double midway = banner.contentBlend();
    // 96 of 200 ms is 0.48 of the way; the wide limits leave room for easing.
    EXPECT_GT(midway, 0.3);
    EXPECT_LT(midway, 0.7);
    // The one-line progress is lower than the two-line card: the room shrinks with the crossing.
    const int midHeight = banner.sizeHint().height();
    EXPECT_LT(midHeight, cardHeight);
    settle();
    EXPECT_EQ(banner.contentBlend(), 1);
    EXPECT_LT(banner.sizeHint().height(), midHeight);

    downloadFraction(0.125);
    EXPECT_EQ(banner.title()->text().toStdString(), "Updating\u2026 13%");
    EXPECT_EQ(banner.contentBlend(), 0);
    clock.advance(std::chrono::milliseconds(96));
    testing::drainEvents();
    // A new percentage midway starts the crossing over from what shows.
    reports->downloadReceived(375);
    // 125 and 375 bytes of 1000 make 50%. The blend falls back to 0 although the crossing to 13%
    // had not ended.
    EXPECT_EQ(banner.title()->text().toStdString(), "Updating\u2026 50%");
    EXPECT_EQ(banner.contentBlend(), 0);
    settle();
    EXPECT_EQ(banner.contentBlend(), 1);

    reports->downloadReceived(1); // 50.1%: still "50%"
    // The updater did take in the new fraction, so the blend staying at 1 shows that the banner
    // compares the words, not the numbers.
    EXPECT_EQ(updater->sidebar(), SidebarState::downloading(0.501));
    EXPECT_EQ(banner.contentBlend(), 1);

    // The setting is shared by the whole process, so it is put back right after the one report it
    // is meant for; left on, it would end the crossings other tests measure. 501 and 249 bytes
    // make 75%.
    AnimationTimer::setReducesMotion(true);
    reports->downloadReceived(249);
    AnimationTimer::setReducesMotion(false);
    EXPECT_EQ(banner.title()->text().toStdString(), "Updating\u2026 75%");
    EXPECT_EQ(banner.contentBlend(), 1);
}

TEST_F(UpdateSidebarBannerTest, PicturesMidwayThroughTheCrossings) {
    for (const bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        const std::string look = dark ? "dark" : "light";
        // Each round needs an updater that has found nothing yet. The new one is built, and
        // `reports` points to it, before the old one is destroyed; the previous round's column is
        // already gone.
        updater = std::make_unique<AppUpdater>(std::make_unique<BannerTestDriver>(reports));
        findInBackground("1.8.0");
        BannerColumn column(updater.get());
        updater->installSidebarUpdate();
        clock.advance(std::chrono::milliseconds(96));
        testing::drainEvents();
        saveViewPNG(*column.host, "update-banner/crossing-to-progress-" + look);
        settle();
        downloadFraction(0.125);
        clock.advance(std::chrono::milliseconds(96));
        testing::drainEvents();
        saveViewPNG(*column.host, "update-banner/crossing-to-13-" + look);
        settle();
    }
}

TEST_F(UpdateSidebarBannerTest, PicturesOfEachState) {
    struct State {
        const char* name;
        // Uses the fixture's `reports` and `updater` as they are when called, so one function
        // serves both appearances, each with a fresh updater.
        std::function<void()> reach;
    };
    const std::vector<State> states = {
        {"available", [this] { findInBackground("1.8.0"); }},
        {"downloading-0",
         [this] {
             findInBackground("1.8.0");
             updater->installSidebarUpdate();
         }},
        {"downloading-13",
         [this] {
             findInBackground("1.8.0");
             updater->installSidebarUpdate();
             downloadFraction(0.125);
         }},
        {"relaunching",
         [this] {
             findInBackground("1.8.0");
             updater->installSidebarUpdate();
             reports->readyToInstallAndRelaunch([](UpdateChoice) {});
         }},
        {"failed",
         [this] {
             findInBackground("1.8.0");
             updater->installSidebarUpdate();
             // A failure after an install from the sidebar leaves nothing to show, so this picture
             // is of the list alone.
             reports->updaterFailed("The update's signature does not match it.", [] {});
         }},
    };
    for (const State& state : states)
        for (const bool dark : {false, true}) {
            ScopedAppearance appearance(dark);
            updater = std::make_unique<AppUpdater>(std::make_unique<BannerTestDriver>(reports));
            // Runs before the column is built, so the picture shows the state at rest and not a
            // crossing into it.
            state.reach();
            BannerColumn column(updater.get());
            saveViewPNG(*column.host,
                        std::string("update-banner/") + state.name + (dark ? "-dark" : "-light"));
        }
}

// The window as the application builds it, on the real timers its chats run on.
TEST(UpdateSidebarBannerWindow, TheBannerSitsAtTheTopOfTheSidebarAboveTheList) {
    testing::ShellTestRig rig;
    const Project project = rig.storeProject("project-1", "parser");
    rig.storeChat("chat-1", project, "Why the parser test fails", {});
    rig.build();
    rig.load();
    SymbolIcons::ensureThemeSearchPath();
    UserDefaults defaults(rig.settings);
    UpdateReports* reports = nullptr;
    AppUpdater updater(std::make_unique<BannerTestDriver>(reports));
    reports->updateFound({.displayVersion = "1.8.0"}, false, [](UpdateChoice) {});
    auto view = std::make_unique<RootView>(rig.sharedStore(), defaults, &updater, nullptr);
    view->resize(960, 420);
    view->show();
    QApplication::processEvents();
    QWidget* banner = view->sidebar()->banner();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->y(), 0);
    // The list may be nested deeper in the sidebar, so its top is mapped to the sidebar's
    // coordinates before it is compared with the banner's height.
    EXPECT_EQ(view->sidebarList()->mapTo(view->sidebar(), QPoint(0, 0)).y(), banner->height());
    saveViewPNG(*view, "update-banner/window-available");

    // Without an update the list takes the banner's place.
    updater.installSidebarUpdate();
    reports->updaterFailed("The update is not signed.", [] {});
    // No test clock here: the slide runs in real time, so the test waits for the banner to hide.
    // The events after it let the layout move the list up.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !banner->isVisible(); }));
    QApplication::processEvents();
    EXPECT_EQ(view->sidebarList()->mapTo(view->sidebar(), QPoint(0, 0)).y(), 0);
    // The window works on the rig's store and the updater, so it is destroyed before either goes.
    view.reset();
    rig.tearDown();
}

} // namespace
} // namespace morvane
