// The host-path scripts: which mounts they recreate, the macOS line's exact text and its guards
// run for real by a shell (with a sudo that only records), the Linux script run for real in a
// private folder, and the runner against the real guest agent as a local process.

#include <gtest/gtest.h>

#include <unistd.h>

#include "../GuestVM/MacVMEngineRig.h"
#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

using base_runs::BaseRunsRig;
namespace fs = std::filesystem;

MacVMSpec::Mount hostPathsMount(std::string host, std::string name, bool recreate,
                                std::optional<std::string> guestPath = std::nullopt) {
    MacVMSpec::Mount mount;
    mount.host = std::move(host);
    mount.name = std::move(name);
    mount.recreateHostPath = recreate;
    mount.guestPath = std::move(guestPath);
    return mount;
}

TEST(MacVMHostPathsScript, TheMacOSLineMountsTheSharesOwnDeviceBehindItsGuards) {
    const auto script =
        hostPathRecreationScript(GuestOS::macOS, {hostPathsMount("/Users/dev/src/app", "app", true)});
    ASSERT_TRUE(script);
    EXPECT_EQ(
        *script,
        "if /sbin/mount | /usr/bin/grep -Fq ' on /Users/dev/src/app ('; then :; else if [ -L "
        "'/Users/dev/src/app' ]; then [ \"$(/usr/bin/readlink '/Users/dev/src/app')\" = '/Volumes/My Shared "
        "Files/app' ] || { echo 'refusing to replace unrelated symlink at /Users/dev/src/app' >&2; exit 1; "
        "}; "
        "sudo /bin/rm '/Users/dev/src/app'; elif [ -e '/Users/dev/src/app' ]; then [ -d '/Users/dev/src/app' "
        "] && [ -z \"$(/bin/ls -A '/Users/dev/src/app' 2>/dev/null)\" ] || { echo 'refusing to hide existing "
        "path at /Users/dev/src/app' >&2; exit 1; }; fi; sudo /bin/mkdir -p '/Users/dev/src/app' && sudo "
        "/sbin/mount_virtiofs 'morvane-mount-0' '/Users/dev/src/app'; fi");
}

TEST(MacVMHostPathsScript, SelectsTheMountsToRecreate) {
    struct Case {
        GuestOS os;
        MacVMSpec::Mount mount;
        bool selected;
        std::string target;
    };
    const std::vector<Case> cases = {
        {GuestOS::macOS, hostPathsMount("/Users/dev/app", "app", true), true, "/Users/dev/app"},
        {GuestOS::macOS, hostPathsMount("/Users/dev/app", "app", false), false, "/Users/dev/app"},
        // An explicit guest path is recreated even without the flag.
        {GuestOS::macOS, hostPathsMount("/Users/dev/app", "app", false, "/Users/agent/probe"), true,
         "/Users/agent/probe"},
        {GuestOS::macOS, hostPathsMount("/Volumes/My Shared Files/app", "app", true), false,
         "/Volumes/My Shared Files/app"},
        {GuestOS::macOS, hostPathsMount("/Users/dev/app", "app", true, "/Volumes/My Shared Files/app"), false,
         "/Volumes/My Shared Files/app"},
        {GuestOS::macOS, hostPathsMount("", "app", true), false, ""},
        {GuestOS::macOS, hostPathsMount("/Users/dev/app", "app", true, ""), false, ""},
        {GuestOS::linux, hostPathsMount("/home/dev/app", "app", true), true, "/home/dev/app"},
        // Linux guests ignore the guest path.
        {GuestOS::linux, hostPathsMount("/home/dev/app", "app", true, "/elsewhere"), true, "/home/dev/app"},
        {GuestOS::linux, hostPathsMount("/home/dev/app", "app", false, "/elsewhere"), false, "/home/dev/app"},
        {GuestOS::linux, hostPathsMount("/mnt/morvane/app", "app", true), false, "/mnt/morvane/app"},
        {GuestOS::linux, hostPathsMount("", "app", true), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount.host + " as " + c.mount.name);
        EXPECT_EQ(recreatesHostPath(c.os, c.mount), c.selected);
        EXPECT_EQ(hostPathTarget(c.os, c.mount), c.target);
        EXPECT_EQ(hostPathRecreationScript(c.os, {c.mount}).has_value(), c.selected);
    }
    EXPECT_FALSE(hostPathRecreationScript(GuestOS::linux, {}));
    EXPECT_FALSE(hostPathRecreationScript(GuestOS::macOS, {}));
}

TEST(MacVMHostPathsScript, QuotesASingleQuoteEverywhereAndKeepsTheMountIndex) {
    const auto script =
        hostPathRecreationScript(GuestOS::macOS, {hostPathsMount("/skip", "skip", false),
                                                  hostPathsMount("/Users/o'neil/app", "app", true)});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->find("o'neil"), std::string::npos);
    EXPECT_NE(script->find("'refusing to hide existing path at /Users/o'\\''neil/app'"), std::string::npos);
    EXPECT_NE(script->find("'refusing to replace unrelated symlink at /Users/o'\\''neil/app'"),
              std::string::npos);
    EXPECT_NE(script->find("' on /Users/o'\\''neil/app ('"), std::string::npos);
    // The device is the mount's own, by its place in the list.
    EXPECT_NE(script->find("sudo /sbin/mount_virtiofs 'morvane-mount-1' '/Users/o'\\''neil/app'; fi"),
              std::string::npos);
    EXPECT_EQ(script->find('\n'), std::string::npos);
}

struct HostPathsShellRun {
    int status = 0;
    std::string stderrText;
};

// Runs `script` with /bin/sh, the rig's fake programs first on the PATH.
HostPathsShellRun hostPathsRunShell(BaseRunsRig& rig, const std::string& script,
                                    const std::string& prefix = "") {
    const fs::path file = rig.folder() / "script.sh";
    const fs::path err = rig.folder() / "script.err";
    base_runs::baseRunsWriteFile(file, script + "\n");
    const std::string command = prefix + "env PATH='" + rig.fakeBin().string() +
                                ":/usr/sbin:/usr/bin:/sbin:/bin' /bin/sh '" + file.string() + "' 2>'" +
                                err.string() + "'";
    HostPathsShellRun run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A Linux host has no /sbin/mount to list its mounts, so the first guard finds none; the
    // shell's word on that is not the script's.
    std::istringstream lines(base_runs::baseRunsReadFile(err));
    for (std::string line; std::getline(lines, line);)
        if (line.find("/sbin/mount") == std::string::npos) run.stderrText += line + "\n";
    return run;
}

TEST(MacVMHostPathsScript, TheMacOSGuardsRefuseToHideOrReplaceAnything) {
    BaseRunsRig rig;
    // The share's automount folder as the guest would name it, and a path with a single quote.
    const fs::path root = rig.folder() / "it's here";
    fs::create_directories(root);
    const std::string shareRoot = std::string(macOSShareRoot) + "/app";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        int status;
        std::string stderrText;
        std::string sudo;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, 0, "",
         "/bin/mkdir -p P\n/sbin/mount_virtiofs morvane-mount-0 P\n"},
        {"empty-folder", [](const fs::path& p) { fs::create_directories(p); }, 0, "",
         "/bin/mkdir -p P\n/sbin/mount_virtiofs morvane-mount-0 P\n"},
        {"link-to-share", [&](const fs::path& p) { fs::create_directory_symlink(shareRoot, p); }, 0, "",
         "/bin/rm P\n/bin/mkdir -p P\n/sbin/mount_virtiofs morvane-mount-0 P\n"},
        {"link-elsewhere", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); }, 1,
         "refusing to replace unrelated symlink at P\n", ""},
        {"file", [](const fs::path& p) { base_runs::baseRunsWriteFile(p, "mine"); }, 1,
         "refusing to hide existing path at P\n", ""},
        {"full-folder", [](const fs::path& p) { base_runs::baseRunsWriteFile(p / "keep", "mine"); }, 1,
         "refusing to hide existing path at P\n", ""},
    };
    auto withPath = [](std::string text, const std::string& path) {
        for (std::size_t at = text.find('P'); at != std::string::npos; at = text.find('P', at + path.size()))
            text.replace(at, 1, path);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / c.name;
        c.prepare(target);
        fs::remove(rig.sudoLog());
        const auto script = hostPathRecreationScript(
            GuestOS::macOS, {hostPathsMount("/host/app", "app", true, target.string())});
        ASSERT_TRUE(script);
        // A later line must not run after a refusal.
        const HostPathsShellRun run = hostPathsRunShell(rig, *script + "\necho after >&2");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.stderrText, c.status == 0 ? "after\n" : withPath(c.stderrText, target.string()));
        EXPECT_EQ(rig.sudoCalls(), withPath(c.sudo, target.string()));
    }
    // A refused path keeps what it held.
    EXPECT_EQ(base_runs::baseRunsReadFile(root / "full-folder" / "keep"), "mine");
    EXPECT_EQ(fs::read_symlink(root / "link-elsewhere"), "/tmp");
}

TEST(MacVMHostPathsScript, TheLinuxScriptLinksTheShareWhereItMayNotBind) {
    BaseRunsRig rig;
    // The agent's account may not mount: a mount that always refuses.
    base_runs::baseRunsWriteFile(rig.fakeBin() / "mount", "#!/bin/sh\nexit 32\n", fs::perms::owner_all);
    const fs::path shares = rig.folder() / "mnt";
    base_runs::baseRunsWriteFile(shares / "app" / "README", "shared");
    base_runs::baseRunsWriteFile(shares / "docs" / "INDEX", "docs");
    const fs::path home = rig.folder() / "home dir's";
    const fs::path app = home / "src" / "app";
    const fs::path docs = home / "docs";
    fs::create_directories(docs); // an empty folder is replaced by the link
    const fs::path full = home / "full";
    base_runs::baseRunsWriteFile(full / "mine", "mine");
    const std::vector<MacVMSpec::Mount> mounts = {hostPathsMount(app.string(), "app", true),
                                                  hostPathsMount(docs.string(), "docs", true),
                                                  hostPathsMount(full.string(), "app", true)};
    const auto script = hostPathRecreationScript(GuestOS::linux, mounts, shares.string());
    ASSERT_TRUE(script);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const HostPathsShellRun run = hostPathsRunShell(rig, *script);
        // The folder that is not empty is left alone, and said so; the script's status is its last line's.
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.stderrText, "refusing to hide existing path at " + full.string() + "\n");
        EXPECT_EQ(base_runs::baseRunsReadFile(app / "README"), "shared");
        EXPECT_EQ(fs::read_symlink(app), shares / "app");
        EXPECT_EQ(base_runs::baseRunsReadFile(docs / "INDEX"), "docs");
        EXPECT_EQ(base_runs::baseRunsReadFile(full / "mine"), "mine");
        EXPECT_FALSE(fs::exists(full / "app"));
    }
}

TEST(MacVMHostPathsScript, TheLinuxScriptBindsTheShareWhereItMay) {
    if (::geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "binding needs root and a mount namespace of its own";
    BaseRunsRig rig;
    const fs::path shares = rig.folder() / "mnt";
    base_runs::baseRunsWriteFile(shares / "app" / "README", "shared");
    const fs::path app = rig.folder() / "home" / "app";
    const auto script = hostPathRecreationScript(GuestOS::linux, {hostPathsMount(app.string(), "app", true)},
                                                 shares.string());
    ASSERT_TRUE(script);
    // The mount lives in a namespace that ends with the shell; what the share holds is read there.
    const fs::path seen = rig.folder() / "seen";
    const HostPathsShellRun run =
        hostPathsRunShell(rig,
                          *script + "\nmountpoint -q '" + app.string() + "' && cat '" + app.string() +
                              "/README' >'" + seen.string() + "'",
                          "unshare -m --propagation private ");
    EXPECT_EQ(run.status, 0) << run.stderrText;
    EXPECT_EQ(base_runs::baseRunsReadFile(seen), "shared");
    EXPECT_TRUE(fs::is_directory(app));
    EXPECT_FALSE(fs::is_symlink(app));
    EXPECT_FALSE(fs::exists(app / "README"));
}

std::string hostPathsStartFailure(BaseRunsRig& rig, boost::asio::awaitable<void> work) {
    try {
        rig.run(std::move(work));
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::startFailed);
        return error.what();
    }
    return "no error";
}

TEST(MacVMHostPathsRun, AMacOSRefusalFailsTheBootWithTheGuestsWords) {
    BaseRunsRig rig;
    MacVMMachine guest = rig.liveGuest("clone");
    const fs::path target = rig.folder() / "workdir";
    base_runs::baseRunsWriteFile(target / "file", "mine");
    const std::string message = hostPathsStartFailure(
        rig, recreateHostPaths(guest.channel, "clone", GuestOS::macOS,
                               {hostPathsMount("/host/src", "src", false, target.string())}));
    EXPECT_TRUE(
        message.starts_with("Failed to start the VM: mounting the shared workdir at its original path "
                            "exited 1: "))
        << message;
    EXPECT_TRUE(message.ends_with("refusing to hide existing path at " + target.string())) << message;
    EXPECT_EQ(message.find("consent"), std::string::npos);
}

TEST(MacVMHostPathsRun, AMacOSMountThatSucceedsReturns) {
    BaseRunsRig rig;
    MacVMMachine guest = rig.liveGuest("clone");
    const fs::path target = rig.folder() / "workdir";
    rig.run(recreateHostPaths(guest.channel, "clone", GuestOS::macOS,
                              {hostPathsMount("/host/src", "src", false, target.string())}));
    EXPECT_EQ(rig.sudoCalls(), "/bin/mkdir -p " + target.string() +
                                   "\n/sbin/mount_virtiofs morvane-mount-0 " + target.string() + "\n");
}

TEST(MacVMHostPathsRun, NothingToRecreateNeverContactsTheGuest) {
    BaseRunsRig rig;
    auto counting = std::make_shared<base_runs::BaseRunsCountingChannel>(
        std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"));
    rig.run(
        recreateHostPaths(counting, "clone", GuestOS::macOS, {hostPathsMount("/host/src", "src", false)}));
    rig.run(recreateHostPaths(counting, "clone", GuestOS::linux, {}));
    EXPECT_EQ(counting->connects(), 0);
}

TEST(MacVMHostPathsRun, LinuxFailuresAreLoggedAndMacOSOnesThrown) {
    BaseRunsRig rig;
    const auto nowhere = std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere");
    const auto mount = hostPathsMount((rig.folder() / "src").string(), "src", true);
    {
        CapturedLog log;
        rig.run(recreateHostPaths(nowhere, "linux-clone", GuestOS::linux, {mount}));
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, LogLevel::error);
        EXPECT_NE(records.back().message.find("host-path re-creation for linux-clone failed: "),
                  std::string::npos)
            << records.back().message;
    }
    try {
        rig.run(recreateHostPaths(nowhere, "mac-clone", GuestOS::macOS, {mount}));
        ADD_FAILURE() << "no error";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
        EXPECT_NE(std::string(error.what()).find("could not open an exec channel to \"mac-clone\": "),
                  std::string::npos);
    }
}

TEST(MacVMHostPathsRun, AGuestTheEngineDoesNotRunIsAnErrorOnlyForMacOS) {
    engine_rig::EngineRig rig;
    MacVMSpec spec = engine_rig::EngineRig::spec("ghost", GuestOS::macOS);
    spec.mounts = {hostPathsMount("/host/src", "src", false, "/Users/agent/src")};
    try {
        rig.run(recreateHostPaths(rig.engine(), spec));
        ADD_FAILURE() << "no error";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::notRunning);
    }
    spec.os = GuestOS::linux;
    spec.mounts = {hostPathsMount("/host/src", "src", true)};
    CapturedLog log;
    rig.run(recreateHostPaths(rig.engine(), spec));
    ASSERT_FALSE(log.records().empty());
    EXPECT_NE(log.records().back().message.find("host-path re-creation for ghost failed: "),
              std::string::npos);
}

} // namespace
} // namespace morvane
