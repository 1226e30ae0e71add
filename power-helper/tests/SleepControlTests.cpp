/*
 * Drives the wake-lease coordinator against a shell script that plays the system tool, so the
 * machine's own sleep setting is left alone. A test prepares the script's folder, builds a
 * coordinator on the same folder, takes and releases numbered leases, then compares the logged
 * calls and the recovery file with what it expects. Both sides share state through files there, so
 * settings, failures and a left-over recovery file must be in place before the step that meets
 * them. Building a coordinator is such a step, because it may already run the tool.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FullWakeCoordinator.h"
#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "Support/TempDir.h"
#include "ToolSleepControl.h"

namespace {

using namespace morvane::powerhelper;
using morvane::testing::TempDir;
namespace constants = morvane::MorvanePowerHelperConstants;

// Near misses matter here: "SleepDisabled 10" would pass a check that looks for a prefix, and
// "XSleepDisabled 1" one that looks for the word anywhere in the line.
TEST(ToolSleepOutput, OnlyASleepDisabledLineWithOneCounts) {
    const struct {
        std::string output;
        bool disabled;
    } cases[] = {
        {" SleepDisabled\t\t1", true},
        {"System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n standby 1", true},
        {"SleepDisabled 0\nSleepDisabled 1", true}, // the scan goes on past a "0"
        {" SleepDisabled\t\t0", false},
        {"sleepdisabled 1", false}, // the word matches case and all
        {"SleepDisabled", false},
        {"SleepDisabled 10", false},
        {"XSleepDisabled 1", false},
        {"standby 1\nhibernatemode 3", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sleepDisabledInToolOutput(c.output), c.disabled) << c.output;
}

// A power-management tool in the manner of "pmset": it records each call's arguments, prints
// what "-g" is told to print, and fails a call when told to.
struct FakeTool {
    // Must stay the first member: members are initialised in the order of declaration, and the
    // three below build their paths from this folder.
    TempDir dir{"power-tool"};
    // The call is logged before the failure check, so a call told to fail still shows up in the
    // log. A missing settings file makes "-g" print nothing and succeed, which is the state a test
    // starts in.
    std::filesystem::path path = dir.write("pmset",
                                           "#!/bin/sh\n"
                                           "d=$(dirname \"$0\")\n"
                                           "echo \"$*\" >> \"$d/calls\"\n"
                                           "if [ \"$1\" = -g ]; then cat \"$d/settings\" 2>/dev/null; fi\n"
                                           "if [ -f \"$d/fail $*\" ]; then cat \"$d/fail $*\"; exit 1; fi\n"
                                           "exit 0\n",
                                           std::filesystem::perms::owner_all);
    std::filesystem::path recovery = dir.path / "helper.state";
    ToolSleepControl control{path.string()};

    // Before the first call there is no log file; the stream then fails to open, the loop never
    // runs and the result is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path / "calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Starts the log afresh, so a later comparison sees just the calls made after this point; the
    // script creates the file again by appending.
    void forget() const { std::filesystem::remove(dir.path / "calls"); }
    void settings(const std::string& text) const { dir.write("settings", text); }
    // The file name carries the whole argument list, so one exact call fails: fail("-a
    // disablesleep 1") leaves "-a disablesleep 0" working. The output becomes the text the script
    // prints before it exits with 1.
    void fail(const std::string& arguments, const std::string& output = "") const {
        dir.write("fail " + arguments, output);
    }
    // Removing a file that isn't there is no error, so this may be called without a matching fail.
    void succeed(const std::string& arguments) const {
        std::filesystem::remove(dir.path / ("fail " + arguments));
    }
    bool recoveryFileExists() const { return std::filesystem::exists(recovery); }
    std::string recoveryFile() const { return dir.read("helper.state"); }
};

using Calls = std::vector<std::string>;

TEST(FullWakeCoordinator, LeasesShareOneChangeAndTheLastPutsTheSettingBack) {
    FakeTool tool;
    FullWakeCoordinator coordinator(tool.control, tool.recovery);
    EXPECT_EQ(tool.calls(), Calls{}); // a start without a recovery file runs nothing

    EXPECT_EQ(coordinator.take(1), std::nullopt);
    EXPECT_EQ(coordinator.take(1), std::nullopt); // taking twice is one lease
    EXPECT_EQ(coordinator.take(2), std::nullopt);
    // The old setting is read before it is changed, and the second and third takes run nothing.
    // The empty "-g" output counts as sleep enabled, hence the "0" saved below.
    EXPECT_EQ(tool.calls(), (Calls{"-g", "-a disablesleep 1"}));
    EXPECT_EQ(tool.recoveryFile(), "0");
    // The mask drops the set-id and sticky bits; what remains must be exactly owner read and
    // write.
    EXPECT_EQ(std::filesystem::status(tool.recovery).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    coordinator.release(7); // never taken: nothing runs
    coordinator.release(1);
    // Lease 2 is still out, so the count stays at the two calls of the first take.
    EXPECT_EQ(tool.calls().size(), 2u);
    EXPECT_TRUE(coordinator.holding());
    coordinator.release(2);
    EXPECT_EQ(tool.calls(), (Calls{"-g", "-a disablesleep 1", "-a disablesleep 0"}));
    EXPECT_FALSE(tool.recoveryFileExists());
    EXPECT_FALSE(coordinator.holding());
}

TEST(FullWakeCoordinator, SleepTheUserHadDisabledStaysDisabled) {
    FakeTool tool;
    tool.settings("System-wide power settings:\n SleepDisabled\t\t1\n");
    FullWakeCoordinator coordinator(tool.control, tool.recovery);
    ASSERT_EQ(coordinator.take(1), std::nullopt);
    EXPECT_EQ(tool.recoveryFile(), "1");
    coordinator.release(1);
    // The last call is the restore, not a second take: it writes back the saved "1", where a fixed
    // "0" would have turned the user's sleep back on.
    EXPECT_EQ(tool.calls(), (Calls{"-g", "-a disablesleep 1", "-a disablesleep 1"}));
    EXPECT_FALSE(tool.recoveryFileExists());
}

TEST(FullWakeCoordinator, AFailedFirstTakeChangesNothingAndIsTriedAfresh) {
    FakeTool tool;
    FullWakeCoordinator coordinator(tool.control, tool.recovery);

    tool.fail("-a disablesleep 1");
    // With no output from the tool the error falls back to a fixed sentence; with output, as in
    // the next case, that text is used with the white space around it trimmed.
    EXPECT_EQ(coordinator.take(1), (RemoteError{constants::serviceName(), 1, "pmset failed"}));
    tool.fail("-a disablesleep 1", "  not permitted\n");
    EXPECT_EQ(coordinator.take(1), (RemoteError{constants::serviceName(), 1, "not permitted"}));
    // A file left here would make the next start restore a setting that was never changed.
    EXPECT_FALSE(tool.recoveryFileExists());
    EXPECT_FALSE(coordinator.holding());

    tool.succeed("-a disablesleep 1");
    tool.forget();
    EXPECT_EQ(coordinator.take(1), std::nullopt);
    // The "-g" shows that the retry reads the setting again and keeps nothing from the failed
    // attempts.
    EXPECT_EQ(tool.calls(), (Calls{"-g", "-a disablesleep 1"}));
}

TEST(FullWakeCoordinator, AnUnreadableSettingIsNotTakenForEnabled) {
    FakeTool tool;
    FullWakeCoordinator coordinator(tool.control, tool.recovery);
    // Empty output from a "-g" that succeeds means enabled, so a failed read has to be told apart
    // by its exit status.
    tool.fail("-g", "cannot read");
    EXPECT_EQ(coordinator.take(1), (RemoteError{constants::serviceName(), 1, "cannot read"}));
    EXPECT_EQ(tool.calls(), Calls{"-g"}); // sleep was never touched
    EXPECT_FALSE(tool.recoveryFileExists());

    // A tool that cannot be started fails with -1.
    const std::optional<RemoteError> error =
        ToolSleepControl((tool.dir.path / "none").string()).setDisabled(true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1);
}

TEST(FullWakeCoordinator, ARecoveryFileThatCannotBeWrittenFailsTheTake) {
    FakeTool tool;
    // The folder "missing" is never created, so opening the file fails with ENOENT. The "posix"
    // domain keeps such errno values apart from the tool's exit codes.
    FullWakeCoordinator coordinator(tool.control, tool.dir.path / "missing" / "helper.state");
    const std::optional<RemoteError> error = coordinator.take(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "posix");
    EXPECT_EQ(error->code, ENOENT);
    // The recovery file is written between the read and the change, so a crash right after the
    // change still finds the old value on disk.
    EXPECT_EQ(tool.calls(), Calls{"-g"}); // sleep left as it was
    EXPECT_FALSE(coordinator.holding());
}

TEST(FullWakeCoordinator, AStartPutsBackWhatACrashLeftChanged) {
    // White space around a "1" is ignored; other content, even an empty file, restores sleep to
    // enabled.
    const struct {
        std::string saved;
        std::string restore;
    } cases[] = {{"0", "-a disablesleep 0"},   {"1", "-a disablesleep 1"},   {"1\n", "-a disablesleep 1"},
                 {" 1 ", "-a disablesleep 1"}, {"yes", "-a disablesleep 0"}, {"", "-a disablesleep 0"}};
    for (const auto& c : cases) {
        FakeTool tool;
        // Has to be written before the coordinator exists, because the constructor does the
        // restoring.
        tool.dir.write("helper.state", c.saved);
        FullWakeCoordinator coordinator(tool.control, tool.recovery);
        // A single call, with no "-g": the saved value decides, not the current setting.
        EXPECT_EQ(tool.calls(), Calls{c.restore}) << c.saved;
        EXPECT_FALSE(tool.recoveryFileExists()) << c.saved;
        EXPECT_FALSE(coordinator.holding());
    }
}

TEST(FullWakeCoordinator, ARestoreThatFailedIsKeptForTheNextTry) {
    FakeTool tool;
    {
        // The inner block ends this coordinator before the next one is built, as a restart of the
        // daemon would.
        FullWakeCoordinator coordinator(tool.control, tool.recovery);
        ASSERT_EQ(coordinator.take(1), std::nullopt);
        tool.fail("-a disablesleep 0");
        coordinator.release(1);
        EXPECT_EQ(tool.recoveryFile(), "0");
    }
    // The next start fails as well, and a lease taken meanwhile must not take the disabled
    // state the daemon left for the user's own.
    tool.forget();
    // Were the setting read again, this would be saved as "1" and the last release would leave
    // sleep disabled for good.
    tool.settings("SleepDisabled 1");
    FullWakeCoordinator coordinator(tool.control, tool.recovery);
    EXPECT_EQ(tool.recoveryFile(), "0");
    ASSERT_EQ(coordinator.take(1), std::nullopt);
    tool.succeed("-a disablesleep 0");
    coordinator.release(1);
    // In order: the failed restore at the start, the take without a "-g" because "0" is already
    // saved, and the restore that succeeds.
    EXPECT_EQ(tool.calls(), (Calls{"-a disablesleep 0", "-a disablesleep 1", "-a disablesleep 0"}));
    EXPECT_FALSE(tool.recoveryFileExists());
}

} // namespace
