// The base readiness check: its script as text, and the check run through the real guest agent
// as a local process, whose shell runs the macOS mount line against a sudo that only records.

#include <gtest/gtest.h>

#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMBaseReadiness.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

using base_runs::BaseRunsRig;
namespace fs = std::filesystem;

// Compared whole with the report's text, so the wording and the dash must match the check's to the
// byte. It is expected in each run here that ends without the tolm marker but before the time
// limit.
const std::string readinessNoTolm =
    "tolm is missing at /usr/local/bin/tolm — the guest exec surface is tolm-only "
    "(docs/TOLM.md §7.5), so every command in a clone would be refused";

// The path goes in as it is, without shell quoting, because this text is for a reader and not for
// a shell.
std::string readinessWorkspaceFailure(const std::string& point) {
    return "the workspace share could not be mounted/read at " + point +
           " — clones would fail or hang on their first repo access";
}

// A probe whose guest path is `point` (the account's folder does not exist on a test host).
MacVMSpec::Mount readinessProbe(const fs::path& point) {
    // The host folder and the account only fill in the probe; the tests that use it replace the
    // guest path, which would otherwise lie under /Users/agent.
    MacVMSpec::Mount probe = baseReadinessProbeMount("/host/probe", "agent");
    probe.guestPath = point.string();
    return probe;
}

TEST(MacVMBaseReadinessScript, IsTheMountScriptThenTheThreeChecks) {
    // An empty mount script still leaves its line break, hence the leading newline. The quote in
    // it's closes the quoted string, is escaped by itself and opens the string again: 'it'\''s'.
    // The exec marker has no condition, so it tells only that the shell got as far as the last
    // line.
    EXPECT_EQ(baseReadinessScript("/Users/agent/it's", ""),
              "\n/bin/ls '/Users/agent/it'\\''s' >/dev/null 2>&1 && echo MORVANE_READY_WORKSPACE\n"
              "[ -x '/usr/local/bin/tolm' ] && echo MORVANE_READY_TOLM\n"
              "echo MORVANE_READY_EXEC");
    EXPECT_TRUE(
        baseReadinessScript("/p", "line one\nline two").starts_with("line one\nline two\n/bin/ls '/p'"));

    // The probe does not ask for its host path to be recreated, yet it is mounted all the same: on
    // macOS an explicit guest path is enough to select a mount.
    const MacVMSpec::Mount probe = baseReadinessProbeMount("/Users/dev/consent", "qa");
    EXPECT_EQ(probe.name, "morvane-consent");
    EXPECT_EQ(probe.guestPath, "/Users/qa/morvane-readiness-probe");
    EXPECT_FALSE(probe.readOnly);
    EXPECT_FALSE(probe.recreateHostPath);
}

TEST(MacVMBaseReadinessReport, SummaryNamesEachFlagAndTheTime) {
    BaseReadinessReport report;
    report.workspace = true;
    report.exec = true;
    report.rtt = 3.44;
    // The time is cut to one decimal, 3.44 to 3.4, and tolm, which is not set above, shows that a
    // flag starts as false.
    EXPECT_EQ(report.summary(), "workspace=true tolm=false exec=true rtt=3.4s");
}

TEST(MacVMBaseReadinessCheck, AReadableShareAndAWorkingExecPassWithoutTheAgentShell) {
    BaseRunsRig rig;
    MacVMMachine base = rig.liveGuest("base-consent");
    // An empty folder is mounted over; the fake mount leaves it listable.
    const fs::path point = rig.folder() / "probe";
    fs::create_directories(point);
    CapturedLog log;
    const BaseReadinessReport report = rig.run(verifyBaseReadiness(base.channel, readinessProbe(point)));
    EXPECT_TRUE(report.workspace);
    EXPECT_TRUE(report.exec);
    EXPECT_FALSE(report.tolm); // no agent shell on a test host
    EXPECT_EQ(report.failures, std::vector<std::string>{readinessNoTolm});
    EXPECT_GT(report.rtt, 0);
    // The recording sudo sees the arguments after the shell has taken the quotes off, so the path
    // is looked for unquoted. The probe is the sole mount in its list, which gives it index 0.
    EXPECT_NE(rig.sudoCalls().find("/sbin/mount_virtiofs morvane-mount-0 " + point.string()),
              std::string::npos);
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records())
        if (record.message.find("base readiness: ") != std::string::npos) lines.push_back(record.message);
    // This has to stop the test when it fails, since the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("base readiness: " + report.summary())) << lines[0];
}

// The refusal ends the shell with exit 1 before the three checks run, so no marker is printed and
// the flags stay false. Each flag then brings its own failure, in the order exec, tolm, workspace.
TEST(MacVMBaseReadinessCheck, ARefusedMountSuppressesEveryMarkerAndShowsTheStderrTail) {
    BaseRunsRig rig;
    MacVMMachine base = rig.liveGuest("base-consent");
    // A folder that is not empty, under a long name: the refusal is longer than 300 characters.
    const fs::path point = rig.folder() / std::string(200, 'p') / std::string(120, 'q');
    base_runs::baseRunsWriteFile(point / "file", "mine");
    const BaseReadinessReport report = rig.run(verifyBaseReadiness(base.channel, readinessProbe(point)));
    EXPECT_FALSE(report.workspace);
    EXPECT_FALSE(report.tolm);
    EXPECT_FALSE(report.exec);
    ASSERT_EQ(report.failures.size(), 3u);
    const std::string refusal = "refusing to hide existing path at " + point.string();
    ASSERT_GT(refusal.size(), 300u);
    // The fixed words take 34 characters and the two long folders at least 322 more, so the text
    // has to be cut. The expected tail is its last 300 characters without the line break that echo
    // adds, so that break must be gone before the cut.
    EXPECT_EQ(report.failures[0],
              "the exec surface produced no output (stderr: " + refusal.substr(refusal.size() - 300) + ")");
    EXPECT_EQ(report.failures[1], readinessNoTolm);
    EXPECT_EQ(report.failures[2], readinessWorkspaceFailure(point.string()));
}

TEST(MacVMBaseReadinessCheck, AScriptThatNeverEndsIsReportedAsTheConsentSymptom) {
    BaseRunsRig rig;
    // The mount never returns, as behind an unanswered consent prompt.
    MacVMMachine base = rig.liveGuest("base-consent", {{"SUDO_HANG", "1"}});
    const fs::path point = rig.folder() / "probe";
    CapturedLog log;
    // The last argument lowers the time limit to 2 seconds to keep the test short. Running out of
    // time gives one failure in place of the three that missing markers would give.
    const BaseReadinessReport report = rig.run(verifyBaseReadiness(base.channel, readinessProbe(point), 2));
    EXPECT_FALSE(report.workspace || report.tolm || report.exec);
    EXPECT_EQ(
        report.failures,
        std::vector<std::string>{"the base never answered a command within 60s — the classic symptom of an "
                                 "unanswered network-volume consent prompt blocking the first share access"});
    EXPECT_GE(report.rtt, 2);
    // The summary line belongs to a run that came to an end; after a timeout nothing of the kind
    // may be logged.
    for (const LogRecord& record : log.records())
        EXPECT_EQ(record.message.find("base readiness: "), std::string::npos);
}

// A socket path with nobody listening must end in an exception and not in a report with false
// flags, so a caller can tell an unreachable guest from an unready one.
TEST(MacVMBaseReadinessCheck, NoChannelIsTheOnlyError) {
    BaseRunsRig rig;
    try {
        rig.run(verifyBaseReadiness(std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"),
                                    readinessProbe(rig.folder() / "probe")));
        // Without this line a check that returned normally would pass the test, because the
        // expectations sit in the catch block.
        ADD_FAILURE() << "no error";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
        // The channel carries no guest name here, so the name in the message comes from the check
        // itself.
        EXPECT_TRUE(std::string(error.what())
                        .starts_with("The guest agent never became reachable: could not open an exec channel "
                                     "to \"base-consent\": "))
            << error.what();
    }
}

} // namespace
} // namespace morvane
