// The store's work on the guest base images: the sentences that report pushing apps and
// packages to running guests and adding them to the base, the one slot of a base build, and
// the answers of a store without a guest manager.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/AppStoreMacVMBaseService.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// What a guest does with what is pushed to it.
enum class BaseGuestAnswer { installs, installsNothing, notRunning };

class BaseWorkGuests final : public testing::MacVMManagerStub {
public:
    explicit BaseWorkGuests(boost::asio::io_context& context) : context_(context) {}

    boost::asio::awaitable<std::vector<MacVMEntry>> runningVMs() override {
        std::vector<MacVMEntry> entries;
        for (const auto& [name, answer] : guests)
            entries.push_back(MacVMEntry{.name = name});
        co_return entries;
    }
    boost::asio::awaitable<std::vector<std::string>> installApps(std::string name,
                                                                 std::vector<std::string> paths) override {
        co_return answer(name, paths);
    }
    boost::asio::awaitable<std::vector<std::string>> installPackages(std::string name,
                                                                     std::vector<std::string> ids) override {
        co_return answer(name, ids);
    }
    boost::asio::awaitable<std::vector<std::string>>
    installAppsIntoBase(std::vector<std::string> paths) override {
        if (baseFailure) throw MacVMError(MacVMError::Kind::baseBusy, *baseFailure);
        co_return baseAdds ? *baseAdds : paths;
    }
    boost::asio::awaitable<std::vector<std::string>>
    installPackagesIntoBase(std::vector<std::string> ids) override {
        if (baseFailure) throw MacVMError(MacVMError::Kind::baseBusy, *baseFailure);
        co_return baseAdds ? *baseAdds : ids;
    }
    // A build runs until it is cancelled or `finishBuilds` ends it.
    boost::asio::awaitable<void> buildLinuxBaseImage() override {
        ++buildsStarted;
        boost::asio::steady_timer wait(context_, std::chrono::hours(1));
        timers.push_back(&wait);
        boost::system::error_code ended;
        co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ended));
        std::erase(timers, &wait);
        if (ended && !finishing) throw boost::system::system_error(ended);
    }
    boost::asio::awaitable<void> buildBaseImage(std::optional<std::string> path) override {
        restoreImagePath = path;
        co_await buildLinuxBaseImage();
    }
    boost::asio::awaitable<void> deleteLinuxBaseImage(bool force) override {
        deletes.push_back(force);
        co_return;
    }
    boost::asio::awaitable<std::string> forceCancelBaseWork() override {
        co_return "Cancelled the base build.";
    }

    void finishBuilds() {
        finishing = true;
        for (boost::asio::steady_timer* timer : std::vector(timers))
            timer->cancel();
    }

    std::map<std::string, BaseGuestAnswer> guests;
    std::optional<std::string> baseFailure;
    std::optional<std::vector<std::string>> baseAdds;
    std::optional<std::string> restoreImagePath;
    std::vector<bool> deletes;
    int buildsStarted = 0;

private:
    std::vector<std::string> answer(const std::string& name, const std::vector<std::string>& items) const {
        switch (guests.at(name)) {
        case BaseGuestAnswer::installs:
            return items;
        case BaseGuestAnswer::installsNothing:
            return {};
        case BaseGuestAnswer::notRunning:
            throw MacVMError(MacVMError::Kind::notRunning, name);
        }
        return {};
    }

    boost::asio::io_context& context_;
    std::vector<boost::asio::steady_timer*> timers;
    bool finishing = false;
};

class AppStoreGuestBasesTest : public ::testing::Test {
protected:
    void SetUp() override { useGuests(true); }

    void useGuests(bool present) {
        harness = std::make_unique<testing::AppStoreHarness>();
        guests = present ? std::make_shared<BaseWorkGuests>(harness->context) : nullptr;
        harness->rebuild(testing::rigArguments(nullptr, nullptr, dir.path / "sessions", nullptr, guests,
                                               [] { return Date::fromReferenceSeconds(1000); }));
    }
    AppStore& store() { return *harness->store; }

    // `count` included apps that exist on disk.
    void includeApps(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            const std::filesystem::path app = dir.path / ("Tool" + std::to_string(i) + ".app");
            std::filesystem::create_directories(app);
            paths.push_back(app.string());
        }
        MacVMSettings::setBundledAppPaths(harness->settings, paths);
    }
    void selectPackages(std::size_t count) {
        std::vector<std::string> ids;
        for (const MacVMPackage& package : MacVMPackage::catalog())
            if (package.isInstallable() && ids.size() < count) ids.push_back(package.id);
        ASSERT_EQ(ids.size(), count) << "the catalogue has fewer installable packages";
        MacVMSettings::setSelectedPackageIDs(harness->settings, ids);
    }

    // A build started on the main loop, left running; its end lands in `buildEnd`.
    void startBuild(bool linux) {
        auto build = linux ? store().guests().buildLinuxVMBaseImage()
                           : store().guests().buildMacVMBaseImage("/images/Restore.ipsw");
        buildEnds.emplace_back();
        const std::size_t index = buildEnds.size() - 1;
        boost::asio::co_spawn(harness->context, std::move(build),
                              [this, index](std::exception_ptr error) { buildEnds[index] = error; });
        harness->settle();
    }
    std::optional<TaskHandle> slot() {
        return harness->onMainValue([&] { return store().macVMBaseWorkTask(); });
    }

    testing::TempDir dir{"morvane-guest-bases"};
    std::unique_ptr<testing::AppStoreHarness> harness;
    std::shared_ptr<BaseWorkGuests> guests;
    // Per started build: none while it runs, then its error (null for success).
    std::vector<std::optional<std::exception_ptr>> buildEnds;
};

std::string guestBasesErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(AppStoreGuestBasesTest, PushingSaysWhatEachGuestTookAndCountsGuestsByTheRegistry) {
    struct Case {
        const char* name;
        int apps;
        std::map<std::string, BaseGuestAnswer> guests;
        std::string sentence;
    };
    using enum BaseGuestAnswer;
    const std::vector<Case> cases = {
        {"nothing included", 0, {{"a", installs}}, "No included apps are configured to copy."},
        {"no guests", 1, {}, "No macOS VMs are running to copy into."},
        {"one into one", 1, {{"a", installs}}, "Copied 1 app into 1 running VM."},
        // A guest that installs nothing is neither served nor failed; the VM word counts the registry.
        {"one guest took nothing",
         2,
         {{"a", installs}, {"b", installsNothing}},
         "Copied 2 apps into 1 running VMs."},
        {"some failed",
         1,
         {{"a", installs}, {"b", notRunning}, {"c", installsNothing}},
         "Copied into 1 of 3 VMs; 1 failed: b: VM \"b\" isn't running."},
        {"all failed",
         1,
         {{"a", notRunning}, {"b", notRunning}},
         "Couldn't copy into any running VMs: a: VM \"a\" isn't running.; b: VM \"b\" isn't running."},
        {"the only one failed",
         1,
         {{"a", notRunning}},
         "Couldn't copy into any running VM: a: VM \"a\" isn't running."},
    };
    for (const Case& c : cases) {
        includeApps(c.apps);
        if (c.apps == 0) MacVMSettings::setBundledAppPaths(harness->settings, {});
        guests->guests = c.guests;
        EXPECT_EQ(harness->result(store().guests().pushIncludedAppsToRunningMacVMs()), c.sentence) << c.name;
    }

    // Packages use their own words; the selection counts, not what each guest took.
    guests->guests = {{"a", BaseGuestAnswer::installs}, {"b", BaseGuestAnswer::installs}};
    EXPECT_EQ(harness->result(store().guests().pushSelectedPackagesToRunningMacVMs()),
              "No common packages are selected to install.");
    selectPackages(1);
    EXPECT_EQ(harness->result(store().guests().pushSelectedPackagesToRunningMacVMs()),
              "Installed 1 package into 2 running VMs.");
    guests->guests = {{"a", BaseGuestAnswer::installs}, {"b", BaseGuestAnswer::notRunning}};
    EXPECT_EQ(harness->result(store().guests().pushSelectedPackagesToRunningMacVMs()),
              "Installed into 1 of 2 VMs; 1 failed: b: VM \"b\" isn't running.");
    guests->guests.clear();
    EXPECT_EQ(harness->result(store().guests().pushSelectedPackagesToRunningMacVMs()),
              "No macOS VMs are running to install into.");
}

TEST_F(AppStoreGuestBasesTest, AddingToTheBaseSaysHowManyAndWhy) {
    EXPECT_EQ(harness->result(store().guests().addIncludedAppsToMacVMBase()),
              "No included apps are configured to add.");
    EXPECT_EQ(harness->result(store().guests().addSelectedPackagesToMacVMBase()),
              "No common packages are selected to add.");

    includeApps(1);
    EXPECT_EQ(harness->result(store().guests().addIncludedAppsToMacVMBase()),
              "Added 1 app to the base image. New VMs will include it.");
    includeApps(3);
    EXPECT_EQ(harness->result(store().guests().addIncludedAppsToMacVMBase()),
              "Added 3 apps to the base image. New VMs will include them.");
    guests->baseAdds = std::vector<std::string>{};
    EXPECT_EQ(harness->result(store().guests().addIncludedAppsToMacVMBase()),
              "No apps were added (the selected bundles no longer exist).");
    selectPackages(1);
    EXPECT_EQ(harness->result(store().guests().addSelectedPackagesToMacVMBase()),
              "No packages were installed (none of the selection succeeded).");
    guests->baseAdds.reset();
    EXPECT_EQ(harness->result(store().guests().addSelectedPackagesToMacVMBase()),
              "Added 1 package to the base image. New VMs will include it.");
    // The count is what the base took, whatever was asked.
    guests->baseAdds = std::vector<std::string>{"first", "second"};
    EXPECT_EQ(harness->result(store().guests().addSelectedPackagesToMacVMBase()),
              "Added 2 packages to the base image. New VMs will include them.");
    guests->baseFailure = "a build is running";
    EXPECT_EQ(harness->result(store().guests().addSelectedPackagesToMacVMBase()),
              "Couldn't add packages to the base image: The base image is busy: a build is running");
}

TEST_F(AppStoreGuestBasesTest, ABuildHoldsTheOneSlotUntilItEndsAndANewerBuildKeepsItsPlace) {
    startBuild(true);
    ASSERT_EQ(guests->buildsStarted, 1);
    const std::optional<TaskHandle> first = slot();
    ASSERT_TRUE(first);
    EXPECT_FALSE(buildEnds[0]) << "the caller waits for the build";

    // A second build takes the slot without cancelling the first.
    startBuild(false);
    EXPECT_EQ(guests->restoreImagePath, std::optional<std::string>("/images/Restore.ipsw"));
    const std::optional<TaskHandle> second = slot();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(first->isCancelled());

    guests->finishBuilds();
    harness->settle();
    ASSERT_TRUE(buildEnds[0] && buildEnds[1]);
    EXPECT_FALSE(*buildEnds[0]);
    EXPECT_FALSE(*buildEnds[1]);
    EXPECT_FALSE(slot()) << "the build that held the slot cleared it";
}

TEST_F(AppStoreGuestBasesTest, AForcedCancelOrDeleteStopsTheBuildAndItsCallerHearsOfIt) {
    startBuild(false);
    EXPECT_EQ(harness->result(store().guests().forceCancelMacVMBaseWork()), "Cancelled the base build.");
    EXPECT_FALSE(slot());
    harness->settle();
    ASSERT_TRUE(buildEnds[0]);
    EXPECT_TRUE(*buildEnds[0]) << "a cancelled build is no success";

    // A forced Linux delete also stops a macOS build: the slot is shared.
    startBuild(false);
    harness->run(store().guests().deleteLinuxVMBaseImage(true));
    harness->settle();
    ASSERT_TRUE(buildEnds[1]);
    EXPECT_TRUE(*buildEnds[1]);
    EXPECT_EQ(guests->deletes, std::vector<bool>{true});

    // An unforced delete leaves a build alone.
    startBuild(true);
    harness->run(store().guests().deleteLinuxVMBaseImage(false));
    EXPECT_TRUE(slot());
    EXPECT_FALSE(buildEnds[2]);
    guests->finishBuilds();
    harness->settle();
    EXPECT_FALSE(slot());
}

TEST_F(AppStoreGuestBasesTest, WithoutAGuestManagerNothingIsBuiltAndEveryAnswerSaysSo) {
    useGuests(false);
    const MacVMBaseStatus linux = harness->result(store().guests().linuxVMBaseStatus());
    EXPECT_EQ(linux.os, GuestOS::linux);
    EXPECT_FALSE(linux.installed);
    EXPECT_EQ(harness->result(store().guests().macVMBaseStatus()).os, GuestOS::macOS);
    EXPECT_FALSE(harness->result(store().guests().macVMBaseProgress()));
    EXPECT_FALSE(harness->result(store().guests().macVMBaseOSVersion()));

    struct Throwing {
        const char* name;
        std::function<boost::asio::awaitable<void>()> call;
        std::string description;
    };
    const std::string mac = "VM runtime unavailable: the macOS VM service isn't wired in this build";
    const std::string lin = "VM runtime unavailable: the Linux VM service isn't wired in this build";
    const std::vector<Throwing> calls = {
        {"macOS build", [&] { return store().guests().buildMacVMBaseImage(std::nullopt); }, mac},
        {"Linux build", [&] { return store().guests().buildLinuxVMBaseImage(); }, lin},
        {"macOS delete", [&] { return store().guests().deleteMacVMBaseImage(true, true); }, mac},
        {"Linux delete", [&] { return store().guests().deleteLinuxVMBaseImage(false); }, lin},
        {"re-enrol", [&] { return store().guests().revalidateMacVMBaseMDMPolicy(); }, mac},
    };
    for (const Throwing& c : calls) {
        std::exception_ptr raised;
        try {
            harness->run(c.call());
        } catch (...) {
            raised = std::current_exception();
        }
        ASSERT_TRUE(raised) << c.name;
        EXPECT_EQ(guestBasesErrorText(raised), c.description) << c.name;
    }
    EXPECT_FALSE(slot()) << "a build that could not start leaves the slot alone";

    includeApps(1);
    EXPECT_EQ(harness->result(store().guests().pushIncludedAppsToRunningMacVMs()),
              "The macOS VM service isn't available in this build.");
    EXPECT_EQ(harness->result(store().guests().addIncludedAppsToMacVMBase()),
              "The macOS VM service isn't available in this build.");
    EXPECT_EQ(harness->result(store().guests().forceCancelMacVMBaseWork()),
              "The macOS VM service isn't wired in this build.");
}

// The settings window's service answers what the store answers.
TEST_F(AppStoreGuestBasesTest, TheSettingsServiceIsTheStore) {
    AppStoreMacVMBaseService service(harness->store);
    guests->guests = {{"morvane-lin-aaaa-canary", BaseGuestAnswer::installs}};
    const std::vector<MacVMEntry> running = harness->result(service.runningMacVMs());
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, "morvane-lin-aaaa-canary");
    includeApps(1);
    EXPECT_EQ(harness->result(service.pushIncludedAppsToRunningMacVMs()), "Copied 1 app into 1 running VM.");
}

} // namespace
} // namespace morvane
