// The agent wait, the guest shutdown and the output collection around a base guest, against the
// real guest agent as a local process (and an agent of an older protocol, in Python).

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "GuestBaseRunsRig.h"
#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Platform/EventChannel.h"

namespace morvane {
namespace {

using base_runs::BaseRunsCountingChannel;
using base_runs::BaseRunsRig;

// Answers every ping with protocol version 1.
constexpr const char* baseGuestOldAgent = R"PY(
import json, os, socket, sys, threading
path = sys.argv[sys.argv.index("--socket") + 1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
def serve(conn):
    with conn, conn.makefile("rwb") as stream:
        for line in stream:
            stream.write(json.dumps({"ok": True, "version": 1}).encode() + b"\n")
            stream.flush()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

std::string baseGuestFailure(BaseRunsRig& rig, boost::asio::awaitable<void> work) {
    try {
        rig.run(std::move(work));
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
        return error.what();
    }
    return "no error";
}

TEST(MacVMBaseGuestAgentWait, ReturnsOnceTheRealAgentAnswers) {
    BaseRunsRig rig;
    MacVMMachine guest = rig.machine("base-app-install");
    rig.run(guest.instance->start());
    auto counting = std::make_shared<BaseRunsCountingChannel>(guest.channel);
    rig.run(awaitAgentReady(counting, "base-app-install", 60, BaseRunsRig::fastLimits()));
    EXPECT_GE(counting->connects(), 1);
}

TEST(MacVMBaseGuestAgentWait, ATimeOfZeroFailsWithoutConnecting) {
    BaseRunsRig rig;
    auto counting = std::make_shared<BaseRunsCountingChannel>(
        std::make_shared<MacVMUnixSocketChannel>(rig.folder() / "nowhere"));
    const std::string message = baseGuestFailure(rig, awaitAgentReady(counting, "base-consent", 0));
    EXPECT_EQ(message,
              "The guest agent never became reachable: the in-guest agent never answered a vsock ping "
              "during \"base-consent\" within 0s. The agent runs as an Aqua LaunchAgent, so the usual "
              "cause is a guest that did not auto-login into the agent account.");
    EXPECT_EQ(counting->connects(), 0);
}

TEST(MacVMBaseGuestAgentWait, AnAgentOfAnotherProtocolVersionCountsAsSilent) {
    BaseRunsRig rig;
    base_runs::baseRunsWriteFile(rig.folder() / "old-agent.py", baseGuestOldAgent);
    MacVMMachine guest = rig.machine("old", {"/usr/bin/python3", (rig.folder() / "old-agent.py").string()});
    rig.run(guest.instance->start());
    auto counting = std::make_shared<BaseRunsCountingChannel>(guest.channel);
    // The fraction of the time-out is not shown.
    const std::string message = baseGuestFailure(
        rig, awaitAgentReady(counting, "base-package-install", 2.9, BaseRunsRig::fastLimits()));
    EXPECT_NE(message.find("during \"base-package-install\" within 2s. "), std::string::npos) << message;
    // It kept trying until the deadline.
    EXPECT_GE(counting->connects(), 2);
}

// The collection of a stream the test feeds; `failAtEnd` ends it with an error.
std::string baseGuestDrained(BaseRunsRig& rig, std::vector<std::string> lines, std::size_t cap,
                             bool failAtEnd = false) {
    auto channel = std::make_shared<EventChannel<std::string>>();
    auto reader = EventChannel<std::string>::reader(channel);
    for (std::string& line : lines)
        channel->yield(std::move(line));
    channel->finish(failAtEnd ? std::make_exception_ptr(std::runtime_error("stream broke")) : nullptr);
    return rig.run(drainLines(*reader, cap));
}

TEST(MacVMBaseGuestDrainLines, KeepsLinesWhileBelowTheCapAndReadsTheRest) {
    BaseRunsRig rig;
    struct Case {
        std::vector<std::string> lines;
        std::size_t cap;
        bool failAtEnd;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"aaaa", "bbbbbbbbbbbb", "c"},
         10,
         false,
         "aaaa\nbbbbbbbbbbbb"}, // 5, then 18: past the cap by one line
        {{"aaaa", "b"}, 0, false, ""},
        {{"one", "two"}, 65'536, false, "one\ntwo"},
        {{"kept", "also kept"}, 65'536, true, "kept\nalso kept"}, // a failing stream keeps what came
        {{"a\xFF"
          "b"},
         65'536,
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {{}, 65'536, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(baseGuestDrained(rig, c.lines, c.cap, c.failAtEnd), c.expected) << c.cap;
}

TEST(MacVMBaseGuestDrainLines, ReadsAGuestCommandToItsEndPastTheCap) {
    BaseRunsRig rig;
    MacVMMachine guest = rig.liveGuest("drain");
    auto exec = rig.run(MacVMExecChannel::open(
        guest.channel, "drain", "yes 0123456789 | head -n 20000; echo done", rig.context().get_executor()));
    exec->closeStdin();
    const std::string text = rig.run(drainLines(exec->stdoutLines(), 65'536));
    // 11 bytes a line: the line that reaches the cap is the last kept.
    EXPECT_EQ(text.size(), 5958u * 11 - 1);
    EXPECT_EQ(rig.run(exec->wait()), 0);
}

TEST(MacVMBaseGuestShutdown, TheMacOSPasswordReachesSudoOnItsInputOnly) {
    EXPECT_EQ(baseGuestShutdownCommand(GuestOS::macOS), "'/usr/bin/sudo' -S -k /sbin/shutdown -h now");
    BaseRunsRig rig;
    // A sudo that keeps what it was given and powers nothing off.
    const std::filesystem::path sudo = rig.folder() / "bin" / "recording-sudo";
    base_runs::baseRunsWriteFile(sudo,
                                 "#!/bin/sh\nprintf '%s\\n' \"$*\" >\"$0.args\"\ncat >\"$0.input.part\"\n"
                                 "mv \"$0.input.part\" \"$0.input\"\n",
                                 std::filesystem::perms::owner_all);
    MacVMMachine guest = rig.liveGuest("base-consent");
    const std::string password = "it's a \"pass\" $word\\n";
    MacVMBaseGuestShutdown how;
    how.sudoProgram = sudo.string();
    how.resolveAgentPassword = [password] { return password; };
    how.awaitStopped = [&sudo](std::shared_ptr<MacVMInstance> instance,
                               double) -> boost::asio::awaitable<void> {
        BaseRunsRig::eventually([&] { return std::filesystem::exists(sudo.string() + ".input"); });
        co_await instance->stop();
    };
    rig.run(shutdownBaseGuest(guest, GuestOS::macOS, how));
    EXPECT_EQ(base_runs::baseRunsReadFile(sudo.string() + ".input"), password + "\n");
    EXPECT_EQ(base_runs::baseRunsReadFile(sudo.string() + ".args"), "-S -k /sbin/shutdown -h now\n");
    EXPECT_FALSE(guest.instance->processID());
}

TEST(MacVMBaseGuestShutdown, ALinuxGuestPowersItselfOffThroughItsAgent) {
    BaseRunsRig rig;
    MacVMMachine guest = rig.liveGuest("linux-base");
    ASSERT_TRUE(guest.instance->processID());
    std::atomic<bool> forced{false};
    MacVMBaseGuestShutdown how;
    // The wait sees the guest go by itself, well before its own forced stop.
    how.awaitStopped = [&forced](std::shared_ptr<MacVMInstance> instance,
                                 double) -> boost::asio::awaitable<void> {
        if (!BaseRunsRig::eventually([&] { return !instance->processID(); })) {
            forced = true;
            co_await instance->stop();
        }
    };
    rig.run(shutdownBaseGuest(guest, GuestOS::linux, how));
    EXPECT_FALSE(forced);
    EXPECT_FALSE(guest.instance->processID());
}

TEST(MacVMBaseGuestShutdown, AnUnreachableGuestIsStoppedByForceWithoutAnError) {
    BaseRunsRig rig;
    // A machine whose agent never answers, and no password to be had.
    MacVMMachine guest = rig.machine("mute", {"/bin/sh", "-c", "exec sleep 600"});
    rig.run(guest.instance->start());
    MacVMBaseGuestShutdown how;
    how.resolveAgentPassword = []() -> std::string { throw std::runtime_error("no password stored"); };
    how.stopSeconds = 1;
    rig.run(shutdownBaseGuest(guest, GuestOS::macOS, how));
    EXPECT_FALSE(guest.instance->processID());
}

TEST(MacVMBaseGuestFailureDetail, IsTheStandardErrorOrTheExitStatus) {
    EXPECT_EQ(guestFailureDetail("tar: short read", 2), "tar: short read");
    EXPECT_EQ(guestFailureDetail("", 2), "guest exit 2");
    EXPECT_EQ(guestFailureDetail("", -1), "guest exit -1");
}

} // namespace
} // namespace morvane
