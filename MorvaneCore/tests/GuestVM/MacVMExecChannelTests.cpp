// Commands run through the real guest agent, started as a local process on a Unix socket.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneProtocol/Base64.h"
#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace asio = boost::asio;
using morvane::MacVMAgentError;
using morvane::MacVMError;
using morvane::MacVMExecChannel;
using morvane::MacVMGuestChannel;
using morvane::MacVMLocalProcessConfig;
using morvane::MacVMLocalProcessInstance;
using morvane::MacVMUnixSocketChannel;

constexpr auto execChannelBound = std::chrono::seconds(90);

class ExecChannelLoop : public morvane::testing::ThreadLoop {
public:
    ExecChannelLoop() : ThreadLoop(execChannelBound) {}
};

template <class Condition> bool execChannelEventually(Condition condition) {
    return morvane::testing::eventually(condition, execChannelBound);
}

struct ExecChannelOutcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::int32_t code = -2;
};

asio::awaitable<std::vector<std::string>> execChannelDrain(MacVMExecChannel::Lines& lines) {
    std::vector<std::string> all;
    for (;;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        if (!line) co_return all;
        all.push_back(std::move(*line));
    }
}

// Both streams to their end, then the exit code.
asio::awaitable<ExecChannelOutcome> execChannelCollect(std::shared_ptr<MacVMExecChannel> channel) {
    using namespace asio::experimental::awaitable_operators;
    ExecChannelOutcome outcome;
    auto both = execChannelDrain(channel->stdoutLines()) && execChannelDrain(channel->stderrLines());
    auto [out, err] = co_await std::move(both);
    outcome.out = std::move(out);
    outcome.err = std::move(err);
    auto waiting = channel->wait();
    outcome.code = co_await std::move(waiting);
    co_return outcome;
}

asio::awaitable<std::optional<std::string>> execChannelNextLine(MacVMExecChannel::Lines* lines) {
    auto next = lines->next();
    co_return co_await std::move(next);
}

std::string execChannelJoin(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines)
        all += line + '\n';
    return all;
}

bool execChannelProcessGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The agent program on "2035.sock" in a private folder of its own.
class ExecChannelRig : public ::testing::Test {
protected:
    void SetUp() override { startAgent({{"MORVANE_TOLM_DISABLE", "1"}}); }

    void startAgent(std::vector<std::pair<std::string, std::string>> environment) {
        MacVMLocalProcessConfig config;
        config.runtimeDirectory = folder_.path / "run";
        channel_ = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
        config.argv = {morvane::testing::builtVMAgentExecutable(), "--socket",
                       channel_->socketPath(2035).string()};
        config.environment = std::move(environment);
        config.stopGrace = std::chrono::seconds(5);
        std::filesystem::remove(channel_->socketPath(2035));
        agent_ = std::make_shared<MacVMLocalProcessInstance>(loop_.executor(), config, "exec-agent");
        loop_.run(agent_->start());
        // Ready once it answers an exec (an agent that cannot start commands answers too).
        ASSERT_TRUE(execChannelEventually([&] {
            try {
                return run("exit 0").code != -1;
            } catch (const MacVMError&) {
                return false;
            }
        }));
    }

    void TearDown() override {
        if (agent_) loop_.run(agent_->stop());
        for (const pid_t group : groups_)
            ::kill(-group, SIGKILL);
    }

    std::shared_ptr<MacVMExecChannel> open(const std::string& command) {
        return loop_.run(MacVMExecChannel::open(channel_, "exec-test", command, loop_.executor()));
    }

    ExecChannelOutcome run(const std::string& command) {
        return loop_.run(execChannelCollect(open(command)));
    }

    std::optional<std::string> nextLine(MacVMExecChannel::Lines& lines) {
        return loop_.run(execChannelNextLine(&lines));
    }

    // The command's process group, which it wrote as its shell's pid to "group"; killed at the end.
    pid_t commandGroup() {
        const auto file = folder_.path / "group";
        pid_t group = 0;
        EXPECT_TRUE(execChannelEventually([&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> group) && group > 0;
        }));
        if (group > 0) groups_.push_back(group);
        return group;
    }
    std::string groupFile() const { return (folder_.path / "group").string(); }

    morvane::testing::TempDir folder_{"morvane-execchan"};
    ExecChannelLoop loop_;
    std::shared_ptr<MacVMUnixSocketChannel> channel_;
    std::shared_ptr<MacVMLocalProcessInstance> agent_;
    std::vector<pid_t> groups_;
};

TEST_F(ExecChannelRig, ExitCodesAndLineSplitting) {
    struct Case {
        std::string command;
        std::int32_t code;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    const std::vector<Case> cases = {
        {"exit 3", 3, {}, {}},
        {"true", 0, {}, {}},
        // A carriage return stays part of its line; a last line without a line feed still comes.
        {"printf 'a\\n\\nb\\r\\nc'; printf 'x\\ny' >&2", 0, {"a", "", "b\r", "c"}, {"x", "y"}},
        {"echo before; kill -KILL $$", 128 + SIGKILL, {"before"}, {}},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.command);
        EXPECT_EQ(outcome.code, c.code) << c.command;
        EXPECT_EQ(outcome.out, c.out) << c.command;
        EXPECT_EQ(outcome.err, c.err) << c.command;
    }
}

TEST_F(ExecChannelRig, StdinRoundTripWaitsForASlowReaderAndDropsNothing) {
    // The command does not read for a while, so the input backs up far beyond the socket buffers.
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + " of the input\n";
    auto channel = open("sleep 2; cat; echo done >&2");
    auto collecting = std::async(std::launch::async, [&] { return loop_.run(execChannelCollect(channel)); });
    EXPECT_TRUE(loop_.run(channel->writeStdin(input, std::chrono::steady_clock::now() + execChannelBound)));
    loop_.run(channel->writeLine("last"));
    channel->closeStdin();
    const auto outcome = collecting.get();
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, std::vector<std::string>{"done"});
    const std::string echoed = execChannelJoin(outcome.out);
    ASSERT_EQ(echoed.size(), input.size() + 5);
    EXPECT_TRUE(echoed == input + "last\n");
    // Input after the end of input, or after the channel ended, is refused.
    EXPECT_THROW(loop_.run(channel->writeLine("late")), MacVMAgentError);
    EXPECT_FALSE(loop_.run(channel->writeStdin("late", std::chrono::steady_clock::now() + execChannelBound)));
}

TEST_F(ExecChannelRig, InputPastItsDeadlineIsReportedNotSent) {
    auto channel = open("echo $$ > '" + groupFile() + "'; sleep 600");
    commandGroup();
    // Nobody reads: the input cannot all go before the deadline.
    const std::string input(16 * 1024 * 1024, 'z');
    EXPECT_FALSE(
        loop_.run(channel->writeStdin(input, std::chrono::steady_clock::now() + std::chrono::seconds(1))));
    channel->forceCloseStreams();
    EXPECT_EQ(loop_.run(channel->wait()), -1);
}

TEST_F(ExecChannelRig, StreamsTenMegabytesInOrder) {
    auto channel = open("i=0; while [ $i -lt 10240 ]; do printf '%01019d\\n' $i; i=$((i+1)); done");
    const auto started = channel->lastActivityNanos();
    const auto outcome = loop_.run(execChannelCollect(channel));
    EXPECT_EQ(outcome.code, 0);
    ASSERT_EQ(outcome.out.size(), 10240u);
    bool ordered = true;
    for (std::size_t i = 0; i < outcome.out.size() && ordered; ++i)
        ordered = outcome.out[i].size() == 1019 && std::stoul(outcome.out[i]) == i;
    EXPECT_TRUE(ordered);
    EXPECT_GT(channel->lastActivityNanos(), started);
    EXPECT_EQ(channel->exitCode(), 0);
}

TEST_F(ExecChannelRig, ASignalReachesTheCommand) {
    auto channel = open("trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.1; done");
    EXPECT_EQ(nextLine(channel->stdoutLines()), "ready");
    channel->sendSignal(SIGTERM);
    const auto outcome = loop_.run(execChannelCollect(channel));
    EXPECT_EQ(outcome.out, std::vector<std::string>{"got-term"});
    EXPECT_EQ(outcome.code, 7);
}

TEST_F(ExecChannelRig, TheAgentDyingMidCommandEndsTheChannel) {
    auto channel = open("echo $$ > '" + groupFile() + "'; echo started; exec sleep 600");
    EXPECT_EQ(nextLine(channel->stdoutLines()), "started");
    commandGroup();
    const auto agentPid = agent_->processID();
    ASSERT_TRUE(agentPid);
    ::kill(*agentPid, SIGKILL);
    const auto outcome = loop_.run(execChannelCollect(channel));
    EXPECT_EQ(outcome.code, -1);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_THROW(loop_.run(channel->writeLine("after")), MacVMAgentError);
    channel->sendSignal(SIGTERM); // nothing to send it on; must not fail
}

TEST_F(ExecChannelRig, ForceCloseEndsAtOnceAndTheAgentKillsTheCommand) {
    auto channel = open("echo $$ > '" + groupFile() + "'; echo started; sleep 600");
    EXPECT_EQ(nextLine(channel->stdoutLines()), "started");
    const pid_t group = commandGroup();
    channel->forceCloseStreams();
    EXPECT_EQ(channel->exitCode(), -1);
    const auto outcome = loop_.run(execChannelCollect(channel));
    EXPECT_EQ(outcome.code, -1);
    EXPECT_TRUE(execChannelEventually([&] { return execChannelProcessGone(group); }));
}

TEST_F(ExecChannelRig, RequestsBeyondTheAgentsLineLimitAreRefusedWhole) {
    // `{"command":"…","op":"exec"}`: 26 bytes around a command without characters to escape.
    const std::size_t room = MacVMExecChannel::agentLineLimitBytes - 26;
    const std::string prefix = ": ";
    const std::string fits = prefix + std::string(room - prefix.size(), 'q');
    try {
        open(fits + "q");
        ADD_FAILURE() << "a request past the limit was sent";
    } catch (const MacVMAgentError& error) {
        EXPECT_EQ(error.kind(), MacVMAgentError::Kind::protocolError);
    }
    // At the limit the agent takes the request; the system then refuses an argument that long,
    // which the agent reports as a command it could not start.
    const auto outcome = run(fits);
    EXPECT_EQ(outcome.code, MacVMExecChannel::spawnFailedCode);
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_NE(outcome.err.back().find("could not launch"), std::string::npos) << outcome.err.back();
}

TEST_F(ExecChannelRig, AnAgentThatCannotStartCommandsReports127) {
    if (std::filesystem::exists("/usr/local/bin/tolm")) GTEST_SKIP() << "an agent shell is installed here";
    loop_.run(agent_->stop());
    startAgent({});
    const auto outcome = run("echo never");
    EXPECT_EQ(outcome.code, 127);
    EXPECT_TRUE(outcome.out.empty());
    ASSERT_EQ(outcome.err.size(), 1u);
    EXPECT_NE(outcome.err[0].find("tolm"), std::string::npos) << outcome.err[0];
}

TEST(ExecChannelOpen, AnUnreachableAgentNamesTheGuest) {
    ExecChannelLoop loop;
    morvane::testing::TempDir folder("morvane-execchan-none");
    auto channel = std::make_shared<MacVMUnixSocketChannel>(folder.path);
    try {
        loop.run(MacVMExecChannel::open(channel, "lin-guest", "true", loop.executor()));
        ADD_FAILURE() << "opened a channel to nothing";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::agentUnavailable);
        EXPECT_EQ(error.payload().rfind("could not open an exec channel to \"lin-guest\": ", 0), 0u)
            << error.payload();
    }
}

// The guest's end as a bare socket, for frames the agent itself never sends.
class ExecChannelWire {
public:
    explicit ExecChannelWire(ExecChannelLoop& loop) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        guest_ = ends[1];
        MacVMGuestChannel::Stream host(loop.executor(), asio::generic::stream_protocol(AF_UNIX, 0), ends[0]);
        channel_ = MacVMExecChannel::start(std::move(host), "the command");
    }
    ~ExecChannelWire() { closeGuest(); }
    MacVMExecChannel& channel() { return *channel_; }
    std::shared_ptr<MacVMExecChannel> shared() { return channel_; }

    void send(const std::string& bytes) {
        ASSERT_EQ(::write(guest_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void closeGuest() {
        if (guest_ >= 0) ::close(guest_);
        guest_ = -1;
    }
    // The next line the host sent, without its line feed; empty when none came in time.
    std::string nextLine() {
        const auto deadline = std::chrono::steady_clock::now() + execChannelBound;
        for (;;) {
            if (const auto feed = received_.find('\n'); feed != std::string::npos) {
                std::string line = received_.substr(0, feed);
                received_.erase(0, feed + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {};
            pollfd watched{guest_, POLLIN, 0};
            if (::poll(&watched, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(guest_, buffer, sizeof buffer);
            if (count <= 0) return {};
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int guest_ = -1;
    std::string received_;
    std::shared_ptr<MacVMExecChannel> channel_;
};

std::string execChannelOutFrame(const char* tag, std::string_view bytes) {
    return std::string("{\"t\":\"") + tag + "\",\"d\":\"" + morvane::base64::encode(bytes) + "\"}\n";
}

TEST(ExecChannelFrames, FramesFromTheGuestDecideLinesAndExitCode) {
    struct Case {
        const char* what;
        std::string frames;
        bool closeAfter;
        std::vector<std::string> out;
        std::vector<std::string> err;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"exit without a code",
         execChannelOutFrame("o", "a\nb") + "{\"t\":\"x\"}\n",
         false,
         {"a", "b"},
         {},
         0},
        {"fractional code", "{\"t\":\"x\",\"code\":2.5}\n", false, {}, {}, 0},
        {"code beyond 32 bits", "{\"t\":\"x\",\"code\":4294967296}\n", false, {}, {}, 0},
        {"could not start, no message",
         execChannelOutFrame("e", "warn\n") + "{\"t\":\"err\"}\n",
         false,
         {},
         {"warn", "the guest could not run the command"},
         127},
        {"malformed and unknown frames are passed over",
         "garbage\n{\"t\":5}\n{\"t\":\"zz\"}\n{\"t\":\"o\",\"d\":\"!!\"}\n[1]\n" +
             execChannelOutFrame("o", "ok\n") + "{\"t\":\"x\",\"code\":4}\n",
         false,
         {"ok"},
         {},
         4},
        // The agent's own spelling is decoded without the parser; any other must mean the same.
        {"output frames spelled otherwise than the agent writes them",
         "{\"d\":\"aGkK\",\"t\":\"o\"}\n{\"t\":\"o\", \"d\":\"YQo=\"}\n{\"t\":\"o\",\"d\":\"\\/\\/8K\"}\n"
         "{\"t\":\"o\",\"d\":\"Yg==\",\"z\":1}\n{\"t\":\"o\",\"d\":\"Cg==\"}\n{\"t\":\"e\",\"d\":\"\"}\n"
         "{\"t\":\"x\",\"code\":0}\n",
         false,
         {"hi", "a", "\xff\xff", "b"},
         {},
         0},
        {"output frames that are not what they seem are passed over",
         "{\"t\":\"o\",\"d\":\"aG=K\"}\n{\"t\":\"o\",\"d\":\"aGkK\"}x\n{\"t\":\"o\",\"d\":\"aGk\"}\n"
         "{\"t\":\"o\",\"d\":5}\n{\"t\":\"e\",\"d\":\"====\"}\n" +
             execChannelOutFrame("e", "two\nlines\n") + "{\"t\":\"x\",\"code\":1}\n",
         false,
         {},
         {"two", "lines"},
         1},
        {"nothing is read after the exit",
         "{\"t\":\"x\",\"code\":3}\n" + execChannelOutFrame("o", "late\n"),
         false,
         {},
         {},
         3},
        {"the connection ends before the exit",
         execChannelOutFrame("o", "partial"),
         true,
         {"partial"},
         {},
         -1},
    };
    ExecChannelLoop loop;
    for (const Case& c : cases) {
        ExecChannelWire wire(loop);
        EXPECT_EQ(wire.nextLine(), R"({"command":"the command","op":"exec"})") << c.what;
        wire.send(c.frames);
        if (c.closeAfter) wire.closeGuest();
        const auto outcome = loop.run(execChannelCollect(wire.shared()));
        EXPECT_EQ(outcome.out, c.out) << c.what;
        EXPECT_EQ(outcome.err, c.err) << c.what;
        EXPECT_EQ(outcome.code, c.code) << c.what;
    }
}

TEST(ExecChannelFrames, HostFramesAndEveryWaiterServedOnce) {
    ExecChannelLoop loop;
    ExecChannelWire wire(loop);
    MacVMExecChannel& channel = wire.channel();
    EXPECT_EQ(wire.nextLine(), R"({"command":"the command","op":"exec"})");
    loop.run(channel.writeLine("hi"));
    EXPECT_EQ(wire.nextLine(), R"({"d":"aGkK","t":"i"})");
    channel.sendSignal(15);
    EXPECT_EQ(wire.nextLine(), R"({"n":15,"t":"sig"})");
    channel.closeStdin();
    EXPECT_EQ(wire.nextLine(), R"({"t":"eof"})");
    EXPECT_FALSE(channel.exitCode());

    std::vector<std::future<std::int32_t>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return loop.run(channel.wait()); }));
    wire.send("{\"t\":\"x\",\"code\":9}\n");
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.get(), 9);
    EXPECT_EQ(loop.run(channel.wait()), 9);
    EXPECT_EQ(channel.exitCode(), 9);
}

} // namespace
