#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

using namespace morvane;
namespace scripts = morvane::MacVMBootstrapScripts;
namespace fs = std::filesystem;

namespace {

// bash itself judges the generated text: a quoting slip shows up as a syntax error.
bool bootstrapScriptParses(const std::string& script) {
    morvane::testing::TempDir dir("morvane-bootstrap-syntax");
    const auto file = dir.write("script.sh", script);
    const std::string command = "/bin/bash -n '" + file.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

std::vector<std::string> bootstrapScriptLinesWith(const std::string& script, const std::string& needle) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(start, end - start);
        if (line.find(needle) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

} // namespace

TEST(MacVMBootstrapScripts, BothScriptsAreValidBashForAwkwardAccountNames) {
    for (const std::string user : {"agent", "o'brien", "a b; rm -rf /", "$(reboot)"}) {
        SCOPED_TRACE(user);
        EXPECT_TRUE(bootstrapScriptParses(scripts::minimalAgentBootstrapScript(user)));
        EXPECT_TRUE(
            bootstrapScriptParses(scripts::provisionBootstrapScript(user, std::nullopt, "/Volumes/x")));
        EXPECT_TRUE(bootstrapScriptParses(scripts::provisionBootstrapScript(user, "tag'1", "/Volumes/p q")));
    }
}

TEST(MacVMBootstrapScripts, TheAccountNameAppearsOnlySingleQuoted) {
    const std::string script = scripts::minimalAgentBootstrapScript("o'brien");
    EXPECT_NE(script.find("AGENT_USER='o'\\''brien'\n"), std::string::npos);
    // Everything else refers to the variable, so the raw name is written exactly once.
    EXPECT_EQ(bootstrapScriptLinesWith(script, "brien").size(), 1u);
    EXPECT_EQ(scripts::singleQuoted("it's"), "'it'\\''s'");
}

// The password must never become a program argument (readable by every process of the guest)
// nor reach the log: every use of it is a builtin's stdin, a here-string or an environment entry.
TEST(MacVMBootstrapScripts, ThePasswordReachesGuestToolsOnStandardInputOnly) {
    const std::regex allowed(
        R"re(printf '%s\\n' "\$PW" \| sudo -S |<<<"\$PW"|MORVANE_AGENT_PW="\$PW"|^PW="\$\(/bin/cat "\$SHARE/password"\)"$)re");
    for (const std::string& script :
         {scripts::minimalAgentBootstrapScript("agent"),
          scripts::provisionBootstrapScript("agent", std::nullopt, "/Volumes/x")}) {
        for (const std::string& line : bootstrapScriptLinesWith(script, "$PW")) {
            SCOPED_TRACE(line);
            std::string rest = std::regex_replace(line, allowed, "");
            EXPECT_EQ(rest.find("$PW"), std::string::npos);
        }
        EXPECT_EQ(script.find("set -x"), std::string::npos);
        // The staged file goes as soon as it was read.
        const auto read = script.find("PW=\"$(/bin/cat \"$SHARE/password\")\"\n");
        ASSERT_NE(read, std::string::npos);
        EXPECT_EQ(script.find("/bin/rm -f \"$SHARE/password\"\n"), script.find('\n', read) + 1);
    }
}

TEST(MacVMBootstrapScripts, StatusLinesAndShutdown) {
    const std::string minimal = scripts::minimalAgentBootstrapScript("agent");
    EXPECT_NE(minimal.find("printf 'CODE=%s SIP=%s APP=%s LA=%s TCC=%s CA=%s CAFILE=%s\\n'"),
              std::string::npos);
    EXPECT_NE(minimal.find("exec > >(/usr/bin/tee \"$SHARE/provision.log\") 2>&1"), std::string::npos);
    // It raises an authorisation sheet nobody can answer; only a comment may name it.
    for (const std::string& line : bootstrapScriptLinesWith(minimal, "add-trusted-cert"))
        EXPECT_EQ(line.rfind("#", 0), 0u) << line;
    // CODE starts at 0 before the first required step and is never reset after it.
    EXPECT_EQ(bootstrapScriptLinesWith(minimal, "CODE=0").size(), 1u);
    EXPECT_LT(minimal.find("CODE=0"), minimal.find("sudo -S"));

    const std::string full =
        scripts::provisionBootstrapScript("agent", std::nullopt, "/Volumes/morvane-provision");
    EXPECT_NE(full.find("printf 'CODE=%s SIP=%s APP=%s LA=%s TCC=%s\\n'"), std::string::npos);
    EXPECT_NE(
        full.find(
            "/bin/bash \"$SHARE/provision-macos-guest.sh\" \"\" > \"$SHARE/provision.log\" 2>&1\nCODE=$?"),
        std::string::npos);
    for (const std::string& script : {minimal, full}) {
        EXPECT_LT(script.find("> \"$SHARE/STATUS\"\nsync\n"), script.rfind("sudo shutdown -h now\n"));
        EXPECT_EQ(script.substr(script.size() - 21), "sudo shutdown -h now\n");
    }
}

TEST(MacVMBootstrapScripts, TheFullScriptRemountsOnlyWithAMountTag) {
    const std::string plain =
        scripts::provisionBootstrapScript("agent", std::nullopt, "/Volumes/morvane-provision");
    EXPECT_EQ(plain.find("mount_virtiofs"), std::string::npos);
    EXPECT_EQ(plain.find("umount"), std::string::npos);
    EXPECT_EQ(plain.find("/Volumes/morvane-provision"), std::string::npos);

    const std::string tagged =
        scripts::provisionBootstrapScript("agent", std::string("share'tag"), "/Volumes/mp");
    EXPECT_NE(tagged.find("sudo /sbin/mount_virtiofs 'share'\\''tag' \"$MOUNT_POINT\""), std::string::npos);
    EXPECT_NE(tagged.find("MOUNT_POINT='/Volumes/mp'"), std::string::npos);
    EXPECT_LT(tagged.find("sudo /sbin/umount"), tagged.rfind("sudo shutdown -h now"));
}

TEST(MacVMBootstrapScripts, TheLaunchCommandNamesTheAutomountedScript) {
    EXPECT_EQ(scripts::launchCommand(),
              " /bin/bash '/Volumes/My Shared Files/morvane-provision/morvane-bootstrap.sh'");
}

namespace {

// Runs a generated script for real under bash, in a share under `dir` whose path has blanks as
// the guest's automount does. A stand-in `sudo` first on the PATH runs nothing: it records each
// argument list and, where the caller feeds it (sudo -S, "-password -"), what came on its
// standard input. The macOS tools the scripts name by absolute path are missing here, so their
// steps fail as they would on a broken guest, and the script must still report and finish.
struct BootstrapScriptRun {
    fs::path share;
    fs::path stubs;
    int exitStatus = -1;

    std::string read(const fs::path& file) const {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string sudoArguments() const { return read(stubs / "sudo-argv.log"); }
    std::string sudoInput() const { return read(stubs / "sudo-stdin.log"); }
};

BootstrapScriptRun runBootstrapScriptSandboxed(const morvane::testing::TempDir& dir, std::string script,
                                               const std::string& password) {
    BootstrapScriptRun run;
    run.share = dir.path / "My Shared Files" / "morvane-provision";
    run.stubs = dir.path / "stubs";
    fs::create_directories(run.share);
    fs::create_directories(run.stubs);
    const std::string automount = "SHARE='/Volumes/My Shared Files/morvane-provision'\n";
    const auto at = script.find(automount);
    if (at == std::string::npos) return run;
    script.replace(at, automount.size(), "SHARE=" + scripts::singleQuoted(run.share.string()) + "\n");
    dir.write("bootstrap.sh", script);
    dir.write("My Shared Files/morvane-provision/password", password);
    dir.write(
        "My Shared Files/morvane-provision/provision-macos-guest.sh",
        "echo \"provisioner args: $#:$1\"\n"
        "[ \"$MORVANE_AGENT_PW\" = '" +
            password +
            "' ] && echo 'provisioner has the password'\necho \"share: $MORVANE_PROVISION_SHARE\"\nexit 7\n");
    dir.write(
        "stubs/sudo",
        "#!/bin/bash\n"
        "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/sudo-argv.log\"\n"
        "case \" $* \" in *' -S '*|*' -password - '*) cat >> \"$(dirname \"$0\")/sudo-stdin.log\" ;; esac\n"
        "exit 0\n",
        fs::perms::owner_all);
    const std::string command = "cd '" + dir.path.string() + "' && env -i PATH='" + run.stubs.string() +
                                ":/usr/bin:/bin' HOME='" + dir.path.string() +
                                "' /bin/bash bootstrap.sh < /dev/null > run.out 2>&1";
    run.exitStatus = std::system(command.c_str());
    return run;
}

} // namespace

TEST(MacVMBootstrapScriptsRun, TheFullScriptReportsTheProvisionersExitAndKeepsThePasswordOffArgumentLists) {
    morvane::testing::TempDir dir("morvane-bootstrap-run");
    const std::string password = "s3cret-pw-4f00";
    const BootstrapScriptRun run = runBootstrapScriptSandboxed(
        dir, scripts::provisionBootstrapScript("agent", std::nullopt, "/Volumes/x"), password);
    ASSERT_EQ(run.exitStatus, 0) << dir.read("run.out");

    EXPECT_TRUE(fs::exists(run.share / "STARTED"));
    EXPECT_FALSE(fs::exists(run.share / "password"));
    EXPECT_EQ(run.read(run.share / "STATUS"), "CODE=7 SIP=0 APP=0 LA=0 TCC=0\n");
    // Only the provisioner's output is in the log; it ran with one (empty) argument and the
    // password in its environment.
    EXPECT_EQ(run.read(run.share / "provision.log"),
              "provisioner args: 1:\nprovisioner has the password\nshare: " + run.share.string() + "\n");
    EXPECT_NE(run.sudoInput().find(password + "\n"), std::string::npos);
    EXPECT_EQ(run.sudoArguments().find(password), std::string::npos);
    EXPECT_NE(run.sudoArguments().find("-S sh -c "), std::string::npos);
    EXPECT_NE(run.sudoArguments().find("shutdown -h now"), std::string::npos);
    EXPECT_EQ(dir.read("run.out").find(password), std::string::npos);
}

TEST(MacVMBootstrapScriptsRun, TheMinimalScriptFinishesOnABrokenGuestAndNeverShowsThePassword) {
    morvane::testing::TempDir dir("morvane-bootstrap-run");
    const std::string password = "s3cret-pw-77aa";
    const BootstrapScriptRun run =
        runBootstrapScriptSandboxed(dir, scripts::minimalAgentBootstrapScript("o'brien"), password);
    ASSERT_EQ(run.exitStatus, 0) << dir.read("run.out");

    EXPECT_FALSE(fs::exists(run.share / "password"));
    // Nothing was installed, so the required checks fail; the trust steps find nothing staged.
    EXPECT_EQ(run.read(run.share / "STATUS"), "CODE=1 SIP=0 APP=0 LA=0 TCC=0 CA=0 CAFILE=0\n");
    // The terminal's output is also the log; the tee may still be flushing when bash returns.
    std::string log;
    ASSERT_TRUE(morvane::testing::eventually(
        [&] {
            log = run.read(run.share / "provision.log");
            return log.find("✗ Minimal exec-agent pass failed") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_NE(log.find("✗ CA trust: the CA root and/or its trust-settings file were never staged."),
              std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);

    // The password went to sudo and to sysadminctl on standard input only.
    EXPECT_EQ(run.sudoArguments().find(password), std::string::npos);
    EXPECT_EQ(run.sudoInput(), password + "\n" + password + "\n");
    EXPECT_NE(run.sudoArguments().find("/usr/sbin/sysadminctl -autologin set -userName o'brien -password -"),
              std::string::npos);
    // The account's name reached the root shell as an argument, intact.
    EXPECT_NE(run.sudoArguments().find(" sh o'brien\n"), std::string::npos);
    EXPECT_NE(
        run.sudoArguments().find("/usr/bin/dscl . -create /Users/o'brien UserShell /usr/local/bin/tolm"),
        std::string::npos);
}
