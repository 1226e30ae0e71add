// The base install run (boot the base, wait for its agent, one bounded step, power off, record)
// with machines that are the real guest agent as a local process, and the package installer run
// through it. No real package installer runs: the installers here only print their markers.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMAppInstall.h"
#include "MorvaneCore/GuestBases/MacVMBaseInstallRuns.h"
#include "MorvaneCore/GuestBases/MacVMPackageInstall.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {
namespace {

using base_runs::BaseRunsRig;
namespace fs = std::filesystem;

TEST(MacVMBaseInstallGuards, TheBusyAndConcurrencySentences) {
    struct Busy {
        bool building;
        bool installing;
        std::size_t held;
        std::string message; // empty: idle
    };
    for (const Busy& c : std::vector<Busy>{
             {false, false, 0, ""},
             {true, false, 0, "The base image is busy: a base image build is in progress"},
             {true, true, 1, "The base image is busy: a base image build is in progress"},
             {false, true, 0, "The base image is busy: the base is already installing apps"},
             {false, false, 1, "The base image is busy: the base is already installing apps"},
         }) {
        try {
            checkBaseInstallIdle(c.building, c.installing, c.held);
            EXPECT_EQ(c.message, "");
        } catch (const MacVMError& error) {
            EXPECT_EQ(error.kind(), MacVMError::Kind::baseBusy);
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(
        baseInstallConcurrencySentence(2, MacVMBaseInstallVariant::apps()),
        "2 macOS VMs are already running (the OS limits concurrent guests). Stop one, or add the apps to the "
        "running VMs instead.");
    EXPECT_EQ(
        baseInstallConcurrencySentence(1, MacVMBaseInstallVariant::packages()),
        "1 macOS VM is already running (the OS limits concurrent guests). Stop one, or add the packages to "
        "the running VMs instead.");
}

class MacVMBaseInstallRunTest : public ::testing::Test {
protected:
    MacVMBaseInstallRunTest() : context(rig) {
        base.root = rig.folder() / "base";
        fs::create_directories(base.root);
        setAccount(true);
        hooks.checkIdle = [this] { checkBaseInstallIdle(building, installing, 0); };
        hooks.ensureBaseBundle = [this]() -> boost::asio::awaitable<MacVMBundle> { co_return base; };
        hooks.liveCount = [this] { return live; };
        hooks.claim = [this] {
            checkBaseInstallIdle(building, installing, 0);
            installing = true;
            ++claims;
        };
        hooks.release = [this] {
            installing = false;
            ++releases;
        };
        hooks.agentLimits = BaseRunsRig::fastLimits();
        // No password: the base is never asked to run sudo on the test host; it is stopped.
        hooks.shutdown.stopSeconds = 0;
    }

    void setAccount(bool provisioned) {
        MacVMBaseStatus status = MacVMBaseStatus::read(base.root);
        status.installed = true;
        status.accountProvisioned = provisioned;
        status.write(base.root);
    }

    template <class T> std::string failure(boost::asio::awaitable<T> work, MacVMError::Kind kind) {
        try {
            rig.run(std::move(work));
        } catch (const MacVMError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
            return error.what();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return "no error";
    }

    fs::path bundleAt(const std::string& name) {
        const fs::path bundle = rig.folder() / "host" / name;
        base_runs::baseRunsWriteFile(bundle / "Contents" / "Info.plist", "<plist>" + name + "</plist>");
        return bundle;
    }

    void expectReleased() {
        EXPECT_FALSE(installing);
        EXPECT_EQ(claims, releases);
        const auto shown = context.maintenance();
        if (!shown.empty()) EXPECT_FALSE(shown.back().has_value());
    }

    BaseRunsRig rig;
    base_runs::BaseRunsContext context;
    MacVMBundle base;
    MacVMBaseInstallHooks hooks;
    bool building = false;
    bool installing = false;
    std::size_t live = 0;
    int claims = 0;
    int releases = 0;
};

TEST_F(MacVMBaseInstallRunTest, AppsAreCopiedIntoTheBootedBaseAndRecorded) {
    const fs::path editor = bundleAt("Editor.app");
    MacVMAppCopyOptions options;
    options.destination = (rig.folder() / "Applications").string();
    fs::create_directories(options.destination);
    const auto names = rig.run(installAppsIntoBase(
        context, hooks, {editor.string(), (rig.folder() / "Gone.app").string()}, options));
    EXPECT_EQ(names, std::vector<std::string>{"Editor.app"});
    EXPECT_EQ(
        base_runs::baseRunsReadFile(rig.folder() / "Applications" / "Editor.app" / "Contents" / "Info.plist"),
        "<plist>Editor.app</plist>");
    // The host paths of the copied bundles are recorded, not the names.
    EXPECT_EQ(MacVMBaseStatus::read(base.root).installedAppPaths, std::vector<std::string>{editor.string()});

    const auto requests = context.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "base-app-install");
    EXPECT_EQ(requests[0].os, GuestOS::macOS);
    EXPECT_EQ(requests[0].bundle.root, base.root);
    EXPECT_TRUE(requests[0].mounts.empty());
    EXPECT_EQ(requests[0].cpus, MacVMSettings::vmCPUs(context.settings()));
    EXPECT_EQ(requests[0].macAddress.size(), 17u);
    EXPECT_EQ(context.maintenance(),
              (std::vector<std::optional<MacVMMaintenanceInfo>>{
                  MacVMMaintenanceInfo{"base-app-install", GuestOS::macOS, "Starting…", true},
                  MacVMMaintenanceInfo{"base-app-install", GuestOS::macOS, "Installing apps…", false},
                  std::nullopt}));
    EXPECT_EQ(claims, 1);
    expectReleased();
}

TEST_F(MacVMBaseInstallRunTest, TheGuardsComeInOrderBeforeAnyBoot) {
    const fs::path editor = bundleAt("Editor.app");
    const std::vector<std::string> vanished = {(rig.folder() / "Gone.app").string()};

    building = true;
    EXPECT_EQ(failure(installAppsIntoBase(context, hooks, vanished), MacVMError::Kind::baseBusy),
              "The base image is busy: a base image build is in progress");
    building = false;

    setAccount(false);
    EXPECT_EQ(
        failure(installAppsIntoBase(context, hooks, vanished), MacVMError::Kind::appInstallFailed),
        "Failed to copy apps into the VM: the base image isn't provisioned yet (it has no in-guest agent to "
        "reach). Build the base image first, then add apps to it.");
    EXPECT_EQ(
        failure(runBaseInstall(context, hooks, {&MacVMBaseInstallVariant::packages(), false, {}, {}}),
                MacVMError::Kind::appInstallFailed),
        "Failed to copy apps into the VM: the base image isn't provisioned yet (it has no in-guest agent to "
        "reach). Build the base image first, then add packages to it.");
    setAccount(true);

    // Vanished bundles: nothing to do, and the concurrency is not even looked at.
    live = 5;
    EXPECT_TRUE(rig.run(installAppsIntoBase(context, hooks, vanished)).empty());
    EXPECT_EQ(
        failure(installAppsIntoBase(context, hooks, {editor.string()}), MacVMError::Kind::appInstallFailed),
        "Failed to copy apps into the VM: 5 macOS VMs are already running (the OS limits concurrent guests). "
        "Stop one, or add the apps to the running VMs instead.");
    EXPECT_TRUE(context.requests().empty());
    EXPECT_EQ(claims, 0);
    EXPECT_EQ(releases, 0);
}

TEST_F(MacVMBaseInstallRunTest, APackageSelectionWithoutAnInstallerIsEmptyBeforeAnything) {
    building = true;
    hooks.ensureBaseBundle = []() -> boost::asio::awaitable<MacVMBundle> {
        throw MacVMError(MacVMError::Kind::baseImageMissing, "no base");
        co_return MacVMBundle{};
    };
    EXPECT_TRUE(rig.run(installPackagesIntoBase(context, hooks, {"xcode", "unknown"})).empty());
    EXPECT_TRUE(rig.run(installPackagesIntoBase(context, hooks, {})).empty());
}

TEST_F(MacVMBaseInstallRunTest, OnlyConfirmedPackagesReachTheRecord) {
    // The step as the package run has it, with an installer that confirms chrome only.
    MacVMBaseInstallRun run;
    run.variant = &MacVMBaseInstallVariant::packages();
    run.step = [](const MacVMMachine& machine) {
        return runPackageInstaller(machine.channel, "base",
                                   "echo '__MORVANE_PKG_OK__ chrome'; echo 'xcode failed' >&2; exit 0");
    };
    run.record = [this](const MacVMBundle& bundle, const std::vector<std::string>& confirmed) {
        recordBaseInstalledPackages(context, bundle, confirmed);
    };
    EXPECT_EQ(rig.run(runBaseInstall(context, hooks, run)), std::vector<std::string>{"chrome"});
    EXPECT_EQ(MacVMBaseStatus::read(base.root).installedPackageIDs, std::vector<std::string>{"chrome"});
    EXPECT_EQ(context.requests().at(0).name, "base-pkg-install");
    EXPECT_EQ(context.maintenance().at(1)->activity, "Installing packages…");
    expectReleased();
}

TEST_F(MacVMBaseInstallRunTest, FailuresStopTheBaseReleaseTheClaimAndLeaveTheStatus) {
    const fs::path editor = bundleAt("Editor.app");
    const std::string statusBefore = base_runs::baseRunsReadFile(base.root / "bundle.json");

    // The machine cannot be made: its error as it came.
    context.setFailMachine(true);
    EXPECT_EQ(
        failure(installAppsIntoBase(context, hooks, {editor.string()}), MacVMError::Kind::appInstallFailed),
        "other: no configuration for this guest");
    expectReleased();
    context.setFailMachine(false);

    // It cannot start.
    context.setGuestArgv({(rig.folder() / "no-such-program").string()});
    EXPECT_TRUE(
        failure(installAppsIntoBase(context, hooks, {editor.string()}), MacVMError::Kind::appInstallFailed)
            .starts_with("Failed to copy apps into the VM: could not boot the base image: "));
    expectReleased();

    // It boots but its agent never answers.
    context.setGuestArgv({"/bin/sh", "-c", "exec sleep 600"});
    hooks.agentWaitSeconds = 1;
    EXPECT_EQ(
        failure(installAppsIntoBase(context, hooks, {editor.string()}), MacVMError::Kind::agentUnavailable),
        "The guest agent never became reachable: the in-guest agent never answered a vsock ping during "
        "\"base-app-install\" within 1s. The agent runs as an Aqua LaunchAgent, so the usual cause is a "
        "guest "
        "that did not auto-login into the agent account.");
    expectReleased();
    hooks.agentWaitSeconds = 300;
    context.setGuestArgv({});

    // The step outlives its bound.
    hooks.stepSeconds = 1;
    MacVMBaseInstallRun slow;
    slow.variant = &MacVMBaseInstallVariant::packages();
    slow.step = [](const MacVMMachine&) -> boost::asio::awaitable<std::vector<std::string>> {
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
        co_await wait.async_wait(boost::asio::use_awaitable);
        co_return std::vector<std::string>{"late"};
    };
    EXPECT_EQ(
        failure(runBaseInstall(context, hooks, slow), MacVMError::Kind::appInstallFailed),
        "Failed to copy apps into the VM: the base image stopped responding while installing packages (timed "
        "out). It has been powered off — try again.");
    expectReleased();

    // The step's own error comes through unchanged, labelled "base".
    hooks.stepSeconds = 2000;
    MacVMBaseInstallRun failing;
    failing.variant = &MacVMBaseInstallVariant::packages();
    failing.step = [](const MacVMMachine& machine) {
        return runPackageInstaller(machine.channel, "base", "exit 2");
    };
    EXPECT_EQ(failure(runBaseInstall(context, hooks, failing), MacVMError::Kind::appInstallFailed),
              "Failed to copy apps into the VM: installing packages into \"base\": guest exit 2");
    expectReleased();

    // Every machine that was made is stopped.
    for (const auto& instance : rig.instances())
        EXPECT_FALSE(instance->processID());
    EXPECT_EQ(base_runs::baseRunsReadFile(base.root / "bundle.json"), statusBefore);
}

class MacVMPackageInstallRun : public ::testing::Test {
protected:
    BaseRunsRig rig;
};

TEST_F(MacVMPackageInstallRun, ReadsTheMarkersOfTheFirst64KiBOnly) {
    MacVMMachine guest = rig.liveGuest("vm");
    // Reads no input: its standard input is closed at once.
    EXPECT_EQ(
        rig.run(runPackageInstaller(
            guest.channel, "vm", "cat; echo '__MORVANE_PKG_OK__ xcode'; echo '__MORVANE_PKG_OK__ chrome'")),
        (std::vector<std::string>{"chrome", "xcode"}));
    // A confirmation after 64 KiB of output is not seen.
    EXPECT_TRUE(rig.run(runPackageInstaller(guest.channel, "vm",
                                            "yes 0123456789012345678901234567890 | head -n 3000; "
                                            "echo '__MORVANE_PKG_OK__ chrome'"))
                    .empty());
}

TEST_F(MacVMPackageInstallRun, FailuresNameTheLabelAndTheGuestsWords) {
    MacVMMachine guest = rig.liveGuest("vm");
    auto failed = [&](std::string installer) -> std::string {
        try {
            rig.run(runPackageInstaller(guest.channel, "vm", std::move(installer)));
        } catch (const MacVMError& error) {
            EXPECT_EQ(error.kind(), MacVMError::Kind::appInstallFailed);
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(failed("exit 1"),
              "Failed to copy apps into the VM: installing packages into \"vm\": guest exit 1");
    EXPECT_EQ(failed("echo 'no disk space' >&2; exit 3"),
              "Failed to copy apps into the VM: installing packages into \"vm\": no disk space");
    try {
        rig.run(runPackageInstaller(std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"),
                                    "vm-9", "true"));
        ADD_FAILURE() << "no error";
    } catch (const MacVMError& error) {
        EXPECT_TRUE(
            std::string(error.what())
                .starts_with("Failed to copy apps into the VM: The guest agent never became reachable: could "
                             "not open an exec channel to \"vm-9\": "))
            << error.what();
    }
}

TEST_F(MacVMPackageInstallRun, NothingInstallableNeverContactsTheGuest) {
    auto counting = std::make_shared<base_runs::BaseRunsCountingChannel>(
        std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"));
    EXPECT_TRUE(rig.run(installPackages(counting, "vm", {"xcode"})).empty());
    EXPECT_TRUE(rig.run(installPackages(counting, "vm", {})).empty());
    EXPECT_EQ(counting->connects(), 0);
}

} // namespace
} // namespace morvane
