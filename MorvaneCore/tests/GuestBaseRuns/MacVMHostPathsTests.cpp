// The host-path scripts: which mounts they recreate, the macOS line's exact text and its guards
// run for real by a shell (with a sudo that only records), the Linux script's text and its runs
// against a recording helper, the Linux guest's helper itself run on the host, and the runner
// against the real guest agent as a local process.

#include <gtest/gtest.h>

#include <unistd.h>

#include "../GuestVM/MacVMEngineRig.h"
#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMHostPaths.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

using base_runs::BaseRunsRig;
namespace fs = std::filesystem;

// Leaving out the guest path and passing an empty one are different cases: without it the target
// is the host path, while an empty string on macOS is an explicit empty target, which is not
// mounted.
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
    // The first guard makes a second run harmless: a path that is already mounted is left alone.
    // Its pattern includes " on " before and " (" after the path, so a mount at
    // /Users/dev/src/app2 is not taken for app. The link test has to come before the -e test,
    // because -e follows links and would call a dangling one missing. Only an empty folder or a
    // link to this very share gets past the guards.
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

// The table fixes two rules. The target is the guest path on macOS when one is given, otherwise
// the host path. A mount is selected when it has the flag, or on macOS an explicit guest path,
// unless the target is empty or already lies in the guest's share root, where the share shows up
// anyway.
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
        // The target is checked for mounts that are not selected too, so it must not depend on the
        // selection.
        EXPECT_EQ(hostPathTarget(c.os, c.mount), c.target);
        // A list whose only mount is not selected gives no script at all rather than an empty one,
        // which lets a caller skip the guest.
        EXPECT_EQ(hostPathRecreationScript(c.os, {c.mount}).has_value(), c.selected);
    }
    EXPECT_FALSE(hostPathRecreationScript(GuestOS::linux, {}));
    EXPECT_FALSE(hostPathRecreationScript(GuestOS::macOS, {}));
}

// The skipped mount still counts: the second one gets morvane-mount-1, not 0. Numbering only the
// selected mounts would put another share's files at this path.
TEST(MacVMHostPathsScript, QuotesASingleQuoteEverywhereAndKeepsTheMountIndex) {
    const auto script =
        hostPathRecreationScript(GuestOS::macOS, {hostPathsMount("/skip", "skip", false),
                                                  hostPathsMount("/Users/o'neil/app", "app", true)});
    ASSERT_TRUE(script);
    // Each quote in the path has to be written as '\'' and so the plain spelling may not be left
    // anywhere, the grep pattern and the error messages included.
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

// The status is the shell's exit code, or -1 when it did not exit by itself. The text is what the
// script wrote to stderr, less the lines dropped below.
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
    // The prefix stands before env, so an assignment such as "failed=1 " lands in the script's
    // environment. The fake folder comes first on the PATH and catches a bare sudo or mount, but
    // not a program called by its full path. The paths are put in plain single quotes, so the
    // rig's folder may not have a quote in its name.
    const std::string command = prefix + "env PATH='" + rig.fakeBin().string() +
                                ":/usr/sbin:/usr/bin:/sbin:/bin' /bin/sh '" + file.string() + "' 2>'" +
                                err.string() + "'";
    HostPathsShellRun run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A Linux host has no /sbin/mount to list its mounts, so the first guard finds none; the
    // shell's word on that is not the script's.
    std::istringstream lines(base_runs::baseRunsReadFile(err));
    // Each line that is kept gets its line break back, so the expected texts end in one.
    for (std::string line; std::getline(lines, line);)
        if (line.find("/sbin/mount") == std::string::npos) run.stderrText += line + "\n";
    return run;
}

// Each case puts something different at the target, runs the real script and compares the exit
// code, the message and the commands given to sudo. As sudo only records, a passing case makes no
// folder and no mount.
TEST(MacVMHostPathsScript, TheMacOSGuardsRefuseToHideOrReplaceAnything) {
    BaseRunsRig rig;
    // The share's automount folder as the guest would name it, and a path with a single quote.
    const fs::path root = rig.folder() / "it's here";
    fs::create_directories(root);
    // The guard compares the link's text with this path, so the folder need not exist on the host;
    // the link may well dangle.
    const std::string shareRoot = std::string(macOSShareRoot) + "/app";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        int status;
        std::string stderrText;
        std::string sudo;
    };
    // P stands for the case's target, which is known only in the loop. In the link-to-share case
    // the link has to be removed before mkdir, or mkdir -p would meet the link instead of making a
    // folder. The refusals expect no sudo call, since the guards come before the first change.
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
        // The search goes on behind the inserted path, so a capital P inside the path itself is
        // not replaced again, which could go on without end.
        for (std::size_t at = text.find('P'); at != std::string::npos; at = text.find('P', at + path.size()))
            text.replace(at, 1, path);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / c.name;
        c.prepare(target);
        // The log is emptied for each case, so calls of an earlier one cannot make a later one
        // pass or fail.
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
    // The link is read and not followed, which shows that the link itself is still there with its
    // old text.
    EXPECT_EQ(fs::read_symlink(root / "link-elsewhere"), "/tmp");
}

// Every target gets two steps. The 9p mount below the share root may fail quietly, as its output
// is dropped and "|| true" follows. The bind through the helper counts: sudo -n fails instead of
// asking for a password, and a failure is noted in a variable so that the later mounts are still
// tried. The last line turns that variable into the exit status, and the first one clears any
// value from the environment.
TEST(MacVMHostPathsScript, TheLinuxScriptAsksTheGuestsHelperForEachTargetWithQuotedValues) {
    const auto script =
        hostPathRecreationScript(GuestOS::linux, {hostPathsMount("/home/o'neil/app", "app", true),
                                                  hostPathsMount("/srv/docs", "docs", true)});
    ASSERT_TRUE(script);
    EXPECT_EQ(
        *script,
        "failed=\n"
        "mkdir -p '/mnt/morvane'\n"
        "mountpoint -q '/mnt/morvane/app' 2>/dev/null || { mkdir -p '/mnt/morvane/app' && mount -t 9p "
        "-o trans=virtio,version=9p2000.L,msize=262144,cache=none 'morvane-app' '/mnt/morvane/app'; } "
        "2>/dev/null || true\n"
        "mountpoint -q '/home/o'\\''neil/app' 2>/dev/null || sudo -n /opt/morvane/bind-share 'app' "
        "'/home/o'\\''neil/app' || failed=1\n"
        "mountpoint -q '/mnt/morvane/docs' 2>/dev/null || { mkdir -p '/mnt/morvane/docs' && mount -t 9p "
        "-o trans=virtio,version=9p2000.L,msize=262144,cache=none 'morvane-docs' '/mnt/morvane/docs'; } "
        "2>/dev/null || true\n"
        "mountpoint -q '/srv/docs' 2>/dev/null || sudo -n /opt/morvane/bind-share 'docs' '/srv/docs' "
        "|| failed=1\n"
        "[ -z \"$failed\" ]");
}

TEST(MacVMHostPathsScript, TheLinuxScriptTriesEveryMountAndFailsWhenTheHelperRefusedOne) {
    BaseRunsRig rig;
    // The agent's account may not mount; the helper refuses the "full" share the way the guest's
    // does, and records every call.
    base_runs::baseRunsWriteFile(rig.fakeBin() / "mount", "#!/bin/sh\nexit 32\n", fs::perms::owner_all);
    // This takes the place of the rig's own sudo. Its arguments are -n, the helper's path, the
    // share name and the target, so $3 is the name to refuse and $4 the path to report. The call
    // is written down before the refusal, which is how the test sees that both mounts were tried.
    base_runs::baseRunsWriteFile(
        rig.fakeBin() / "sudo",
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + rig.sudoLog().string() +
            "'\n[ \"$3\" = full ] || exit 0\n"
            "echo \"bind-share: refusing to hide existing path at $4\" >&2\nexit 1\n",
        fs::perms::owner_all);
    // The share root is moved into the rig's folder, so the script's mkdir does not touch
    // /mnt/morvane on the host.
    const fs::path shares = rig.folder() / "mnt";
    const std::string full = (rig.folder() / "full").string();
    // The space and the quote in this path have to survive the script's quoting to arrive
    // unchanged in the log.
    const std::string app = (rig.folder() / "home dir's" / "app").string();
    struct Case {
        std::string what;
        std::vector<MacVMSpec::Mount> mounts;
        bool succeeds;
        std::string sudo;
        std::string stderrText;
    };
    // /proc is a mount point on a Linux host, so the already-bound case stops at mountpoint and
    // calls no helper. The two refusal cases differ in order alone: with the refusal first, a
    // later success must not clear the failure; with it last, the earlier success must not hide
    // it.
    const std::vector<Case> cases = {
        {"one share",
         {hostPathsMount(app, "app", true)},
         true,
         "-n /opt/morvane/bind-share app " + app + "\n",
         ""},
        // A target that is a mount point already (bound by an earlier boot's script) is left as it is.
        {"already bound", {hostPathsMount("/proc", "app", true)}, true, "", ""},
        {"a refusal first",
         {hostPathsMount(full, "full", true), hostPathsMount(app, "app", true)},
         false,
         "-n /opt/morvane/bind-share full " + full + "\n-n /opt/morvane/bind-share app " + app + "\n",
         "bind-share: refusing to hide existing path at " + full + "\n"},
        {"a refusal last",
         {hostPathsMount(app, "app", true), hostPathsMount(full, "full", true)},
         false,
         "-n /opt/morvane/bind-share app " + app + "\n-n /opt/morvane/bind-share full " + full + "\n",
         "bind-share: refusing to hide existing path at " + full + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(rig.sudoLog());
        const auto script = hostPathRecreationScript(GuestOS::linux, c.mounts, shares.string());
        ASSERT_TRUE(script);
        // A value of the script's own variable left in the guest's environment changes nothing.
        const HostPathsShellRun run = hostPathsRunShell(rig, *script, "failed=1 ");
        // Only success or failure is compared, because callers of the script need no particular
        // code.
        EXPECT_EQ(run.status == 0, c.succeeds);
        EXPECT_EQ(rig.sudoCalls(), c.sudo);
        EXPECT_EQ(run.stderrText, c.stderrText);
    }
}

// As with the shell run, a status of -1 means the helper did not exit by itself. Stdout is kept
// apart because it holds the bind that would have been made.
struct BindShareRun {
    int status = 0;
    std::string stdoutText;
    std::string stderrText;
};

// The guest's helper run on the host outside sudo: its share root is `root`, and it prints the
// bind it would make instead of making it.
BindShareRun bindShareRun(const fs::path& folder, const std::string& root,
                          const std::vector<std::string>& args) {
    // The variable applies to this one command. Every value is quoted, since the cases pass
    // spaces' worst company on purpose: a line break, an empty name and a name that starts with a
    // dash must each reach the helper as one argument.
    std::string command =
        "MORVANE_SHARE_ROOT=" + MacVMHostEngine::shellQuoted(root) + " " +
        MacVMHostEngine::shellQuoted((testing::sourceTree() / "guest/linux-vm/bind-share").string());
    for (const std::string& arg : args)
        command += " " + MacVMHostEngine::shellQuoted(arg);
    const fs::path out = folder / "helper.out";
    const fs::path err = folder / "helper.err";
    command += " >" + MacVMHostEngine::shellQuoted(out.string()) + " 2>" +
               MacVMHostEngine::shellQuoted(err.string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, base_runs::baseRunsReadFile(out),
            base_runs::baseRunsReadFile(err)};
}

// The guest's user may run the helper as root with any arguments, so each refusal is one a
// careless or hostile caller would otherwise turn into a bind over something that matters.
TEST(MacVMHostPathsHelper, RefusesEveryNameAndTargetItMustNotBind) {
    BaseRunsRig rig;
    const fs::path places = rig.folder() / "places";
    fs::create_directories(places / "empty");
    base_runs::baseRunsWriteFile(places / "full" / "keep", "mine");
    base_runs::baseRunsWriteFile(places / "file", "mine");
    // The link leads out of the test's folder, so a path through it looks harmless but would end
    // up in /etc.
    fs::create_directory_symlink("/etc", places / "link");
    fs::create_directories(places / "open");
    // The mode is set in a step of its own because the process's umask would take bits away from a
    // newly made folder.
    fs::permissions(places / "open", fs::perms::all);
    fs::create_directories(places / "sticky");
    fs::permissions(places / "sticky", fs::perms::all | fs::perms::sticky_bit);
    // The app folder exists here but nothing is mounted on it, which separates "not mounted" from
    // "no share folder".
    const fs::path unmounted = rig.folder() / "shares";
    fs::create_directories(unmounted / "app");
    const std::string p = places.string();
    // Outside the guest, "proc" under "/" is a share folder that is mounted.
    struct Case {
        std::string root;
        std::string name;
        std::string target;
        std::string refusal; // empty: the bind is made
    };
    // The order matters a little: the first case makes the folder "new", so the later spellings
    // "/new/" and "//new" are refused for their form and not because something is missing. Paths
    // under /etc, /usr and /opt are refused by where they lie, even when nothing exists there yet.
    // An open folder on the way is reported as "through", an open target without that word.
    std::vector<Case> cases = {
        {"/", "proc", p + "/new/deep", ""},
        {"/", "proc", p + "/empty", ""},
        {"/", "a/b", p + "/x", "not a share name: a/b"},
        {"/", "..", p + "/x", "not a share name: .."},
        {"/", "-n", p + "/x", "not a share name: -n"},
        {"/", "", p + "/x", "not a share name: "},
        {unmounted.string(), "missing", p + "/x", "no share folder " + unmounted.string() + "/missing"},
        {unmounted.string(), "app", p + "/x", "the share app is not mounted"},
        {"/", "proc", "relative/x", "not an absolute path: relative/x"},
        {"/", "proc", p + "/a/../b", "the path has . or .. parts: " + p + "/a/../b"},
        {"/", "proc", p + "/a/./b", "the path has . or .. parts: " + p + "/a/./b"},
        {"/", "proc", p + "/..", "the path has . or .. parts: " + p + "/.."},
        {"/", "proc", p + "/a\nb", "the path holds a line break"},
        {"/", "proc", p + "/new/",
         "the path is not in its plain form or goes through a link: " + p + "/new/"},
        {"/", "proc", p + "//new",
         "the path is not in its plain form or goes through a link: " + p + "//new"},
        {"/", "proc", p + "/link/x",
         "the path is not in its plain form or goes through a link: " + p + "/link/x"},
        {"/", "proc", "/", "refusing to hide a system path: /"},
        {"/", "proc", "/etc/morvane", "refusing to hide a system path: /etc/morvane"},
        {"/", "proc", "/usr/local/src", "refusing to hide a system path: /usr/local/src"},
        {"/", "proc", "/opt/morvane", "refusing to hide a system path: /opt/morvane"},
        {"/", "proc", "/proc", "refusing to hide a system path: /proc"},
        {unmounted.string(), "app", unmounted.string() + "/app", "the share app is not mounted"},
        {"/", "proc", p + "/full", "refusing to hide existing path at " + p + "/full"},
        {"/", "proc", p + "/file", "refusing to hide existing path at " + p + "/file"},
        {"/", "proc", p + "/file/x", "refusing to hide existing path at " + p + "/file/x"},
        {"/", "proc", p + "/open/x", "refusing a path through " + p + "/open, which others may change"},
        {"/", "proc", p + "/open", "refusing " + p + "/open, which others may change"},
        // The sticky bit keeps others' files from being removed, not from being hidden.
        {"/", "proc", p + "/sticky", "refusing " + p + "/sticky, which others may change"},
    };
    // Giving a folder to another user takes root, so this case joins the list only then.
    if (::geteuid() == 0) {
        // A folder of another user on the way: they could swap what lies below it for a link.
        fs::create_directories(places / "theirs");
        ASSERT_EQ(::chown((places / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({"/", "proc", p + "/theirs/x",
                         "refusing a path through " + p + "/theirs, which others may change"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " at " + c.target);
        const BindShareRun run = bindShareRun(rig.folder(), c.root, {c.name, c.target});
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.stderrText;
            // The source is the root, a slash and the name, so a root of "/" gives "//proc", which
            // is the same folder as /proc. The "--" keeps mount from reading a path as an option.
            EXPECT_EQ(run.stdoutText, "mount --bind -- //proc " + c.target + "\n");
            // The helper makes missing folders itself, deep ones included, before it prints the
            // bind.
            EXPECT_TRUE(fs::is_directory(c.target));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.stderrText, "bind-share: " + c.refusal + "\n");
            // Empty stdout means that the refusal came before the bind and not after it.
            EXPECT_EQ(run.stdoutText, "");
        }
    }
    // A refusal makes nothing and keeps what was there.
    EXPECT_EQ(base_runs::baseRunsReadFile(places / "full" / "keep"), "mine");
    EXPECT_FALSE(fs::exists(places / "open" / "x"));
    // Three of the refused paths begin with this folder, so its absence shows that the path was
    // judged before any part of it was made.
    EXPECT_FALSE(fs::exists(places / "a"));
    EXPECT_FALSE(fs::exists("/etc/morvane"));
    // A missing target is answered with the usage line rather than taken as an empty path.
    EXPECT_EQ(bindShareRun(rig.folder(), "/", {"proc"}).stderrText,
              "bind-share: usage: bind-share NAME TARGET\n");
}

// Runs work that should fail and hands back the error's text. When nothing is thrown the caller
// gets "no error", which then fails its check of the message; an exception of another type is not
// caught here.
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
    // The mount has no flag and is selected by its guest path alone.
    const std::string message = hostPathsStartFailure(
        rig, recreateHostPaths(guest.channel, "clone", GuestOS::macOS,
                               {hostPathsMount("/host/src", "src", false, target.string())}));
    // The start and the end are checked apart, because the shell may have said something else on
    // stderr in between, such as that the host has no /sbin/mount. The end also shows that the
    // last line break is dropped.
    EXPECT_TRUE(
        message.starts_with("Failed to start the VM: mounting the shared workdir at its original path "
                            "exited 1: "))
        << message;
    EXPECT_TRUE(message.ends_with("refusing to hide existing path at " + target.string())) << message;
    // The guest answered and gave its own reason, so the message must not suggest a consent prompt
    // as the cause.
    EXPECT_EQ(message.find("consent"), std::string::npos);
}

// The target does not exist, so the guards pass and both commands reach sudo. Returning without an
// exception is the success being tested, and the log shows that the script really ran in the
// guest.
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
    // The channel leads nowhere and counts attempts. The count is needed for Linux, where a failed
    // contact would only be logged and the call would return as if nothing had happened.
    auto counting = std::make_shared<base_runs::BaseRunsCountingChannel>(
        std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"));
    rig.run(
        recreateHostPaths(counting, "clone", GuestOS::macOS, {hostPathsMount("/host/src", "src", false)}));
    rig.run(recreateHostPaths(counting, "clone", GuestOS::linux, {}));
    EXPECT_EQ(counting->connects(), 0);
}

// The same mount and the same dead channel are used for both systems, so the difference in outcome
// comes from the guest's system alone: a Linux guest goes on without its host paths, a macOS guest
// does not.
TEST(MacVMHostPathsRun, LinuxFailuresAreLoggedAndMacOSOnesThrown) {
    BaseRunsRig rig;
    const auto nowhere = std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere");
    const auto mount = hostPathsMount((rig.folder() / "src").string(), "src", true);
    {
        // The capture lives in its own block, so it ends before the macOS half begins.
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
        // The kind sets this apart from a refused mount, which is a startFailed: here no script
        // ever ran.
        EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
        EXPECT_NE(std::string(error.what()).find("could not open an exec channel to \"mac-clone\": "),
                  std::string::npos);
    }
}

// This goes through the overload that takes the engine and a spec and finds the guest by itself.
// The guest was never started, so the lookup is what fails, and the outcome has to follow the same
// split between the systems.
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
    // The mount is set anew because Linux ignores the guest path. Without the flag nothing would
    // be selected, no guest would be looked for and the log would lack the line expected below.
    spec.mounts = {hostPathsMount("/host/src", "src", true)};
    CapturedLog log;
    // An exception here would fail the test, so returning at all is half of what is checked.
    rig.run(recreateHostPaths(rig.engine(), spec));
    ASSERT_FALSE(log.records().empty());
    EXPECT_NE(log.records().back().message.find("host-path re-creation for ghost failed: "),
              std::string::npos);
}

} // namespace
} // namespace morvane
