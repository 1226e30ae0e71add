#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "MDMEnrollmentTestSupport.h"
#include "MDMEnrollmentXPeers.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> recorderTranscriptLines(const MDMDiagnosticsRecorder& recorder) {
    std::vector<std::string> lines;
    std::istringstream text(testing::mdmFileText(recorder.directory() / "transcript.log"));
    for (std::string line; std::getline(text, line);) {
        // "[2026-12-21T17:43:36.123Z] " before every line.
        EXPECT_EQ(line.size() > 27 ? line.substr(0, 1) + line.substr(24, 3) : line, "[Z] ") << line;
        lines.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return lines;
}

fs::perms recorderMode(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

TEST(MDMDiagnosticsRecorder, StartsAPrivateRunBesideTheBundle) {
    testing::TempDir folder("mdm-recorder");
    const MacVMBundle bundle{folder.path / "storage" / "base"};
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->directory().parent_path(), folder.path / "storage" / "Diagnostics" / "base" / "MDM");
    EXPECT_TRUE(recorder->directory().filename().string().starts_with("run-enroll-"));
    EXPECT_EQ(recorder->directory().filename().string().size(), std::string("run-enroll-").size() + 8);
    EXPECT_EQ(recorderMode(recorder->directory()), fs::perms::owner_all);
    EXPECT_EQ(recorderMode(recorder->directory() / "transcript.log"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(recorder->directory() / "mdm-server-debug.log"));
    EXPECT_EQ(recorderTranscriptLines(*recorder),
              std::vector<std::string>{"step recording MDM attempt \"enroll\""});
    EXPECT_EQ(mdmDiagnosticsDirectory(MacVMBundle{folder.path / "x" / "base/"}),
              folder.path / "x/Diagnostics/base/MDM");

    // A bundle whose diagnostics cannot be made yields no recorder.
    std::ofstream(folder.path / "file") << "x";
    EXPECT_FALSE(MDMDiagnosticsRecorder::start(MacVMBundle{folder.path / "file" / "base"}, "push"));
}

TEST(MDMDiagnosticsRecorder, KeepsFrameImagesThatTellSomething) {
    testing::TempDir folder("mdm-recorder");
    auto recorder = MDMDiagnosticsRecorder::start(MacVMBundle{folder.path / "base"}, "enroll");
    ASSERT_TRUE(recorder);
    const std::vector<std::uint8_t> jpeg(900, 0x5A);
    struct Case {
        std::optional<std::vector<std::uint8_t>> jpeg;
        std::vector<std::string> lines;
        std::string state;
        bool acted;
        bool stored;
        std::string line;
    };
    const std::vector<Case> cases = {
        {jpeg, {"A"}, "S", false, true, "frame 001 state=S capture=900B text: A"},  // the first
        {jpeg, {"A"}, "S", false, false, "frame 002 state=S capture=900B text: A"}, // nothing new
        {jpeg, {"A", "B"}, "S", true, true, "frame 003 state=S acted capture=900B text: A \u23D0 B"},
        {jpeg, {"A"}, "T", false, true, "frame 004 state=T capture=900B text: A"}, // a new state
        {jpeg, {}, "T", false, true, "frame 005 state=T capture=900B text: <nothing recognized>"}, // blank
        {std::nullopt, {}, "T", false, false, "frame 006 state=T capture=nil text: <nothing recognized>"},
    };
    for (const auto& c : cases)
        recorder->recordFrame(c.jpeg, c.lines, c.state, c.acted);
    const auto lines = recorderTranscriptLines(*recorder);
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%03zu.jpg", i + 1);
        EXPECT_EQ(lines[i + 1], cases[i].line);
        EXPECT_EQ(fs::exists(recorder->directory() / name), cases[i].stored) << name;
    }
    EXPECT_EQ(recorderMode(recorder->directory() / "frame-001.jpg"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::mdmFileText(recorder->directory() / "frame-003.jpg"), std::string(900, 'Z'));

    // Frame 6 used a slot without writing a file: 5 slots are gone, 35 remain.
    for (int i = 0; i < 35; ++i)
        recorder->recordFrame(jpeg, {}, "T", false);
    EXPECT_TRUE(fs::exists(recorder->directory() / "frame-041.jpg"));
    for (int i = 0; i < 1000; ++i)
        recorder->recordFrame(jpeg, {"A"}, "T", true);
    EXPECT_FALSE(fs::exists(recorder->directory() / "frame-042.jpg"));
    const auto all = recorderTranscriptLines(*recorder);
    EXPECT_EQ(all.back(), "frame 1041 state=T acted capture=900B text: A");
}

TEST(MDMDiagnosticsRecorder, TellsABlankDisplayFromAnUnreadOne) {
    testing::TempDir folder("mdm-recorder");
    auto blank = MDMDiagnosticsRecorder::start(MacVMBundle{folder.path / "base"}, "enroll");
    for (int i = 0; i < 3; ++i)
        blank->recordFrame(std::nullopt, {}, "no-capture", false);
    EXPECT_FALSE(blank->allFramesBlank()) << "three frames are too few to tell";
    blank->recordFrame(std::nullopt, {}, "unknown", false);
    EXPECT_TRUE(blank->allFramesBlank());
    blank->recordFrame(std::nullopt, {"Wi-Fi"}, "unknown", false);
    EXPECT_FALSE(blank->allFramesBlank());
}

TEST(MDMDiagnosticsRecorder, PrunesTheOldestRunsOfBothLabels) {
    testing::TempDir folder("mdm-recorder");
    const MacVMBundle bundle{folder.path / "base"};
    const fs::path home = mdmDiagnosticsDirectory(bundle);
    fs::create_directories(home);
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> older;
    for (int i = 0; i < 6; ++i) {
        older.push_back(home /
                        ("run-" + std::string(i % 2 ? "push" : "enroll") + "-old" + std::to_string(i)));
        fs::create_directories(older.back());
        std::ofstream(older.back() / "transcript.log") << "x";
        fs::last_write_time(older.back(), now - std::chrono::hours(10 - i)); // older[0] is the oldest
    }
    fs::create_directories(home / "notes");
    fs::last_write_time(home / "notes", now - std::chrono::hours(100));
    std::ofstream(home / "approval.json") << "{}";

    auto recorder = MDMDiagnosticsRecorder::start(bundle, "push");
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(fs::exists(older[0]));
    for (int i = 1; i < 6; ++i)
        EXPECT_TRUE(fs::exists(older[i])) << older[i];
    EXPECT_TRUE(fs::exists(home / "notes"));
    EXPECT_TRUE(fs::exists(home / "approval.json"));
    EXPECT_TRUE(fs::exists(recorder->directory()));

    MDMDiagnosticsRecorder::pruneOldRuns(home, 0, recorder->directory());
    EXPECT_TRUE(fs::exists(recorder->directory())) << "the current run is never pruned";
    for (int i = 1; i < 6; ++i)
        EXPECT_FALSE(fs::exists(older[i]));
    MDMDiagnosticsRecorder::pruneOldRuns(folder.path / "absent", 0, {});
}

TEST(MDMDiagnosticsRecorder, ServerLinesGoToTheTranscriptWhileTheRunLives) {
    testing::TempDir folder("mdm-recorder");
    auto recorder = MDMDiagnosticsRecorder::start(MacVMBundle{folder.path / "base"}, "enroll");
    auto sink = recorder->protocolLogSink();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                sink("checkin from writer " + std::to_string(t));
        });
    for (auto& writer : writers)
        writer.join();
    const auto directory = recorder->directory();
    const auto lines = recorderTranscriptLines(*recorder);
    EXPECT_EQ(lines.size(), 201u);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("mdm  checkin from writer "));
    recorder.reset();
    sink("after the run"); // the recorder is gone: the line only reaches the system log
    EXPECT_EQ(testing::mdmFileText(directory / "transcript.log").find("after the run"), std::string::npos);
}

TEST(MDMApprovalDiagnostic, RecordsTheGuestStateOfAFailedApproval) {
    testing::TempDir folder("mdm-approval");
    const MacVMBundle bundle{folder.path / "base"};
    testing::ThreadLoop loop(std::chrono::seconds(60));
    testing::MDMScriptedEngine engine;
    MacVMRunResult frontmost;
    frontmost.stdout = "\"System Settings\" ASN:0x0-0x1234: /System/Applications/System Settings.app";
    MacVMRunResult profileLog;
    profileLog.stdout = std::string(30000, 'p') + "END";
    engine.rules = {{"lsappinfo", frontmost}, {"com.apple.TCC", std::nullopt}, {"ManagedClient", profileLog}};
    auto recorder = MDMDiagnosticsRecorder::start(bundle, "enroll");

    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    const auto file =
        loop.run(recordMDMApprovalDiagnostic(engine, bundle, {"base-provision"}, jpeg,
                                             {{"Enroll", {}}, {"a/b", {}}}, "no approval", recorder.get()));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, recorder->directory() / "approval.json");
    EXPECT_EQ(recorderMode(*file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::mdmFileText(recorder->directory() / "approval-final.jpg"),
              std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(engine.commands,
              (std::vector<std::string>{
                  "/usr/bin/lsappinfo front",
                  "sudo /usr/bin/log show --last 2m --style compact --predicate 'subsystem == "
                  "\"com.apple.TCC\"'",
                  "sudo /usr/bin/log show --last 10m --style compact --predicate 'subsystem == "
                  "\"com.apple.ManagedClient\" OR process == \"mdmclient\" OR process == \"profiles\"'",
              }));
    const std::string json = testing::mdmFileText(*file);
    const auto at = [&](const char* key) { return json.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("capturedAt"), at("frontmostUI"));
    EXPECT_LT(at("frontmostUI"), at("profileInstallLog"));
    EXPECT_LT(at("profileInstallLog"), at("reason"));
    EXPECT_LT(at("reason"), at("recognizedText"));
    EXPECT_LT(at("recognizedText"), at("screenshotFile"));
    EXPECT_LT(at("screenshotFile"), at("tccAttribution"));
    EXPECT_NE(json.find("\"tccAttribution\" : \"unavailable\""), std::string::npos);
    EXPECT_NE(json.find("\\/System\\/Applications\\/System Settings.app"), std::string::npos);
    EXPECT_NE(json.find("\"a\\/b\""), std::string::npos);
    EXPECT_NE(json.find("\"" + std::string(23997, 'p') + "END\""), std::string::npos);
    EXPECT_EQ(json.find(std::string(23998, 'p')), std::string::npos);
    EXPECT_NE(json.find("\"screenshotFile\" : \"approval-final.jpg\""), std::string::npos);
    EXPECT_NE(testing::mdmFileText(recorder->directory() / "transcript.log")
                  .find("step approval failed: no approval"),
              std::string::npos);
}

TEST(MDMApprovalDiagnostic, WithoutARecorderOrCaptureLandsInTheBundlesFolder) {
    testing::TempDir folder("mdm-approval");
    const MacVMBundle bundle{folder.path / "base"};
    testing::ThreadLoop loop(std::chrono::seconds(60));
    testing::MDMScriptedEngine engine;
    for (const char* reason : {"first", "second"}) {
        const auto file =
            loop.run(recordMDMApprovalDiagnostic(engine, bundle, {"g"}, std::nullopt, {}, reason, nullptr));
        ASSERT_TRUE(file);
        EXPECT_EQ(*file, mdmDiagnosticsDirectory(bundle) / "approval.json");
    }
    const std::string json = testing::mdmFileText(mdmDiagnosticsDirectory(bundle) / "approval.json");
    EXPECT_NE(json.find("\"reason\" : \"second\""), std::string::npos);
    EXPECT_EQ(json.find("screenshotFile"), std::string::npos);
    EXPECT_NE(json.find("\"recognizedText\" : []"), std::string::npos);
    EXPECT_NE(json.find("\"frontmostUI\" : \"\""), std::string::npos);
    EXPECT_FALSE(fs::exists(mdmDiagnosticsDirectory(bundle) / "approval-final.jpg"));

    // A folder that cannot be made: nothing written, no guest command run.
    std::ofstream(folder.path / "file") << "x";
    engine.commands.clear();
    EXPECT_FALSE(loop.run(recordMDMApprovalDiagnostic(engine, MacVMBundle{folder.path / "file" / "b"}, {"g"},
                                                      std::nullopt, {}, "r", nullptr)));
    EXPECT_TRUE(engine.commands.empty());
}

} // namespace
} // namespace morvane
