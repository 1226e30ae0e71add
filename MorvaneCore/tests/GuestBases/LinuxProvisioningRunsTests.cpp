// The console cleaning and tails, the one-shot resumer, the agent wait's refusals and the
// failure sentence and debug report of a failed Linux base provisioning.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "GuestBases/LinuxBaseTestContext.h"
#include "MorvaneCore/GuestBases/LinuxProvisioningRuns.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace fs = std::filesystem;

std::string linuxRunsTestRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(LinuxConsoleLog, ControlSequencesAndBlankLinesAreRemoved) {
    const struct {
        std::string raw;
        std::string clean;
    } cases[] = {
        {"\x1B[1;32mOK\x1B[0m\r\n", "OK"},
        {"a\x1B]0;title\x07"
         "b",
         "ab"},
        {"a\x1B]0;title without end b", "a"},
        {"a\x1BP device \x1B x \x1B\\b", "ab"},
        {"x\x1B\\y", "xy"},
        {"\x1B[12", ""},
        {"tail\x1B", "tail"},
        {"\x1B"
         "7saved\x1B"
         "8",
         "saved"},
        {"  indented\t \n\n   \n\t\xC2\xA0 non-breaking\xE3\x80\x80\nlast", "indented\nnon-breaking\nlast"},
        {"bell\x07 del\x7F nul", "bell del nul"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"\n\n\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvane::sanitizeConsoleLog(c.raw), c.clean) << ::testing::PrintToString(c.raw);
}

TEST(LinuxConsoleLog, TailKeepsTheLastNonEmptyLines) {
    morvane::testing::TempDir dir("linux-console");
    std::ofstream(dir.path / "three.log") << "one\r\n\x1B[33mtwo\x1B[0m\n\nthree\n";
    EXPECT_EQ(morvane::consoleTail(dir.path / "three.log", 8), "one\ntwo\nthree");
    EXPECT_EQ(morvane::consoleTail(dir.path / "three.log", 2), "two\nthree");
    std::ofstream(dir.path / "blank.log") << "   \n\t\n\r\n";
    EXPECT_EQ(morvane::consoleTail(dir.path / "blank.log", 8), "");
    EXPECT_EQ(morvane::consoleTail(dir.path / "missing.log", 8), "");
    std::ofstream(dir.path / "bad.log", std::ios::binary) << "ok \xFF\xFE end\n";
    EXPECT_EQ(morvane::consoleTail(dir.path / "bad.log", 8), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(LinuxOnceResumer, DeliversOnlyTheFirstValueOnce) {
    {
        morvane::OnceResumer resumer;
        resumer.fire(true);
        std::vector<bool> got;
        resumer.attach([&](bool value) { got.push_back(value); });
        EXPECT_EQ(got, std::vector<bool>{true}) << "a late waiter gets the value at once";
    }
    {
        morvane::OnceResumer resumer;
        std::vector<bool> got;
        resumer.attach([&](bool value) { got.push_back(value); });
        EXPECT_TRUE(got.empty());
        resumer.fire(false);
        resumer.fire(true);
        EXPECT_EQ(got, std::vector<bool>{false});
    }
    // A stop and a time-out racing from two threads: exactly one reaches the waiter.
    for (int round = 0; round < 200; ++round) {
        morvane::OnceResumer resumer;
        std::atomic<int> calls{0};
        std::atomic<bool> value{false};
        resumer.attach([&](bool v) {
            value = v;
            ++calls;
        });
        std::thread stop([&] { resumer.fire(true); });
        std::thread timeout([&] { resumer.fire(false); });
        stop.join();
        timeout.join();
        resumer.fire(!value);
        ASSERT_EQ(calls.load(), 1) << "round " << round;
    }
}

TEST(LinuxAgentWait, GivesUpWithoutAnAgent) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(60));
    morvane::testing::TempDir dir("linux-agent-wait");
    fs::permissions(dir.path, fs::perms::owner_all);
    auto channel = std::make_shared<morvane::MacVMUnixSocketChannel>(dir.path);
    const auto started = std::chrono::steady_clock::now();
    try {
        loop.run(morvane::awaitAgentReadyOnInstance(channel, 0));
        ADD_FAILURE() << "a limit of zero waited for an agent";
    } catch (const morvane::MacVMError& error) {
        EXPECT_STREQ(
            error.what(),
            "The guest agent never became reachable: the Linux guest agent never answered within the boot "
            "deadline");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "no attempt for a zero limit";
    // One refused attempt and its pause, then the deadline.
    EXPECT_THROW(loop.run(morvane::awaitAgentReadyOnInstance(channel, 0.5)), morvane::MacVMError);
    const auto [code, output] = loop.run(morvane::runOnInstance(channel, "echo hi"));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(output, "");
}

TEST(LinuxProvisionFailure, SentenceCarriesTheConsoleTailAndTheReport) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(30));
    morvane::testing::TempDir dir("linux-failure");
    morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
    const morvane::MacVMBundle bundle{dir.path / "linux-base"};
    fs::create_directories(bundle.root);
    std::ofstream(bundle.root / "vmlinux") << "kernel Linux version 6.1.0-59-amd64 (x)";
    std::ofstream(bundle.root / "provision.log") << "\x1B[0mboot 1\nboot 2\n[morvane-provision] Waiting\n";

    const morvane::MacVMError failure =
        morvane::linuxProvisionFailure(context.settings(), bundle, "the agent handshake", "agent gone");
    EXPECT_EQ(failure.kind(), morvane::MacVMError::Kind::provisionFailed);
    EXPECT_EQ(std::string(failure.what()),
              "Failed to provision the base VM: Linux base provisioning failed during the agent handshake: "
              "agent gone\n"
              "Guest console (last lines):\nboot 1\nboot 2\n[morvane-provision] Waiting\n"
              "Debug report: " +
                  (bundle.root / "debug-report.txt").string() +
                  "\nFor a verbose guest console, enable morvane.linuxvm.baseBuildDebug and rebuild "
                  "(docs/LINUX_VM.md §Debugging a failed base build).");

    const std::string report = linuxRunsTestRead(bundle.root / "debug-report.txt");
    EXPECT_EQ(report.rfind("Morvane Linux base build — debug report\ngenerated: 20", 0), 0u) << report;
    for (const char* line :
         {"\nfailed phase: the agent handshake\nerror: agent gone\n\n[recipe]\n",
          "\nkernel release booted: 6.1.0-59-amd64\n",
          "\ndebug switch (morvane.linuxvm.baseBuildDebug): false\n",
          "\n[bootstrap.log tail]\n(missing or empty)\n\n[provision.log tail]\nboot 1\nboot 2\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\nin\n" << report;

    // With the debug switch on there is no hint; without a writable bundle the log is named.
    context.settings().set(morvane::MacVMSettings::linuxBaseBuildDebugKey, true);
    const morvane::MacVMBundle gone{dir.path / "no-such-bundle"};
    const std::string text =
        morvane::linuxProvisionFailure(context.settings(), gone, "first-boot provisioning", "x").what();
    EXPECT_EQ(
        text,
        "Failed to provision the base VM: Linux base provisioning failed during first-boot provisioning: x\n"
        "Debug report: " +
            (gone.root / "provision.log").string());
}

TEST(LinuxProvisionFailure, ReportNamesTheSourcesInUse) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(30));
    morvane::testing::TempDir dir("linux-report");
    morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
    const morvane::MacVMBundle bundle{dir.path};
    std::string report =
        morvane::linuxDebugReportText(context.settings(), bundle, "p", "e", "2026-01-02T03:04:05Z");
    EXPECT_NE(report.find("\ngenerated: 2026-01-02T03:04:05Z\n"), std::string::npos);
    EXPECT_NE(report.find("\nrootfs: Debian bookworm"), std::string::npos);
    EXPECT_NE(report.find("\nkernel release booted: unknown\n"), std::string::npos);
    context.settings().set(morvane::MacVMSettings::linuxRootfsURLKey, std::string("not a url"));
    context.settings().set(morvane::MacVMSettings::linuxRootfsImageKey,
                           std::string("registry.example/r@sha256:ab"));
    context.settings().set(morvane::MacVMSettings::linuxKernelURLKey, std::string(" https://h/k "));
    report = morvane::linuxDebugReportText(context.settings(), bundle, "p", "e", "t");
    EXPECT_NE(report.find("\nkernel: https://h/k\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nrootfs: registry.example/r@sha256:ab\n"), std::string::npos) << report;
}

} // namespace
