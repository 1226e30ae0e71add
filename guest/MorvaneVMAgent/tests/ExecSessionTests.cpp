// The exec session in this process over a socket pair, for the agent shell's two cases: absent,
// and present (a stand-in that reports how it was called).

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "AgentTestPeer.h"
#include "Support/TempDir.h"
#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/ExecSession.h"

namespace {

using morvane::testing::TempDir;
using morvane::vmagent::ExecSession;
using morvane::vmagent::LineSplitBuffer;

// Runs one session on one end of a socket pair and returns what the host end received.
std::string execSessionTranscript(const std::string& tolmPath, const std::string& command) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    // The host end stays open and silent: its end of stream would mean the host went away.
    {
        ExecSession session(ends[0], LineSplitBuffer(), tolmPath, ExecSession::defaultPipeGraceMillis);
        session.run(boost::json::object{{"command", command}});
    }
    ::close(ends[0]);
    std::string received;
    char buffer[4096];
    for (ssize_t count; (count = ::read(ends[1], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(count));
    ::close(ends[1]);
    return received;
}

class ExecSessionAgentShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* disable = std::getenv("MORVANE_TOLM_DISABLE"); disable && std::string(disable) == "1")
            GTEST_SKIP() << "the agent shell is disabled in this environment";
    }
    TempDir dir_{"morvane-exec"};
};

TEST_F(ExecSessionAgentShell, MissingAgentShellIsTheOnlyFrame) {
    const std::string received = execSessionTranscript((dir_.path / "tolm").string(), "echo hi");
    EXPECT_EQ(received, morvane::vmagent::AgentWire::Exec::errorFrame(ExecSession::tolmMissingMessage()));
}

TEST_F(ExecSessionAgentShell, CommandRunsThroughTheAgentShellWithItsSpool) {
    const auto tolm = dir_.write("tolm",
                                 "#!/bin/sh\n"
                                 "[ \"$1\" = -lc ] || exit 99\n"
                                 "printf '%s|%s\\n' \"$MORVANE_SHELL_SPOOL\" \"$MORVANE_SHELL_CAPTURE\"\n"
                                 "exec /bin/sh -c \"$2\"\n",
                                 std::filesystem::perms::owner_all);
    const std::string received = execSessionTranscript(tolm.string(), "echo hi; exit 4");
    std::string out;
    int code = -100;
    LineSplitBuffer lines;
    lines.append(received);
    while (auto line = lines.nextLine()) {
        const auto frame = boost::json::parse(*line).as_object();
        if (frame.at("t") == "o")
            out += *morvane::vmagent::AgentWire::base64Decode(frame.at("d").as_string());
        if (frame.at("t") == "x") code = static_cast<int>(frame.at("code").as_int64());
    }
    const std::string spool = morvane::vmagent::AgentWire::ShellEvents::defaultDir(ExecSession::agentHome());
    const char* capture = std::getenv("MORVANE_SHELL_CAPTURE");
    EXPECT_EQ(out, spool + "|" + (capture ? capture : "tap") + "\nhi\n");
    EXPECT_EQ(code, 4);
}

} // namespace
