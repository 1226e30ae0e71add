/*
 * Checks the guest-side enrollment checks at three levels: generated scripts are compared as text
 * and passed to the local shell, parsers and formatters get fixed strings, and the asynchronous
 * functions run on a ThreadLoop against MDMScriptedEngine. The engine picks a result by the first
 * needle found in a command, so the wording of needles and the order of rules decide what each
 * call sees. Replacing the rules within a test keeps the commands recorded so far. The last two
 * tests write into temporary folders and read back the recorder's transcript and copied files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "MDMEnrollmentTestSupport.h"
#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDM/MDMCommandQueue.h"
#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

using testing::MDMScriptedEngine;

// What a shell makes of a script: its standard output, or the status when it fails.
std::string guestChecksShell(const std::string& flag, const std::string& script) {
    // The folder has to stay in scope until pclose, as the shell reads the script from it while
    // running.
    testing::TempDir folder("mdm-shell");
    const auto path = folder.write("script.sh", script);
    // The flag chooses between running the script (none) and parsing it only ("-n"). Errors are
    // merged into the output, so a syntax message shows up in the failed comparison.
    const std::string command = "sh " + flag + " " + path.string() + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    // The number shown is the raw wait status, not the exit code: on Linux a script ending with
    // exit 2 reports "exit 512".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output
                                                         : "exit " + std::to_string(status) + ": " + output;
}

// The host and port set here reappear literally in the expected probe text below.
MDMConfiguration guestChecksConfig() {
    MDMConfiguration config;
    config.serverDNSName = "mdm.morvane.internal";
    config.port = 8443;
    return config;
}

MacVMRunResult guestChecksResult(std::int32_t code, std::string out, std::string err = {}) {
    MacVMRunResult result;
    result.exitCode = code;
    result.stdout = std::move(out);
    result.stderr = std::move(err);
    return result;
}

TEST(MDMGuestChecks, QuotesValuesSoTheShellSeesThemIntact) {
    // Each value goes through a real shell and must come back unchanged. The samples hold spaces,
    // quotes, command substitution and backslashes, which would be split, expanded or dropped if
    // the quoting let them through.
    for (const std::string value :
         {"plain", "/Volumes/My Shared Files/it's here", "'", "a'b'c", "$(rm -rf /) `x` \\ \"", ""}) {
        EXPECT_EQ(guestChecksShell("", "printf %s " + mdmShellQuoted(value)), value) << value;
    }
    // Nothing can be escaped inside single quotes, so a quote is written by closing the string,
    // adding \' and opening it again.
    EXPECT_EQ(mdmShellQuoted("it's"), "'it'\\''s'");
}

TEST(MDMGuestChecks, WritesTheProbesAsTheGuestRunsThem) {
    // The whole text is compared, spacing included, so an edit to the probe has to be repeated
    // here. grep -c exits 1 when it counts 0, which `|| true` absorbs. Both trust answers start as
    // "no" and turn to "yes" only when verify-cert succeeds.
    EXPECT_EQ(mdmCATrustProbeScript(),
              "N=$(/usr/bin/security find-certificate -a -c 'Morvane MDM Root CA'   "
              "/Library/Keychains/System.keychain "
              "2>/dev/null | /usr/bin/grep -c 'labl' || true)\n"
              "SSL=no; /usr/bin/security verify-cert -c '/Volumes/My Shared "
              "Files/morvane-provision/morvane-mdm-ca.cer' "
              "-p ssl >/dev/null 2>&1 && SSL=yes\n"
              "BASIC=no; /usr/bin/security verify-cert -c '/Volumes/My Shared "
              "Files/morvane-provision/morvane-mdm-ca.cer' "
              "-p basic >/dev/null 2>&1 && BASIC=yes\n"
              "printf 'in System keychain=%s, trusted for ssl=%s, for basic=%s' \"$N\" \"$SSL\" \"$BASIC\"");
    // The second request repeats the first with -k, so a server that answers only there is
    // reachable but not trusted. Each exit status is saved straight after its curl, before another
    // command replaces it. Two limits of 10 s stay well inside the 60 s the guest command gets.
    EXPECT_EQ(mdmReachabilityProbeScript(guestChecksConfig()),
              "S=$(/usr/bin/curl -sS -o /dev/null -m 10 -w '%{http_code}' "
              "'https://mdm.morvane.internal:8443/checkin' "
              "2>&1); RC=$?; I=$(/usr/bin/curl -sS -k -o /dev/null -m 10 -w '%{http_code}' "
              "'https://mdm.morvane.internal:8443/checkin' 2>&1); IRC=$?; printf 'verified: rc=%s out=%s | "
              "insecure: "
              "rc=%s out=%s | hosts-pins=%s'   \"$RC\" \"$S\" \"$IRC\" \"$I\"   \"$(/usr/bin/grep -c "
              "'mdm.morvane.internal' /etc/hosts)\"");
    EXPECT_EQ(std::string(mdmInstalledProfilesCommand),
              "sudo profiles show -type configuration -output stdout-xml");

    // A name from configuration stays one argument however it is spelt.
    MDMConfiguration hostile = guestChecksConfig();
    // Unquoted, the name's first quote would end the argument and `reboot` would become a command.
    // Each of its two quotes must instead come out as '\'' within one argument.
    hostile.serverDNSName = "x'; reboot; '";
    EXPECT_NE(mdmReachabilityProbeScript(hostile).find("'x'\\''; reboot; '\\'''"), std::string::npos);
}

TEST(MDMGuestChecks, GeneratedScriptsAreValidShell) {
    const auto config = guestChecksConfig();
    // The single quote in "k3y'chain" is deliberate: pasted in raw, it would leave the script with
    // an unbalanced quote, and `sh -n` would fail. An empty result means exit 0 with no message.
    for (const auto& script : {mdmCATrustProbeScript(), mdmReachabilityProbeScript(config),
                               mdmPreflightScript(config, "k3y'chain"), mdmGuestStateScript()})
        EXPECT_EQ(guestChecksShell("-n", script), "") << script;
    const std::string preflight = mdmPreflightScript(config, "RANDOMPASS");
    // Only selected pieces are pinned, so the rest of the script can change freely. The verdict
    // format matters most, since the verdict cases below have the same shape. Its "\\n" is a
    // backslash and an n in the script, which printf turns into the newline.
    for (const char* piece :
         {"PREFLIGHT reach=%s profile=%s ssl=%s tls=%s identity=%s\\n",
          "/usr/bin/plutil -extract \"PayloadContent.$i.PayloadType\" raw -o - ",
          "'com.apple.security.pkcs12'", "/usr/bin/base64 -D > \"$T/identity.p12\"",
          "/usr/bin/mktemp -d /tmp/morvane-ident-XXXXXX", "create-keychain -p 'RANDOMPASS'", "-A -x",
          "── curl (insecure, to separate reachability from trust) ──",
          "   Either one installs as ConfigProfilePluginDomain -323."})
        EXPECT_NE(preflight.find(piece), std::string::npos) << piece;
    const std::string state = mdmGuestStateScript();
    EXPECT_NE(
        state.find(
            "sudo /usr/bin/log show --last 5m --info --debug --style compact   --predicate 'subsystem == "
            "\"com.apple.ManagedClient\" OR process == \"mdmclient\""),
        std::string::npos);
    EXPECT_NE(state.find("/bin/ls -l '/Volumes/My Shared Files/morvane-provision'"), std::string::npos);
}

TEST(MDMGuestChecks, JudgesThePreflightVerdict) {
    struct Case {
        const char* output;
        bool passes;
    };
    // The rows vary one deciding field at a time: reach=0, profile=0, or an identity of "certonly"
    // or "fail" each turns a pass into a failure. The first row passes with ssl=0 and tls=0, so
    // missing trust alone does not block enrollment, and identity=skip is accepted.
    const std::vector<Case> cases = {
        {"PREFLIGHT reach=1 profile=cms ssl=0 tls=0 identity=skip\n", true},
        {"PREFLIGHT reach=1 profile=plist ssl=1 tls=1 identity=ok\n", true},
        {"PREFLIGHT reach=1 profile=plist ssl=1 tls=1 identity=certonly\n", false},
        {"PREFLIGHT reach=1 profile=plist ssl=1 tls=1 identity=fail\n", false},
        {"PREFLIGHT reach=0 profile=plist ssl=1 tls=1 identity=ok\n", false},
        {"PREFLIGHT reach=1 profile=0 ssl=1 tls=1 identity=ok\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mdmPreflightPassed(c.output), c.passes) << c.output;
}

TEST(MDMGuestChecks, FormatsGuestOutput) {
    // Output of only white space counts as none. A trailing newline adds no line, but a blank line
    // in the middle is kept and indented like the others.
    EXPECT_EQ(indentedGuestOutput(" \n", "\t"), "  (no output)");
    EXPECT_EQ(indentedGuestOutput("", "a\n\nb\n"), "  stderr:\n    a\n    \n    b");
    EXPECT_EQ(indentedGuestOutput("one\ntwo", "err"), "  stdout:\n    one\n    two\n  stderr:\n    err");

    EXPECT_EQ(boundedGuestOutput("  ", "", 600), "no output");
    EXPECT_EQ(boundedGuestOutput(" out ", "err\n", 600), "stdout: out; stderr: err");
    EXPECT_EQ(boundedGuestOutput("", "err", 600), "stderr: err");
    // The limit keeps the end of the output: of 400 a's and 600 b's, a limit of 600 leaves just
    // the b's. The "stdout: " label is not counted in it.
    const std::string long1000 = std::string(400, 'a') + std::string(600, 'b');
    EXPECT_EQ(boundedGuestOutput(long1000, "", 600), "stdout: " + std::string(600, 'b'));
    // Characters, not bytes: a multi-byte character is kept whole.
    EXPECT_EQ(boundedGuestOutput("x\u00D7\u00D7", "", 2), "stdout: \u00D7\u00D7");
}

TEST(MDMGuestChecks, RunsProbesAndPreflightThroughTheGuest) {
    testing::ThreadLoop loop(std::chrono::seconds(60));
    MDMScriptedEngine engine;
    // The rule without a result makes the engine throw; the reachability probe is expected to turn
    // that into a sentence instead of passing it on. The trailing newline on stderr must not
    // appear in the trust probe's answer.
    engine.rules = {
        {"find-certificate", guestChecksResult(0, "in System keychain=1, trusted for ssl=yes", "\n")},
        {"hosts-pins", std::nullopt},
        {"PREFLIGHT", guestChecksResult(0, "PREFLIGHT reach=1 profile=plist ssl=0 tls=0 identity=ok\n")}};
    const MDMGuestTarget target{"base-provision"};
    EXPECT_EQ(loop.run(probeCATrusted(engine, target)), "in System keychain=1, trusted for ssl=yes");
    EXPECT_EQ(loop.run(probeMDMReachability(engine, target, guestChecksConfig())),
              "reachability probe could not run");
    // Returning without an exception is the check here, again with ssl=0 and tls=0. The null
    // recorder shows that diagnostics are optional.
    loop.run(preflightEnrollment(engine, target, guestChecksConfig(), nullptr));
    // 60'000'000'000 ns is 60 s. The engine records a timeout before it looks for a rule, so the
    // probe that threw is covered too.
    for (const auto& timeout : engine.timeouts)
        EXPECT_EQ(timeout, std::optional<std::uint64_t>(60'000'000'000ULL));

    // The verdict says reach=0 and is followed by 1000 z's. Judging has to use the full output,
    // because the error text keeps only the last 600 characters, where the verdict line no longer
    // appears.
    engine.rules = {
        {"PREFLIGHT", guestChecksResult(0, "PREFLIGHT reach=0 profile=plist ssl=0 tls=0 identity=ok\n" +
                                               std::string(1000, 'z'))},
        {"find-certificate", guestChecksResult(0, "")}};
    try {
        loop.run(preflightEnrollment(engine, target, guestChecksConfig(), nullptr));
        FAIL() << "a guest that cannot reach the server passed";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::preflightFailed);
        EXPECT_EQ(error.text(), "stdout: " + std::string(600, 'z'));
        EXPECT_TRUE(
            std::string(error.what()).starts_with("MDM pre-flight failed — the guest cannot complete"));
    }
    EXPECT_EQ(loop.run(probeCATrusted(engine, target)), "CA-trust probe produced no output");

    // Each pre-flight locks its throwaway keychain with a password of its own.
    const auto keychainPassword = [](const std::string& script) {
        // The search text is 20 characters long, so the 60 taken include 40 from the password
        // onwards. If it were absent, substr would throw and fail the test.
        const auto at = script.find("create-keychain -p '");
        return script.substr(at, 60);
    };
    // Commands are recorded across both rule sets: 0 is the trust probe, 1 the reachability probe,
    // 2 and 3 the two pre-flights, 4 the last trust probe. The fatal assertion keeps the indexing
    // below in range and fixes one command per call.
    ASSERT_EQ(engine.commands.size(), 5u);
    EXPECT_NE(keychainPassword(engine.commands[2]), keychainPassword(engine.commands[3]));
}

TEST(MDMGuestChecks, NudgesAndTakesInventory) {
    testing::ThreadLoop loop(std::chrono::seconds(60));
    MDMScriptedEngine engine;
    const MDMGuestTarget target{"base-provision"};
    // The first candidate exits 1, so the nudge has to move on; the returned text names the
    // command that worked.
    engine.rules = {{"renew", guestChecksResult(1, "")}, {"kickstart", guestChecksResult(0, "")}};
    EXPECT_EQ(loop.run(nudgeMDMCheckIn(engine, target)),
              "ok via `sudo launchctl kickstart -k system/com.apple.mdmclient.daemon`");
    // Neither a closed exec channel nor a non-zero exit may escape as an exception. With no
    // candidate left, the outcome is reported as text.
    engine.rules = {{"renew", std::nullopt}, {"kickstart", guestChecksResult(3, "")}};
    EXPECT_EQ(loop.run(nudgeMDMCheckIn(engine, target)),
              "no candidate mdmclient trigger succeeded (spike §8.2)");

    // "b.two" stands only in stderr, so both streams are searched. The comparison is
    // case-sensitive, which is why "A.ONE" is missing beside "a.one", and the missing names keep
    // the order of the request.
    engine.rules = {
        {"profiles show", guestChecksResult(0, "<string>a.one</string>", "<string>b.two</string>")}};
    EXPECT_EQ(
        loop.run(missingInstalledProfileIdentifiers(engine, target, {"b.two", "c.three", "a.one", "A.ONE"})),
        (std::vector<std::string>{"c.three", "A.ONE"}));
    EXPECT_TRUE(loop.run(missingInstalledProfileIdentifiers(engine, target, {})).empty());
    // The command has to run even for an empty request, otherwise its failure would go unnoticed.
    // Of 500 e's plus "tail", 504 characters, the last 400 are kept: 396 e's and "tail".
    engine.rules = {{"profiles show", guestChecksResult(64, "", std::string(500, 'e') + "tail")}};
    try {
        loop.run(missingInstalledProfileIdentifiers(engine, target, {}));
        FAIL() << "a failed inventory passed";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.kind(), MDMOrchestrationError::Kind::guestCommandFailed);
        EXPECT_EQ(error.text(), "profiles inventory exit 64: " + std::string(396, 'e') + "tail");
    }
}

TEST(MDMGuestChecks, CountsOnlyAcknowledgedCommands) {
    MDMCommandQueue queue;
    queue.enqueue(
        std::vector<MDMCommand>{MDMCommand::removeProfile("a", "U1"), MDMCommand::removeProfile("b", "U2")});
    // An MDM device reports Idle to ask for its next command and then answers with that command's
    // UUID, so each round sends the two reports in that order.
    for (const char* uuid : {"U1", "U2"}) {
        MDMCommandStatusReport report;
        report.status = "Acknowledged";
        report.commandUUID = uuid;
        queue.next(MDMCommandStatusReport{"Idle", std::nullopt, "", std::nullopt});
        queue.next(report);
    }
    // With no identifiers to look for the count is 0, although the queue holds two acknowledged
    // commands.
    EXPECT_EQ(acknowledgedProfileCount({}, queue), 0);
    EXPECT_EQ(acknowledgedProfileCount({"U1", "U2"}, queue), 2);
    try {
        // "U9" was never queued and is reported as Missing. "U1" is acknowledged but was not asked
        // for, so it must not appear in the statuses. The map is sorted by key, which fixes the
        // order in the message.
        acknowledgedProfileCount({"U2", "U9"}, queue);
        FAIL() << "an unknown command counted as acknowledged";
    } catch (const MDMOrchestrationError& error) {
        EXPECT_EQ(error.statuses(),
                  (std::map<std::string, std::string>{{"U2", "Acknowledged"}, {"U9", "Missing"}}));
        EXPECT_EQ(std::string(error.what()),
                  "MDM policy commands did not all acknowledge: U2=Acknowledged, U9=Missing");
    }
}

TEST(MDMGuestChecks, CapturesStateAndPreservesArtifactsIntoTheRun) {
    testing::TempDir folder("mdm-checks");
    const MacVMBundle bundle{folder.path / "base"};
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    ASSERT_TRUE(recorder);
    testing::ThreadLoop loop(std::chrono::seconds(60));
    MDMScriptedEngine engine;
    // The first capture meets a closed exec channel and must leave a note in the transcript
    // without throwing, since a diagnostic should not end the run. The second shows that later
    // captures still work and carry their own step name.
    engine.rules = {{"profiles status", std::nullopt}};
    loop.run(captureGuestMDMState(engine, {"g"}, recorder.get(), "pre-flight"));
    engine.rules = {{"profiles status", guestChecksResult(0, "Enrolled via DEP: No\n")}};
    loop.run(captureGuestMDMState(engine, {"g"}, recorder.get(), "open-profile"));

    const auto share = folder.path / "share";
    std::filesystem::create_directories(share / "nested");
    std::ofstream(share / "morvane-mdm-ca.cer") << "cert";
    std::ofstream(share / "nested" / "x") << "x";
    // Three cases in turn: a real share is copied with its subfolders, an absent one leaves a line
    // in the transcript, and a null recorder is accepted. None of them may throw.
    preserveStagedArtifacts(share, recorder.get());
    preserveStagedArtifacts(folder.path / "absent", recorder.get());
    preserveStagedArtifacts(share, nullptr);

    const auto staged = recorder->directory() / "staged";
    EXPECT_EQ(testing::mdmFileText(staged / "morvane-mdm-ca.cer"), "cert");
    EXPECT_EQ(testing::mdmFileText(staged / "nested" / "x"), "x");
    EXPECT_EQ(std::filesystem::status(staged).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Lines are matched from "step" onwards, so whatever the recorder puts before that word is not
    // checked.
    const std::string transcript = testing::mdmFileText(recorder->directory() / "transcript.log");
    EXPECT_NE(transcript.find("step [pre-flight] guest MDM state: probe could not run\n"), std::string::npos);
    EXPECT_NE(transcript.find("step [open-profile] guest MDM state:\n  stdout:\n    Enrolled via DEP: No\n"),
              std::string::npos);
    EXPECT_NE(transcript.find("step preserved the staged artifacts into staged/\n"), std::string::npos);
    EXPECT_NE(transcript.find("step could not preserve staged artifacts: "), std::string::npos);
}

// The preserved copies of the staged profile keep the device's keys as private as the share
// did, whatever mode the files in the share had.
TEST(MDMGuestChecks, PreservedArtifactsAreReadableOnlyByTheirOwner) {
    testing::TempDir folder("mdm-checks-modes");
    const MacVMBundle bundle{folder.path / "base"};
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    ASSERT_TRUE(recorder);
    const auto share = folder.path / "share";
    std::filesystem::create_directories(share / "nested");
    std::ofstream(share / "morvane-mdm-enroll.mobileconfig") << "profile";
    std::ofstream(share / "nested" / "x") << "x";
    // The modes are set explicitly because those given at creation depend on the umask. They are
    // wider than the expected ones, so a copy that merely carried the source's modes over would
    // fail.
    ASSERT_EQ(::chmod((share / "morvane-mdm-enroll.mobileconfig").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((share / "nested" / "x").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((share / "nested").c_str(), 0755), 0);
    preserveStagedArtifacts(share, recorder.get());

    const auto staged = recorder->directory() / "staged";
    // Files must end at 0600, while the folder needs 0700 because its owner cannot enter it
    // without the execute bit.
    const struct {
        std::filesystem::path path;
        mode_t mode;
    } cases[] = {{staged / "morvane-mdm-enroll.mobileconfig", 0600},
                 {staged / "nested" / "x", 0600},
                 {staged / "nested", 0700}};
    for (const auto& entry : cases) {
        struct stat status {};
        ASSERT_EQ(::stat(entry.path.c_str(), &status), 0) << entry.path;
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those would fail the comparison too.
        EXPECT_EQ(status.st_mode & 07777, entry.mode) << entry.path;
    }
}

} // namespace
} // namespace morvane
