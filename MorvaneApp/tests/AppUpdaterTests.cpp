#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QtSupport/QtTestSupport.h"
#include "Updates/AppUpdater.h"

namespace morvane {
namespace {

using testing::ensureQtApplication;

// What the updater asked of its driver, kept apart from the driver so that the test still reads
// it while the updater owns the driver.
struct DriverLog {
    UpdateReports* reports = nullptr;
    bool failToStart = false;
    bool automaticChecks = true;
    int backgroundChecks = 0;
    int userChecks = 0;
    std::function<void(bool)> canCheckObserver;
    bool subscriptionEnded = false;
};

class FakeDriver final : public UpdateDriver {
public:
    explicit FakeDriver(std::shared_ptr<DriverLog> log) : log_(std::move(log)) {}

    void start(UpdateReports& reports) override {
        if (log_->failToStart) throw std::runtime_error("no feed signature key");
        log_->reports = &reports;
    }
    bool automaticallyChecksForUpdates() const override { return log_->automaticChecks; }
    void checkForUpdatesInBackground() override { ++log_->backgroundChecks; }
    void checkForUpdates() override { ++log_->userChecks; }
    std::unique_ptr<Subscription> observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        log_->canCheckObserver = observer;
        observer(true); // the current value comes first
        struct Ending final : Subscription {
            std::shared_ptr<DriverLog> log;
            ~Ending() override { log->subscriptionEnded = true; }
        };
        auto ending = std::make_unique<Ending>();
        ending->log = log_;
        return ending;
    }

private:
    std::shared_ptr<DriverLog> log_;
};

// An updater over a fake driver, with the answers it gave to the driver's questions.
struct UpdaterRig {
    UpdaterRig() {
        ensureQtApplication();
        updater = std::make_unique<AppUpdater>(std::make_unique<FakeDriver>(log));
        QObject::connect(updater.get(), &AppUpdater::changed, [this] { ++changes; });
    }

    UpdateReports& reports() { return *log->reports; }
    // A reply that records its answer under `name`.
    UpdateReply reply(std::string name = "reply") {
        return [this, name](UpdateChoice choice) { answers.push_back({name, choice}); };
    }
    void findInBackground(std::string version, std::string name = "reply") {
        reports().updateFound({.displayVersion = std::move(version)}, false, reply(std::move(name)));
    }
    void download(const std::vector<std::uint64_t>& chunks, std::optional<std::uint64_t> expected) {
        reports().downloadStarted([] {});
        if (expected) reports().expectedDownloadLength(*expected);
        for (std::uint64_t chunk : chunks)
            reports().downloadReceived(chunk);
    }

    struct Answer {
        std::string reply;
        UpdateChoice choice;
        bool operator==(const Answer&) const = default;
    };
    std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();
    std::unique_ptr<AppUpdater> updater;
    std::vector<Answer> answers;
    int changes = 0;
};

void PrintTo(const UpdaterRig::Answer& a, std::ostream* out) {
    *out << a.reply << ":" << static_cast<int>(a.choice);
}

using Answer = UpdaterRig::Answer;
constexpr UpdateChoice install = UpdateChoice::install;
constexpr UpdateChoice dismiss = UpdateChoice::dismiss;

TEST(AppUpdater, WithoutADriverNothingIsOfferedAndTheActionsDoNothing) {
    ensureQtApplication();
    AppUpdater updater;
    updater.checkNow();
    updater.installSidebarUpdate();
    updater.installManualUpdate();
    QApplication::processEvents();
    EXPECT_FALSE(updater.isConfigured());
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(updater.sidebar(), SidebarState::none());
    EXPECT_EQ(updater.manual(), ManualState::idle());
    EXPECT_EQ(updater.availableUpdateVersion(), std::nullopt);
}

TEST(AppUpdater, ADriverThatCannotStartOffersNothingAndIsNeverAskedAgain) {
    ensureQtApplication();
    auto log = std::make_shared<DriverLog>();
    log->failToStart = true;
    AppUpdater updater(std::make_unique<FakeDriver>(log));
    updater.checkNow();
    QApplication::processEvents();
    EXPECT_TRUE(updater.isConfigured());
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(log->backgroundChecks, 0);
    EXPECT_EQ(log->userChecks, 0);
    EXPECT_FALSE(log->canCheckObserver);
    EXPECT_EQ(updater.manual(), ManualState::idle());
}

TEST(AppUpdater, StartingChecksInTheBackgroundWhenAllowedAndMirrorsWhetherACheckMayStart) {
    for (bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        ensureQtApplication();
        auto log = std::make_shared<DriverLog>();
        log->automaticChecks = automatic;
        auto updater = std::make_unique<AppUpdater>(std::make_unique<FakeDriver>(log));
        EXPECT_EQ(log->backgroundChecks, automatic ? 1 : 0);
        EXPECT_EQ(log->reports->permissionRequested().automaticallyCheck, true);
        EXPECT_EQ(log->reports->permissionRequested().sendSystemProfile, false);

        // The mirrored value arrives through the main loop.
        EXPECT_FALSE(updater->canCheckForUpdates());
        QApplication::processEvents();
        EXPECT_TRUE(updater->canCheckForUpdates());
        log->canCheckObserver(false);
        QApplication::processEvents();
        EXPECT_FALSE(updater->canCheckForUpdates());

        updater->checkNow();
        EXPECT_EQ(log->userChecks, 1);
        EXPECT_EQ(log->backgroundChecks, automatic ? 1 : 0);

        // A value already on its way when the updater goes is dropped with it.
        log->canCheckObserver(true);
        updater.reset();
        EXPECT_TRUE(log->subscriptionEnded);
        QApplication::processEvents();
    }
}

TEST(AppUpdater, AnUpdateFromABackgroundCheckWaitsInTheBannerAndInstallsFromIt) {
    UpdaterRig rig;
    rig.reports().noUpdateFound("already the newest", [] {});
    rig.findInBackground("2.4.0");
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::available("2.4.0"));
    EXPECT_EQ(rig.updater->manual(), ManualState::upToDate()); // stays as it was
    EXPECT_EQ(rig.updater->availableUpdateVersion(), "2.4.0");
    EXPECT_TRUE(rig.answers.empty()); // nothing installs before the click

    rig.updater->installSidebarUpdate();
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0));
    EXPECT_EQ(rig.answers, (std::vector<Answer>{{"reply", install}}));

    rig.download({250, 250}, 1000);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0.5));
    rig.reports().unpackingStarted();
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0));
    rig.reports().unpackingProgress(0.75);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0.75));
    EXPECT_EQ(rig.updater->manual(), ManualState::upToDate());

    rig.reports().readyToInstallAndRelaunch(rig.reply("relaunch"));
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::relaunching());
    EXPECT_EQ(rig.answers.back(), (Answer{"relaunch", install}));
    rig.reports().installing(true, [] {});
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::relaunching());
    bool acknowledged = false;
    rig.reports().installedAndRelaunched(true, [&] { acknowledged = true; });
    EXPECT_TRUE(acknowledged);
}

TEST(AppUpdater, InstallingFromTheSettingsHidesTheBannerAndTakesTheProgress) {
    UpdaterRig rig;
    rig.findInBackground("2.4.0");
    rig.updater->installManualUpdate();
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    EXPECT_EQ(rig.updater->manual(), ManualState::downloading(0));
    EXPECT_EQ(rig.answers, (std::vector<Answer>{{"reply", install}}));

    // Chunks past the announced length never show more than all of it.
    rig.reports().downloadStarted([] {});
    rig.reports().expectedDownloadLength(1000);
    std::vector<double> fractions;
    for (int i = 0; i < 3; ++i) {
        rig.reports().downloadReceived(400);
        fractions.push_back(rig.updater->manual().fraction);
    }
    EXPECT_EQ(fractions, (std::vector<double>{0.4, 0.8, 1.0}));
    EXPECT_EQ(rig.updater->manual().kind, ManualState::Case::downloading);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());

    // The settings surface shows no relaunching state; the question is still answered.
    rig.reports().readyToInstallAndRelaunch(rig.reply("relaunch"));
    rig.reports().installing(false, [] {});
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    EXPECT_EQ(rig.answers.back(), (Answer{"relaunch", install}));
}

TEST(AppUpdater, ADownloadOfUnannouncedLengthShowsNoProgressUntilUnpacking) {
    UpdaterRig rig;
    rig.findInBackground("2.4.0");
    rig.updater->installSidebarUpdate();
    rig.download({400, 400, 400}, std::nullopt);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0));
    // A length announced again starts the count over.
    rig.reports().expectedDownloadLength(100);
    rig.reports().downloadReceived(50);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0.5));
    rig.reports().unpackingProgress(0.2);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::downloading(0.2));
}

TEST(AppUpdater, ChecksTheUserStartsReportInTheSettings) {
    UpdaterRig rig;
    rig.updater->checkNow();
    EXPECT_EQ(rig.log->userChecks, 1);
    rig.reports().userInitiatedCheckStarted([] {});
    EXPECT_EQ(rig.updater->manual(), ManualState::checking());

    rig.reports().updateFound({.displayVersion = "3.0"}, true, rig.reply());
    EXPECT_EQ(rig.updater->manual(), ManualState::found("3.0"));
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    EXPECT_EQ(rig.updater->availableUpdateVersion(), "3.0");
    rig.updater->installSidebarUpdate(); // the banner offers nothing
    EXPECT_TRUE(rig.answers.empty());

    // What the settings found comes before what the banner offers.
    rig.findInBackground("2.9", "background");
    EXPECT_EQ(rig.updater->availableUpdateVersion(), "3.0");

    rig.reports().userInitiatedCheckStarted([] {});
    bool acknowledged = false;
    rig.reports().noUpdateFound("no update for this system", [&] {
        EXPECT_EQ(rig.updater->manual(), ManualState::upToDate()); // the state changes first
        acknowledged = true;
    });
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(rig.updater->availableUpdateVersion(), "2.9");
}

TEST(AppUpdater, InformationOnlyUpdatesAreDismissedAtOnce) {
    {
        UpdaterRig rig;
        rig.reports().userInitiatedCheckStarted([] {});
        rig.reports().updateFound({.displayVersion = "3.0", .informationOnly = true}, true, rig.reply());
        EXPECT_EQ(rig.answers, (std::vector<Answer>{{"reply", dismiss}}));
        EXPECT_EQ(rig.updater->manual(), ManualState::idle());
    }
    {
        // From a background check nothing published changes, and an update already waiting
        // still installs.
        UpdaterRig rig;
        rig.findInBackground("2.4.0", "waiting");
        const int changes = rig.changes;
        rig.reports().updateFound({.displayVersion = "3.0", .informationOnly = true}, false,
                                  rig.reply("info"));
        EXPECT_EQ(rig.answers, (std::vector<Answer>{{"info", dismiss}}));
        EXPECT_EQ(rig.changes, changes);
        EXPECT_EQ(rig.updater->sidebar(), SidebarState::available("2.4.0"));
        rig.updater->installSidebarUpdate();
        EXPECT_EQ(rig.answers.back(), (Answer{"waiting", install}));
    }
}

TEST(AppUpdater, AnUpdateFoundAgainReplacesTheQuestionAndTheOldOneGoesUnanswered) {
    UpdaterRig rig;
    rig.findInBackground("2.4.0", "first");
    rig.findInBackground("2.5.0", "second");
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::available("2.5.0"));
    rig.updater->installSidebarUpdate();
    EXPECT_EQ(rig.answers, (std::vector<Answer>{{"second", install}}));
}

// Clicks outside the right state, or with no question pending, leave everything as it was.
TEST(AppUpdater, InstallActionsWithoutAPendingQuestionDoNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdaterRig&)> before;
        void (AppUpdater::*action)();
    };
    const Case cases[] = {
        {"banner with nothing found", [](UpdaterRig&) {}, &AppUpdater::installSidebarUpdate},
        {"settings with nothing found", [](UpdaterRig&) {}, &AppUpdater::installManualUpdate},
        {"banner clicked twice",
         [](UpdaterRig& rig) {
             rig.findInBackground("2.4.0");
             rig.updater->installSidebarUpdate();
         },
         &AppUpdater::installSidebarUpdate},
        {"settings after the banner's install",
         [](UpdaterRig& rig) {
             rig.findInBackground("2.4.0");
             rig.updater->installSidebarUpdate();
         },
         &AppUpdater::installManualUpdate},
        {"banner still showing after a failed background check",
         [](UpdaterRig& rig) {
             rig.findInBackground("2.4.0");
             rig.reports().updaterFailed("The feed could not be read.", [] {});
         },
         &AppUpdater::installSidebarUpdate},
        {"settings after a dismissal",
         [](UpdaterRig& rig) {
             rig.reports().updateFound({.displayVersion = "3.0"}, true, rig.reply());
             rig.reports().updateFlowDismissed();
         },
         &AppUpdater::installManualUpdate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        c.before(rig);
        const auto answers = rig.answers.size();
        const SidebarState sidebar = rig.updater->sidebar();
        const ManualState manual = rig.updater->manual();
        (rig.updater.get()->*c.action)();
        EXPECT_EQ(rig.answers.size(), answers);
        EXPECT_EQ(rig.updater->sidebar(), sidebar);
        EXPECT_EQ(rig.updater->manual(), manual);
    }
}

TEST(AppUpdater, ErrorsHideTheBannersInstallAndOtherwiseShowInTheSettings) {
    {
        UpdaterRig rig;
        rig.findInBackground("2.4.0");
        rig.updater->installSidebarUpdate();
        rig.download({100}, 1000);
        bool acknowledged = false;
        rig.reports().updaterFailed("The download was damaged.", [&] {
            EXPECT_EQ(rig.updater->sidebar(), SidebarState::none()); // the state changes first
            acknowledged = true;
        });
        EXPECT_TRUE(acknowledged);
        EXPECT_EQ(rig.updater->manual(), ManualState::idle()); // untouched
        rig.reports().downloadReceived(500);                   // the flow is over: no surface takes progress
        EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    }
    {
        // Without an active surface, a background check's failure waits in the settings.
        UpdaterRig rig;
        rig.reports().updaterFailed("The feed could not be read.", [] {});
        EXPECT_EQ(rig.updater->manual(), ManualState::error("Update failed: The feed could not be read."));
        EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    }
    {
        UpdaterRig rig;
        rig.reports().updateFound({.displayVersion = "3.0"}, true, rig.reply());
        rig.updater->installManualUpdate();
        rig.reports().updaterFailed("The signature did not match.", [] {});
        EXPECT_EQ(rig.updater->manual(), ManualState::error("Update failed: The signature did not match."));
    }
}

TEST(AppUpdater, ADismissalWithdrawsProgressAndKeepsAnyResultOnShow) {
    struct Case {
        const char* name;
        std::function<void(UpdaterRig&)> before;
        SidebarState sidebar;
        ManualState manual;
    };
    const Case cases[] = {
        {"up to date", [](UpdaterRig& rig) { rig.reports().noUpdateFound("newest", [] {}); },
         SidebarState::none(), ManualState::upToDate()},
        {"an error", [](UpdaterRig& rig) { rig.reports().updaterFailed("Offline.", [] {}); },
         SidebarState::none(), ManualState::error("Update failed: Offline.")},
        {"the settings' download",
         [](UpdaterRig& rig) {
             rig.reports().updateFound({.displayVersion = "3.0"}, true, rig.reply());
             rig.updater->installManualUpdate();
             rig.download({10}, 100);
         },
         SidebarState::none(), ManualState::idle()},
        {"the banner's download",
         [](UpdaterRig& rig) {
             rig.reports().noUpdateFound("newest", [] {});
             rig.findInBackground("2.4.0");
             rig.updater->installSidebarUpdate();
         },
         SidebarState::none(), ManualState::upToDate()},
        {"an offer with no install started", [](UpdaterRig& rig) { rig.findInBackground("2.4.0"); },
         SidebarState::available("2.4.0"), ManualState::idle()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        c.before(rig);
        rig.reports().updateFlowDismissed();
        EXPECT_EQ(rig.updater->sidebar(), c.sidebar);
        EXPECT_EQ(rig.updater->manual(), c.manual);
        // Nothing is active any more: progress goes nowhere and no question is pending.
        rig.reports().unpackingProgress(0.5);
        EXPECT_EQ(rig.updater->sidebar(), c.sidebar);
        EXPECT_EQ(rig.updater->manual(), c.manual);
        const auto answers = rig.answers.size();
        rig.updater->installSidebarUpdate();
        rig.updater->installManualUpdate();
        EXPECT_EQ(rig.answers.size(), answers);
    }
}

TEST(AppUpdater, TheQuestionToInstallAndRelaunchIsAnsweredEvenWithNoSurfaceActive) {
    UpdaterRig rig;
    rig.download({500}, 1000); // a flow no surface started
    rig.reports().unpackingStarted();
    const int changes = rig.changes;
    rig.reports().readyToInstallAndRelaunch(rig.reply());
    rig.reports().installing(true, [] {});
    EXPECT_EQ(rig.answers, (std::vector<Answer>{{"reply", install}}));
    EXPECT_EQ(rig.changes, changes);
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    EXPECT_EQ(rig.updater->manual(), ManualState::idle());
}

} // namespace
} // namespace morvane
