#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/MDM/MDMCommandQueue.h"

namespace morvane {
namespace {

MDMCommand mdmQueueCommand(const std::string& uuid) {
    return MDMCommand::removeProfile("com.example." + uuid, uuid);
}

MDMCommandStatusReport mdmQueueReport(const std::string& status,
                                      std::optional<std::string> uuid = std::nullopt) {
    return MDMCommandStatusReport{status, std::move(uuid), "UDID-1", std::nullopt};
}

std::optional<std::string> mdmQueueUUID(const std::optional<MDMCommand>& command) {
    if (!command) return std::nullopt;
    return command->uuid;
}

TEST(MDMCommandQueue, NewQueueHasNothingToSend) {
    MDMCommandQueue queue;
    EXPECT_EQ(queue.next(mdmQueueReport("Idle")), std::nullopt);
    EXPECT_TRUE(queue.isDrained());
    EXPECT_EQ(queue.pendingCount(), 0);
    EXPECT_EQ(queue.acknowledgedCount(), 0);
    EXPECT_EQ(queue.inFlightUUID(), std::nullopt);
}

TEST(MDMCommandQueue, InFlightCommandIsResentUntilAFinalStatusNamesIt) {
    MDMCommandQueue queue;
    queue.enqueue(std::vector<MDMCommand>{mdmQueueCommand("A"), mdmQueueCommand("B")});
    EXPECT_EQ(queue.pendingCount(), 2);

    EXPECT_EQ(mdmQueueUUID(queue.next(mdmQueueReport("Idle"))), "A");
    EXPECT_EQ(queue.pendingCount(), 1);
    EXPECT_EQ(queue.inFlightUUID(), "A");

    // Not final, or not about A: A goes out again and nothing completes.
    struct Case {
        const char* status;
        std::optional<std::string> uuid;
        bool named;
    };
    const Case notFinishing[] = {
        {"NotNow", "A", true},        {"acknowledged", "A", true},           {"Idle", std::nullopt, false},
        {"Acknowledged", "B", false}, {"Acknowledged", std::nullopt, false},
    };
    for (const Case& c : notFinishing) {
        EXPECT_EQ(mdmQueueUUID(queue.next(mdmQueueReport(c.status, c.uuid))), "A") << c.status;
        EXPECT_EQ(queue.report(c.status, c.uuid), c.named) << c.status;
        EXPECT_TRUE(queue.completedCommands().empty()) << c.status;
    }

    EXPECT_EQ(mdmQueueUUID(queue.next(mdmQueueReport("Acknowledged", "A"))), "B");
    const auto completed = queue.completedCommands();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].command.uuid, "A");
    EXPECT_EQ(completed[0].status, "Acknowledged");
    EXPECT_EQ(queue.acknowledgedCount(), 1);
    EXPECT_EQ(queue.pendingCount(), 0);
    EXPECT_FALSE(queue.isDrained()) << "B is still in flight";

    EXPECT_EQ(queue.next(mdmQueueReport("Acknowledged", "B")), std::nullopt);
    EXPECT_TRUE(queue.isDrained());
    EXPECT_EQ(queue.acknowledgedCount(), 2);
}

TEST(MDMCommandQueue, ErrorStatusesFinishWithoutCountingAsAcknowledged) {
    MDMCommandQueue queue;
    queue.enqueue(mdmQueueCommand("A"));
    queue.enqueue(std::vector<MDMCommand>{mdmQueueCommand("B"), mdmQueueCommand("C")});
    ASSERT_EQ(mdmQueueUUID(queue.next(mdmQueueReport("Idle"))), "A");
    EXPECT_EQ(mdmQueueUUID(queue.next(mdmQueueReport("Error", "A"))), "B");
    EXPECT_EQ(mdmQueueUUID(queue.next(mdmQueueReport("CommandFormatError", "B"))), "C");
    EXPECT_TRUE(queue.report("Acknowledged", "C"));
    EXPECT_EQ(queue.acknowledgedCount(), 1);

    const std::map<std::string, std::string> expected{
        {"A", "Error"}, {"B", "CommandFormatError"}, {"C", "Acknowledged"}};
    EXPECT_EQ(queue.completionStatuses({"C", "A", "B", "A"}), expected);
    EXPECT_EQ(queue.completionStatuses({"B", "never-enqueued"}),
              (std::map<std::string, std::string>{{"B", "CommandFormatError"}}));
    EXPECT_TRUE(queue.completionStatuses({}).empty());
}

TEST(MDMCommandQueue, PendingAndInFlightCommandsHaveNoCompletionStatus) {
    MDMCommandQueue queue;
    queue.enqueue(std::vector<MDMCommand>{mdmQueueCommand("A"), mdmQueueCommand("B")});
    queue.next(mdmQueueReport("Idle"));
    EXPECT_TRUE(queue.completionStatuses({"A", "B"}).empty());
    EXPECT_EQ(queue.pendingCount(), 1);
}

// Overlapping device requests: only one of them may take a new command from the pending list.
TEST(MDMCommandQueue, ConcurrentPollsShareOneInFlightCommand) {
    MDMCommandQueue queue;
    std::vector<MDMCommand> commands;
    for (int i = 0; i < 50; ++i)
        commands.push_back(mdmQueueCommand("C" + std::to_string(i)));
    queue.enqueue(commands);
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&, t] { seen[static_cast<std::size_t>(t)] = queue.next(mdmQueueReport("Idle"))->uuid; });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& uuid : seen)
        EXPECT_EQ(uuid, "C0");
    EXPECT_EQ(queue.pendingCount(), 49);

    // Acknowledging from several threads at once still finishes each command exactly once, in order.
    std::atomic<int> finished{0};
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (auto uuid = queue.inFlightUUID()) {
                if (queue.report("Acknowledged", uuid)) ++finished;
                queue.next(mdmQueueReport("Idle"));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(finished.load(), 50);
    const auto completed = queue.completedCommands();
    ASSERT_EQ(completed.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(completed[static_cast<std::size_t>(i)].command.uuid, "C" + std::to_string(i));
    EXPECT_TRUE(queue.isDrained());
}

} // namespace
} // namespace morvane
