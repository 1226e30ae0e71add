// The guest domain built alone over the state, with a guest manager of the test's: the sentences
// that report pushing apps and packages to running guests and adding them to the base, the one
// slot of a base build, and the answers without a guest manager.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "../DomainTestState.h"
#include "BaseWorkGuests.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::BaseGuestAnswer;

// Keeps the loop, the guest stub and the domain that `useGuests` builds together. Members are
// destroyed in reverse order of declaration, so the domain goes before the loop whose state it was
// built over, and the temporary directory goes last.
class GuestBasesAlone : public ::testing::Test {
protected:
    void SetUp() override { useGuests(true); }

    void useGuests(bool present) {
        // On a second call the old domain has to go before its loop is replaced, since it was
        // built over that loop's state. The new loop then comes before the stub, which holds a
        // reference to the loop's context.
        domain.reset();
        loop = std::make_unique<testing::DomainTestLoop>();
        guests = present ? std::make_shared<testing::BaseWorkGuests>(loop->context) : nullptr;
        AppStoreState::Arguments arguments = testing::DomainTestState::defaultArguments();
        arguments.transcriptsDir = dir.path / "sessions";
        std::filesystem::create_directories(arguments.transcriptsDir);
        // The state gets the very object the test holds, so changing the fields of `guests` later
        // changes what the domain is told. With no guests this is null.
        arguments.macVMManager = guests;
        loop->rebuild(std::move(arguments));
        domain = std::make_unique<Guests>(*loop->state);
    }

    // `count` included apps that exist on disk.
    void includeApps(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            const std::filesystem::path app = dir.path / ("Tool" + std::to_string(i) + ".app");
            std::filesystem::create_directories(app);
            paths.push_back(app.string());
        }
        MacVMSettings::setBundledAppPaths(loop->settings, paths);
    }
    void selectPackages(std::size_t count) {
        std::vector<std::string> ids;
        for (const MacVMPackage& package : MacVMPackage::catalog())
            if (package.isInstallable() && ids.size() < count) ids.push_back(package.id);
        // A failed ASSERT returns from this helper only; the calling test would go on with the
        // selection it had before.
        ASSERT_EQ(ids.size(), count) << "the catalogue has fewer installable packages";
        MacVMSettings::setSelectedPackageIDs(loop->settings, ids);
    }

    // A build started on the main loop, left running; its end lands in `buildEnd`.
    void startBuild(bool linux) {
        auto build =
            linux ? domain->buildLinuxVMBaseImage() : domain->buildMacVMBaseImage("/images/Restore.ipsw");
        // The entry is added before the build is spawned, so the completion handler has a place to
        // write to even if the build ends at once.
        buildEnds.emplace_back();
        // The handler captures the index and not a reference, because a later `startBuild` may
        // make the vector reallocate while this build is still running.
        const std::size_t index = buildEnds.size() - 1;
        boost::asio::co_spawn(loop->context, std::move(build),
                              [this, index](std::exception_ptr error) { buildEnds[index] = error; });
        // Lets the build reach the stub's wait, so that on return a test can look at the slot and
        // the start count.
        loop->settle();
    }
    std::optional<TaskHandle> slot() {
        return loop->onMainValue([&] { return domain->macVMBaseWorkTask(); });
    }

    testing::TempDir dir{"morvane-guest-bases"};
    std::unique_ptr<testing::DomainTestLoop> loop;
    std::shared_ptr<testing::BaseWorkGuests> guests;
    std::unique_ptr<Guests> domain;
    // Per started build: none while it runs, then its error (null for success).
    std::vector<std::optional<std::exception_ptr>> buildEnds;
};

// Rethrows the error to get at its text. The pointer must not be null, since rethrowing a null
// `exception_ptr` is undefined; the caller asserts that first. Anything not derived from
// `std::exception` passes through.
std::string guestBasesErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(GuestBasesAlone, PushingSaysWhatEachGuestTookAndCountsGuestsByTheRegistry) {
    struct Case {
        const char* name;
        int apps;
        std::map<std::string, BaseGuestAnswer> guests;
        std::string sentence;
    };
    using enum BaseGuestAnswer;
    // In "some failed", a is served, b throws and c takes nothing, which gives 1 of 3 with 1
    // failed. In "one guest took nothing", one guest is served but two are registered, hence "1
    // running VMs". The first case has a guest and no apps, so it pins that the empty selection is
    // what gets reported.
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
        if (c.apps == 0) MacVMSettings::setBundledAppPaths(loop->settings, {});
        // Replaces the whole map, so no guest of the previous case is carried into this one.
        guests->guests = c.guests;
        EXPECT_EQ(loop->result(domain->pushIncludedAppsToRunningMacVMs()), c.sentence) << c.name;
    }

    // Packages use their own words; the selection counts, not what each guest took.
    guests->guests = {{"a", BaseGuestAnswer::installs}, {"b", BaseGuestAnswer::installs}};
    // Apps are still included from the last case, yet the answer is that nothing is selected:
    // packages are chosen separately from apps.
    EXPECT_EQ(loop->result(domain->pushSelectedPackagesToRunningMacVMs()),
              "No common packages are selected to install.");
    selectPackages(1);
    EXPECT_EQ(loop->result(domain->pushSelectedPackagesToRunningMacVMs()),
              "Installed 1 package into 2 running VMs.");
    guests->guests = {{"a", BaseGuestAnswer::installs}, {"b", BaseGuestAnswer::notRunning}};
    EXPECT_EQ(loop->result(domain->pushSelectedPackagesToRunningMacVMs()),
              "Installed into 1 of 2 VMs; 1 failed: b: VM \"b\" isn't running.");
    // The package is still selected here, so the sentence can only come from the lack of guests.
    guests->guests.clear();
    EXPECT_EQ(loop->result(domain->pushSelectedPackagesToRunningMacVMs()),
              "No macOS VMs are running to install into.");
}

// Works through the three settings of `baseAdds`: unset, where the stub returns what it was given;
// empty, where nothing was added; and a fixed list longer than the request. The steps build on
// each other, as the selection and the stub's answers carry over from one to the next.
TEST_F(GuestBasesAlone, AddingToTheBaseSaysHowManyAndWhy) {
    EXPECT_EQ(loop->result(domain->addIncludedAppsToMacVMBase()), "No included apps are configured to add.");
    EXPECT_EQ(loop->result(domain->addSelectedPackagesToMacVMBase()),
              "No common packages are selected to add.");

    includeApps(1);
    EXPECT_EQ(loop->result(domain->addIncludedAppsToMacVMBase()),
              "Added 1 app to the base image. New VMs will include it.");
    includeApps(3);
    EXPECT_EQ(loop->result(domain->addIncludedAppsToMacVMBase()),
              "Added 3 apps to the base image. New VMs will include them.");
    // An empty list is still a set value, so the stub now reports that it added none of the three
    // apps.
    guests->baseAdds = std::vector<std::string>{};
    EXPECT_EQ(loop->result(domain->addIncludedAppsToMacVMBase()),
              "No apps were added (the selected bundles no longer exist).");
    selectPackages(1);
    EXPECT_EQ(loop->result(domain->addSelectedPackagesToMacVMBase()),
              "No packages were installed (none of the selection succeeded).");
    // Back to unset: the stub returns the one selected package, and the singular wording follows.
    guests->baseAdds.reset();
    EXPECT_EQ(loop->result(domain->addSelectedPackagesToMacVMBase()),
              "Added 1 package to the base image. New VMs will include it.");
    // The count is what the base took, whatever was asked.
    guests->baseAdds = std::vector<std::string>{"first", "second"};
    EXPECT_EQ(loop->result(domain->addSelectedPackagesToMacVMBase()),
              "Added 2 packages to the base image. New VMs will include them.");
    // `baseAdds` still holds two names, but the stub checks the failure first and throws, so the
    // sentence carries the reason and no count.
    guests->baseFailure = "a build is running";
    EXPECT_EQ(loop->result(domain->addSelectedPackagesToMacVMBase()),
              "Couldn't add packages to the base image: The base image is busy: a build is running");
}

TEST_F(GuestBasesAlone, ABuildHoldsTheOneSlotUntilItEndsAndANewerBuildKeepsItsPlace) {
    startBuild(true);
    ASSERT_EQ(guests->buildsStarted, 1);
    const std::optional<TaskHandle> first = slot();
    ASSERT_TRUE(first);
    EXPECT_FALSE(buildEnds[0]) << "the caller waits for the build";

    // A second build takes the slot without cancelling the first.
    startBuild(false);
    // The second build goes through the macOS path, and the stub notes the image before it waits,
    // so the path is readable while the build runs.
    EXPECT_EQ(guests->restoreImagePath, std::optional<std::string>("/images/Restore.ipsw"));
    const std::optional<TaskHandle> second = slot();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(first->isCancelled());

    // Both builds wait on timers of the same stub, so this one call ends them both, and normally.
    guests->finishBuilds();
    loop->settle();
    // Two layers are read here: the optional says that the build has ended, and the pointer inside
    // it is null when it ended without an error.
    ASSERT_TRUE(buildEnds[0] && buildEnds[1]);
    EXPECT_FALSE(*buildEnds[0]);
    EXPECT_FALSE(*buildEnds[1]);
    EXPECT_FALSE(slot()) << "the build that held the slot cleared it";
}

TEST_F(GuestBasesAlone, AForcedCancelOrDeleteStopsTheBuildAndItsCallerHearsOfIt) {
    startBuild(false);
    EXPECT_EQ(loop->result(domain->forceCancelMacVMBaseWork()), "Cancelled the base build.");
    // Checked before the loop is settled: the slot has to be free when the cancel returns, while
    // the build's caller may hear of its end only afterwards.
    EXPECT_FALSE(slot());
    loop->settle();
    ASSERT_TRUE(buildEnds[0]);
    // `finishBuilds` has not been called, so the stub's wait ends with an error that the build
    // throws on to its caller.
    EXPECT_TRUE(*buildEnds[0]) << "a cancelled build is no success";

    // A forced Linux delete also stops a macOS build: the slot is shared.
    startBuild(false);
    loop->run(domain->deleteLinuxVMBaseImage(true));
    loop->settle();
    ASSERT_TRUE(buildEnds[1]);
    EXPECT_TRUE(*buildEnds[1]);
    // One entry, holding the force flag as it was passed on; the forced cancel above was not
    // turned into a delete.
    EXPECT_EQ(guests->deletes, std::vector<bool>{true});

    // An unforced delete leaves a build alone.
    startBuild(true);
    loop->run(domain->deleteLinuxVMBaseImage(false));
    EXPECT_TRUE(slot());
    EXPECT_FALSE(buildEnds[2]);
    // Has to come after the cancelled builds above. The stub's flag stays set once raised, and a
    // build cancelled after that would return normally, failing the checks that expect an error.
    guests->finishBuilds();
    loop->settle();
    EXPECT_FALSE(slot());
}

TEST_F(GuestBasesAlone, WithoutAGuestManagerNothingIsBuiltAndEveryAnswerSaysSo) {
    // `SetUp` has already built a domain with a manager; this replaces it. `guests` is null from
    // here on, so the test must not reach through it.
    useGuests(false);
    const MacVMBaseStatus linux = loop->result(domain->linuxVMBaseStatus());
    EXPECT_EQ(linux.os, GuestOS::linux);
    EXPECT_FALSE(linux.installed);
    EXPECT_EQ(loop->result(domain->macVMBaseStatus()).os, GuestOS::macOS);
    EXPECT_FALSE(loop->result(domain->macVMBaseProgress()));
    EXPECT_FALSE(loop->result(domain->macVMBaseOSVersion()));

    struct Throwing {
        const char* name;
        // A function and not a ready coroutine, so each call is made inside the loop's `try` and
        // an error is caught whether it comes from making the coroutine or from running it.
        std::function<boost::asio::awaitable<void>()> call;
        std::string description;
    };
    const std::string mac = "VM runtime unavailable: the macOS VM service isn't wired in this build";
    const std::string lin = "VM runtime unavailable: the Linux VM service isn't wired in this build";
    const std::vector<Throwing> calls = {
        {"macOS build", [&] { return domain->buildMacVMBaseImage(std::nullopt); }, mac},
        {"Linux build", [&] { return domain->buildLinuxVMBaseImage(); }, lin},
        {"macOS delete", [&] { return domain->deleteMacVMBaseImage(true, true); }, mac},
        {"Linux delete", [&] { return domain->deleteLinuxVMBaseImage(false); }, lin},
        {"re-enrol", [&] { return domain->revalidateMacVMBaseMDMPolicy(); }, mac},
    };
    for (const Throwing& c : calls) {
        std::exception_ptr raised;
        try {
            loop->run(c.call());
        } catch (...) {
            raised = std::current_exception();
        }
        // Stops before the next line would rethrow a null pointer, and names the call that failed
        // to throw.
        ASSERT_TRUE(raised) << c.name;
        EXPECT_EQ(guestBasesErrorText(raised), c.description) << c.name;
    }
    EXPECT_FALSE(slot()) << "a build that could not start leaves the slot alone";

    // With an app included, an empty selection cannot be the reason for the next two answers.
    includeApps(1);
    EXPECT_EQ(loop->result(domain->pushIncludedAppsToRunningMacVMs()),
              "The macOS VM service isn't available in this build.");
    EXPECT_EQ(loop->result(domain->addIncludedAppsToMacVMBase()),
              "The macOS VM service isn't available in this build.");
    EXPECT_EQ(loop->result(domain->forceCancelMacVMBaseWork()),
              "The macOS VM service isn't wired in this build.");
}

} // namespace
} // namespace morvane
