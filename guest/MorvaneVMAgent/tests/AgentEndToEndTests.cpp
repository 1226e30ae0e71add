// The agent program as its own process on a Unix socket, driven as the host drives it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentTestPeer.h"
#include "Support/TempDir.h"

namespace {

using morvane::testing::TempDir;
using morvane::vmagent::testing::AgentPeer;
using morvane::vmagent::testing::AgentProcess;
using morvane::vmagent::testing::execLine;
using morvane::vmagent::testing::ExecTranscript;
using morvane::vmagent::testing::processEnds;
using morvane::vmagent::testing::readPidFile;
using morvane::vmagent::testing::signalFrame;
using morvane::vmagent::testing::stdinFrame;

constexpr const char* agentE2EPing = "{\"op\":\"ping\"}\n";

class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<AgentProcess>(socketPath(), (dir_.path / "agent.log").string(),
                                                std::vector<std::string>{"MORVANE_TOLM_DISABLE=1"});
    }
    std::string socketPath() const { return (dir_.path / "agent.sock").string(); }
    std::string path(const char* name) const { return (dir_.path / name).string(); }
    ExecTranscript exec(const std::string& bytes) {
        AgentPeer peer(socketPath());
        EXPECT_TRUE(peer.connected());
        EXPECT_TRUE(peer.send(bytes));
        return peer.readExec();
    }

    TempDir dir_{"morvane-agent"};
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentEndToEnd, PingAnswersEachRequestLineInOrder) {
    AgentPeer peer(socketPath());
    ASSERT_TRUE(peer.connected());
    // CR LF is a line end, an empty line gets no reply, two requests in one write get two replies.
    ASSERT_TRUE(peer.send("{\"op\":\"ping\"}\r\n\n\r\n{\"op\":\"nope\"}\n{\"op\":\"ping\"}\n"));
    for (const char* expected : {"ping", "nope", "ping"}) {
        const auto reply = peer.readObject();
        ASSERT_TRUE(reply) << expected;
        if (std::string_view(expected) == "nope") {
            EXPECT_EQ(reply->at("error").as_string(), "unknown op 'nope' (agent protocol v2)");
            continue;
        }
        EXPECT_EQ(reply->size(), 4u) << boost::json::serialize(*reply);
        EXPECT_EQ(reply->at("ok"), true);
        EXPECT_EQ(reply->at("version"), 2);
        EXPECT_TRUE(reply->at("displays").is_array());
        const auto& readiness = reply->at("readiness").as_object();
        EXPECT_EQ(readiness.size(), 3u);
        for (const char* flag : {"accessibility", "screenRecording", "postEvent"})
            EXPECT_TRUE(readiness.at(flag).is_bool()) << flag;
    }
}

TEST_F(AgentEndToEnd, BadRequestsGetErrorRepliesAndKeepTheConnection) {
    const std::string malformed = "malformed request (want one JSON object per line with an \"op\")";
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not json", malformed},
        {"[1,2]", malformed},
        {"{}", malformed},
        {"{\"op\":3}", malformed},
        {"{\"op\":\"exec \"}", "unknown op 'exec ' (agent protocol v2)"},
        // An operation the protocol does not have is unknown to the agent.
        {"{\"op\":\"open_browser\"}", "unknown op 'open_browser' (agent protocol v2)"},
    };
    AgentPeer peer(socketPath());
    ASSERT_TRUE(peer.connected());
    for (const Case& c : cases) {
        ASSERT_TRUE(peer.send(c.line + "\n"));
        const auto reply = peer.readObject();
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->size(), 2u) << c.line;
        EXPECT_EQ(reply->at("ok"), false) << c.line;
        EXPECT_EQ(reply->at("error").as_string(), c.error) << c.line;
    }
    ASSERT_TRUE(peer.send(agentE2EPing));
    EXPECT_TRUE(peer.readObject());
}

TEST_F(AgentEndToEnd, RequestLineCapIsFourMebibytes) {
    const std::string atCap(4 * 1024 * 1024, 'x');
    {
        AgentPeer peer(socketPath());
        ASSERT_TRUE(peer.send(atCap));
        ASSERT_TRUE(peer.send("\n"));
        const auto reply = peer.readObject();
        ASSERT_TRUE(reply) << "a line of exactly the cap is read whole";
        EXPECT_EQ(reply->at("ok"), false);
    }
    AgentPeer peer(socketPath());
    ASSERT_TRUE(peer.send(atCap + "x"));
    EXPECT_TRUE(peer.closedWithoutReply());
}

TEST_F(AgentEndToEnd, ExecReportsOutputAndExitCode) {
    struct Case {
        std::string command;
        std::string out;
        std::string err;
        int code;
    };
    const std::vector<Case> cases = {
        {"printf 'hi\\n'", "hi\n", "", 0},
        {"echo oops >&2; exit 7", "", "oops\n", 7},
        {"exit 3", "", "", 3},
        {"kill -9 $$", "", "", 137},
        {"kill -TERM $$", "", "", 143},
        {"exec /nonexistent/program", "", "", 127},
        // Closed streams are not the end: the command's own exit is.
        {"exec >&- 2>&-; sleep 0.3; exit 6", "", "", 6},
        // The command holds its three streams and nothing of the agent's (the glob's own folder
        // is the 3).
        {"cd /proc/$$/fd && echo *", "0 1 2 3\n", "", 0},
        // The agent ignores SIGPIPE; its commands do not.
        {"(yes; echo $? >&2) | head -c 2 >/dev/null", "", "141\n", 0},
    };
    for (const Case& c : cases) {
        const ExecTranscript run = exec(execLine(c.command));
        EXPECT_EQ(run.out, c.out) << c.command;
        if (c.code != 127) {
            EXPECT_EQ(run.err, c.err) << c.command;
        }
        EXPECT_EQ(run.code, c.code) << c.command;
        EXPECT_FALSE(run.spawnError) << c.command;
        EXPECT_FALSE(run.outputAfterExit) << c.command;
        EXPECT_TRUE(run.closed) << "the agent closes the connection after the exit frame: " << c.command;
        if (c.out.empty() && c.err.empty() && c.code != 127) {
            EXPECT_EQ(run.frames.size(), 1u) << "nothing but the exit frame: " << c.command;
        }
    }
}

TEST_F(AgentEndToEnd, ExecWithoutACommandStringGetsOneErrorFrame) {
    for (const char* line : {"{\"op\":\"exec\"}\n", "{\"op\":\"exec\",\"command\":5}\n"}) {
        const ExecTranscript run = exec(line);
        ASSERT_EQ(run.frames.size(), 1u) << line;
        EXPECT_EQ(run.spawnError, "exec requires a \"command\" string") << line;
        EXPECT_TRUE(run.closed);
    }
}

TEST_F(AgentEndToEnd, ExecStreamsLargeOutputWhole) {
    constexpr std::size_t size = 10 * 1024 * 1024;
    const ExecTranscript run = exec(execLine("head -c 10485760 /dev/zero | tr '\\0' a"));
    EXPECT_EQ(run.code, 0);
    ASSERT_EQ(run.out.size(), size);
    EXPECT_EQ(run.out.find_first_not_of('a'), std::string::npos);
    EXPECT_LE(run.largestChunk, 65536u);
}

TEST_F(AgentEndToEnd, StdinFramesInTheExecWriteReachTheCommandInOrder) {
    // Sent with the exec line in one write: the frames are handled once the command runs. An
    // invalid frame, a second "eof" and input after "eof" are ignored.
    const std::string bytes = execLine("cat") + stdinFrame("hello ") + "{\"t\":\"i\",\"d\":\"!!\"}\n" +
                              stdinFrame("world") + "{\"t\":\"eof\"}\n{\"t\":\"eof\"}\n" + stdinFrame("late");
    const ExecTranscript run = exec(bytes);
    EXPECT_EQ(run.out, "hello world");
    EXPECT_EQ(run.code, 0);
}

TEST_F(AgentEndToEnd, RequestLinesAfterExecAreNeverAnswered) {
    const ExecTranscript run = exec(execLine("cat") + agentE2EPing + "{\"t\":\"eof\"}\n");
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.code, 0);
}

TEST_F(AgentEndToEnd, StdinIsHeldBackWhileTheCommandDoesNotReadNeverDropped) {
    // The command reads nothing for a while, far longer than a pipe's worth of input can wait.
    constexpr std::size_t total = 2 * 1024 * 1024;
    AgentPeer peer(socketPath());
    ASSERT_TRUE(peer.send(execLine("sleep 3; wc -c")));
    std::thread writer([&] {
        const std::string chunk(32 * 1024, 'z');
        for (std::size_t sent = 0; sent < total; sent += chunk.size())
            if (!peer.send(stdinFrame(chunk))) return;
        peer.send("{\"t\":\"eof\"}\n");
    });
    const ExecTranscript run = peer.readExec();
    writer.join();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(std::stoul(run.out.empty() ? "0" : run.out), total);
}

TEST_F(AgentEndToEnd, SignalFrameReachesTheWholeGroup) {
    AgentPeer peer(socketPath());
    const std::string pidFile = path("background.pid");
    ASSERT_TRUE(peer.send(execLine("sleep 300 & echo $! > '" + pidFile + "'; echo ready; wait")));
    const auto ready = peer.readObject();
    ASSERT_TRUE(ready);
    const auto background = readPidFile(pidFile);
    ASSERT_TRUE(background);
    ASSERT_TRUE(peer.send(signalFrame(SIGTERM)));
    const ExecTranscript run = peer.readExec();
    EXPECT_EQ(run.code, 143);
    EXPECT_TRUE(processEnds(*background));
}

TEST_F(AgentEndToEnd, HostGoingAwayKillsTheProcessGroup) {
    AgentPeer peer(socketPath());
    const std::string pidFile = path("background.pid"), leaderFile = path("leader.pid");
    ASSERT_TRUE(peer.send(execLine("sleep 300 & echo $! > '" + pidFile + "'; echo $$ > '" + leaderFile +
                                   "'; echo ready; wait")));
    ASSERT_TRUE(peer.readObject());
    const auto background = readPidFile(pidFile), leader = readPidFile(leaderFile);
    ASSERT_TRUE(background && leader);
    peer.close();
    EXPECT_TRUE(processEnds(*leader));
    EXPECT_TRUE(processEnds(*background));
    // The agent goes on serving.
    AgentPeer next(socketPath());
    ASSERT_TRUE(next.send(agentE2EPing));
    EXPECT_TRUE(next.readObject());
}

TEST_F(AgentEndToEnd, ExitFrameFollowsTheGraceWhenABackgroundProcessKeepsOutputOpen) {
    const std::string pidFile = path("background.pid");
    const ExecTranscript run = exec(execLine("sleep 300 & echo $! > '" + pidFile + "'; exit 5"));
    EXPECT_EQ(run.code, 5);
    const auto background = readPidFile(pidFile);
    ASSERT_TRUE(background);
    EXPECT_EQ(::kill(*background, 0), 0) << "the grace ends the exchange, not the background process";
    ::kill(*background, SIGKILL);
}

TEST_F(AgentEndToEnd, ConnectionsBeyondTheCapWaitForOneToEnd) {
    constexpr int cap = 64;
    std::vector<std::unique_ptr<AgentPeer>> peers;
    for (int i = 0; i < cap; ++i) {
        peers.push_back(std::make_unique<AgentPeer>(socketPath()));
        // Each is served on its own while the others stay open.
        ASSERT_TRUE(peers.back()->send(agentE2EPing));
        ASSERT_TRUE(peers.back()->readObject()) << i;
    }
    AgentPeer waiting(socketPath());
    ASSERT_TRUE(waiting.connected()) << "queued in the backlog";
    ASSERT_TRUE(waiting.send(agentE2EPing));
    EXPECT_FALSE(waiting.readLine(300)) << "no thread for it yet";
    peers.front()->close();
    EXPECT_TRUE(waiting.readObject());
}

TEST(AgentStartup, RefusesASocketFolderOthersCanEnter) {
    TempDir dir("morvane-agent");
    const auto open = dir.path / "open";
    std::filesystem::create_directory(open);
    std::filesystem::permissions(
        open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    AgentProcess agent((open / "agent.sock").string(), (dir.path / "agent.log").string(), {});
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_NE(dir.read("agent.log").find("[MorvaneVMAgent] FATAL: "), std::string::npos)
        << dir.read("agent.log");
    EXPECT_FALSE(std::filesystem::exists(open / "agent.sock"));
}

} // namespace
