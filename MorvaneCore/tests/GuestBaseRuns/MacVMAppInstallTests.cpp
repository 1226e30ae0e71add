// Application bundles copied into a guest as one gzip tar stream through the exec channel's
// standard input, against the real guest agent as a local process (the guest's "/Applications"
// is a folder of the test), and the base status records.

#include <gtest/gtest.h>

#include <random>

#include "../GuestVM/MacVMEngineRig.h"
#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMAppInstall.h"
#include "MorvaneCore/GuestBases/MacVMPackageInstall.h"
#include "MorvaneCore/Guests/MacVMError.h"

namespace morvane {
namespace {

using base_runs::BaseRunsRig;
namespace fs = std::filesystem;

TEST(MacVMAppInstallPlan, TheLastPathOfANameSuppliesItAndTheFirstKeepsItsPlace) {
    const MacVMAppCopyPlan plan = appCopyPlan({"/A/Editor.app", "/C/Viewer.app", "/B/Editor.app"});
    EXPECT_EQ(plan.names, (std::vector<std::string>{"Editor.app", "Viewer.app"}));
    EXPECT_EQ(appArchiverArguments(plan), (std::vector<std::string>{"-c", "-z", "-f", "-", "-C", "/B",
                                                                    "Editor.app", "-C", "/C", "Viewer.app"}));
}

TEST(MacVMAppInstallPlan, TheGuestScriptQuotesEveryName) {
    EXPECT_EQ(appUnpackScript({"Editor.app", "It's.app"}),
              "set -e\n"
              "DEST='/Applications'\n"
              "for n in 'Editor.app' 'It'\\''s.app'; do /bin/rm -rf \"$DEST/$n\"; done\n"
              "/usr/bin/tar -x -z -p -f - -C \"$DEST\"\n"
              "for n in 'Editor.app' 'It'\\''s.app'; do /usr/bin/xattr -dr com.apple.quarantine \"$DEST/$n\" "
              "2>/dev/null || true; done");
}

class MacVMAppInstallCopy : public ::testing::Test {
protected:
    // A bundle with an executable, a nested folder and `bigBytes` of incompressible data.
    fs::path makeBundle(const fs::path& folder, const std::string& name, std::size_t bigBytes,
                        const std::string& marker) {
        const fs::path bundle = folder / name;
        base_runs::baseRunsWriteFile(bundle / "Contents" / "MacOS" / "main",
                                     "#!/bin/sh\necho " + marker + "\n",
                                     fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        base_runs::baseRunsWriteFile(bundle / "Contents" / "Info.plist", "<plist>" + marker + "</plist>");
        std::string big(bigBytes, '\0');
        std::mt19937_64 random(bigBytes);
        for (char& byte : big)
            byte = static_cast<char>(random());
        base_runs::baseRunsWriteFile(bundle / "Contents" / "Resources" / "deep" / "data.bin", big);
        return bundle;
    }

    static void expectSameTree(const fs::path& expected, const fs::path& actual) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(expected)) {
            const fs::path relative = fs::relative(entry.path(), expected);
            SCOPED_TRACE(relative.string());
            ASSERT_TRUE(fs::exists(actual / relative));
            if (!entry.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(fs::status(actual / relative).permissions(), entry.status().permissions());
            EXPECT_TRUE(base_runs::baseRunsReadFile(actual / relative) ==
                        base_runs::baseRunsReadFile(entry.path()));
        }
        EXPECT_GT(files, 0u);
    }

    BaseRunsRig rig;
};

TEST_F(MacVMAppInstallCopy, BundlesArriveWholeAndReplaceTheirOldCopies) {
    MacVMMachine guest = rig.liveGuest("vm-1");
    const fs::path host = rig.folder() / "host";
    makeBundle(host / "A", "Editor.app", 1024, "from A");
    const fs::path editor = makeBundle(host / "B", "Editor.app", 12 * 1024 * 1024, "from B");
    const fs::path quoted = makeBundle(host / "A", "It's.app", 64 * 1024, "quoted");
    base_runs::baseRunsWriteFile(host / "Plain.app", "a file, not a bundle");
    fs::create_directories(host / "Folder");

    MacVMAppCopyOptions options;
    options.destination = (rig.folder() / "Applications").string();
    // An old copy with a file the new bundle lacks.
    base_runs::baseRunsWriteFile(rig.folder() / "Applications" / "Editor.app" / "stale", "old");

    const std::vector<std::string> names = rig.run(
        installApps(guest.channel, "vm-1",
                    {(host / "A" / "Editor.app").string(), quoted.string(), (host / "Plain.app").string(),
                     (host / "Folder").string(), (host / "Gone.app").string(), editor.string()},
                    options));
    EXPECT_EQ(names, (std::vector<std::string>{"Editor.app", "It's.app"}));
    expectSameTree(editor, rig.folder() / "Applications" / "Editor.app");
    expectSameTree(quoted, rig.folder() / "Applications" / "It's.app");
    EXPECT_FALSE(fs::exists(rig.folder() / "Applications" / "Editor.app" / "stale"));
    EXPECT_FALSE(fs::exists(rig.folder() / "Applications" / "Plain.app"));
}

TEST_F(MacVMAppInstallCopy, NoExistingBundleNeverStartsAnythingOrContactsTheGuest) {
    auto counting = std::make_shared<base_runs::BaseRunsCountingChannel>(
        std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"));
    base_runs::baseRunsWriteFile(rig.folder() / "Plain.app", "file");
    MacVMAppCopyOptions options;
    options.archiver = "/nonexistent/tar"; // would fail if it were started
    EXPECT_TRUE(rig.run(installApps(counting, "vm",
                                    {(rig.folder() / "Plain.app").string(), "/no/Such.app", "/tmp"}, options))
                    .empty());
    EXPECT_EQ(counting->connects(), 0);
}

std::string appInstallFailure(BaseRunsRig& rig, boost::asio::awaitable<std::vector<std::string>> work) {
    try {
        rig.run(std::move(work));
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::appInstallFailed);
        return error.what();
    }
    return "no error";
}

TEST_F(MacVMAppInstallCopy, FailuresNameTheirCause) {
    const fs::path bundle = makeBundle(rig.folder() / "host", "Editor.app", 1024, "x");
    const auto nowhere = std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere");

    MacVMAppCopyOptions noArchiver;
    noArchiver.archiver = (rig.folder() / "no-tar").string();
    EXPECT_TRUE(
        appInstallFailure(rig, installApps(nowhere, "vm", {bundle.string()}, noArchiver))
            .starts_with("Failed to copy apps into the VM: could not read the app bundles on the host: "));

    EXPECT_TRUE(
        appInstallFailure(rig, installApps(nowhere, "vm-2", {bundle.string()}))
            .starts_with("Failed to copy apps into the VM: The guest agent never became reachable: could not "
                         "open an exec channel to \"vm-2\": "));

    // The guest cannot unpack: its words are the detail.
    MacVMMachine guest = rig.liveGuest("vm-3");
    MacVMAppCopyOptions missingFolder;
    missingFolder.destination = (rig.folder() / "no" / "such").string();
    const std::string message =
        appInstallFailure(rig, installApps(guest.channel, "vm-3", {bundle.string()}, missingFolder));
    EXPECT_TRUE(message.starts_with("Failed to copy apps into the VM: into \"vm-3\": ")) << message;
    EXPECT_NE(message.find("tar"), std::string::npos) << message;
}

TEST_F(MacVMAppInstallCopy, AStreamPastItsDeadlineFailsWithoutWaitingOnTheArchiver) {
    MacVMMachine guest = rig.liveGuest("vm-4");
    // More than a pipe holds: the archiver is left blocked in its write when the stream stops.
    const fs::path editor = makeBundle(rig.folder() / "host", "Editor.app", 4 * 1024 * 1024, "x");
    MacVMAppCopyOptions options;
    options.destination = (rig.folder() / "Applications").string();
    options.streamSeconds = 0;
    base_runs::baseRunsWriteFile(rig.folder() / "Applications" / "Editor.app" / "stale", "old");
    const std::string message =
        appInstallFailure(rig, installApps(guest.channel, "vm-4", {editor.string()}, options));
    EXPECT_TRUE(message.starts_with("Failed to copy apps into the VM: into \"vm-4\": ")) << message;
    // The old copy went before the unpacking failed.
    EXPECT_FALSE(fs::exists(rig.folder() / "Applications" / "Editor.app" / "stale"));
}

TEST(MacVMAppInstallRunningGuest, AGuestTheEngineDoesNotRunIsRefusedByName) {
    engine_rig::EngineRig rig;
    for (int packages = 0; packages < 2; ++packages) {
        try {
            if (packages)
                rig.run(installPackages(rig.engine(), "ghost", {"chrome"}));
            else
                rig.run(installApps(rig.engine(), "ghost", {"/Applications/Ghost.app"}));
            ADD_FAILURE() << "no error";
        } catch (const MacVMError& error) {
            EXPECT_EQ(error.kind(), MacVMError::Kind::notRunning);
            EXPECT_STREQ(error.what(), "VM \"ghost\" isn't running.");
        }
    }
}

class MacVMAppInstallRecord : public ::testing::Test {
protected:
    MacVMAppInstallRecord() : context(rig) {
        bundle.root = rig.folder() / "base";
        fs::create_directories(bundle.root);
        MacVMBaseStatus status;
        status.installed = true;
        status.installedAppPaths = {"/A/Editor.app"};
        status.installedPackageIDs = {"chrome"};
        status.write(bundle.root);
    }
    std::string statusFile() { return base_runs::baseRunsReadFile(bundle.root / "bundle.json"); }

    BaseRunsRig rig;
    base_runs::BaseRunsContext context;
    MacVMBundle bundle;
};

TEST_F(MacVMAppInstallRecord, AddsTheListAsAnOrderedUnion) {
    recordBaseInstalledApps(context, bundle, {"/B/Viewer.app", "/A/Editor.app", "/B/Viewer.app"});
    recordBaseInstalledPackages(context, bundle, {"xcode", "chrome"});
    const MacVMBaseStatus status = MacVMBaseStatus::read(bundle.root);
    EXPECT_EQ(status.installedAppPaths, (std::vector<std::string>{"/A/Editor.app", "/B/Viewer.app"}));
    EXPECT_EQ(status.installedPackageIDs, (std::vector<std::string>{"chrome", "xcode"}));
    EXPECT_TRUE(status.installed);
}

TEST_F(MacVMAppInstallRecord, AnEmptyListOrAForceCancelWritesNothing) {
    const std::string before = statusFile();
    const auto written = fs::last_write_time(bundle.root / "bundle.json");
    recordBaseInstalledApps(context, bundle, {});
    recordBaseInstalledPackages(context, bundle, {});
    context.setCancelled(true);
    recordBaseInstalledApps(context, bundle, {"/B/Viewer.app"});
    recordBaseInstalledPackages(context, bundle, {"xcode"});
    EXPECT_EQ(statusFile(), before);
    EXPECT_EQ(fs::last_write_time(bundle.root / "bundle.json"), written);
}

} // namespace
} // namespace morvane
