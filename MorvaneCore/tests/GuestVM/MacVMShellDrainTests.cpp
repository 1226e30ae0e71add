// The host's drain of the agent shell's spool against the real guest agent, whose home (and so
// its default spool folder) is a folder of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/MacVMShellDrain.h"
#include "Support/BuiltVMAgent.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace asio = boost::asio;
using morvane::JSONValue;
using morvane::MacVMAgentClient;
using morvane::MacVMLocalProcessConfig;
using morvane::MacVMLocalProcessInstance;
using morvane::MacVMUnixSocketChannel;

constexpr auto shellDrainBound = std::chrono::seconds(90);

class ShellDrainLoop : public morvane::testing::ThreadLoop {
public:
    ShellDrainLoop() : ThreadLoop(shellDrainBound) {}
};

TEST(MacVMShellDrain, DeliversTheSpoolOnceAndDropsOnlyBrokenClients) {
    ShellDrainLoop loop;
    morvane::testing::TempDir folder("morvane-shelldrain");
    const auto spool = folder.path / "home" / "Library" / "Caches" / "morvane-tolm";
    std::filesystem::create_directories(spool);
    // One batch per line; an empty line and a torn line among them are passed over.
    std::ofstream(spool / "1.jsonl") << "{\"type\":\"shell-batch\",\"events\":[1]}\n\nnot json\n";
    std::ofstream(spool / "2.jsonl") << "{\"type\":\"shell-batch\",\"events\":[2]}\n";
    std::ofstream(spool / "keep.txt") << "x\n";

    MacVMLocalProcessConfig config;
    config.runtimeDirectory = folder.path / "run";
    auto channel = std::make_shared<MacVMUnixSocketChannel>(config.runtimeDirectory);
    config.argv = {morvane::testing::builtVMAgentExecutable(), "--socket",
                   channel->socketPath(2035).string()};
    config.environment = {{"MORVANE_TOLM_DISABLE", "1"}, {"HOME", (folder.path / "home").string()}};
    auto agent = std::make_shared<MacVMLocalProcessInstance>(loop.executor(), config, "drain-agent");
    loop.run(agent->start());
    morvane::MacVMAgentHandshakeLimits limits;
    limits.readySeconds = 60;
    limits.retryPauseSeconds = 0.1;
    auto client = loop.run(MacVMAgentClient::awaitReady(channel, "drain-agent", limits));
    ASSERT_TRUE(client);

    const auto first = loop.run(morvane::drainMacVMShellEvents(client));
    EXPECT_FALSE(first.discardClient);
    ASSERT_EQ(first.batches.size(), 2u);
    EXPECT_EQ(first.batches[0].canonicalString(), R"({"events":[1],"type":"shell-batch"})");
    EXPECT_EQ(first.batches[1].canonicalString(), R"({"events":[2],"type":"shell-batch"})");

    // Delivered means deleted: the next drain has nothing, and other files stay.
    const auto second = loop.run(morvane::drainMacVMShellEvents(client));
    EXPECT_TRUE(second.batches.empty());
    EXPECT_FALSE(second.discardClient);
    EXPECT_FALSE(std::filesystem::exists(spool / "1.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(spool / "keep.txt"));

    // A client whose connection is gone is to be dropped; no client at all gives nothing.
    loop.run(agent->stop());
    const auto gone = loop.run(morvane::drainMacVMShellEvents(client));
    EXPECT_TRUE(gone.batches.empty());
    EXPECT_TRUE(gone.discardClient);
    const auto none = loop.run(morvane::drainMacVMShellEvents(nullptr));
    EXPECT_TRUE(none.batches.empty());
    EXPECT_FALSE(none.discardClient);
}

} // namespace
