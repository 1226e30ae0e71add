// A background monitor armed by the real Claude Code CLI against the loopback stand-in: the
// command passes the user's approval as a shell call, runs outside the turn, and its lines come
// back to the agent through the store as a new turn, followed by its end notice.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace morvane::testing;

class MonitorOnTheCLI : public AppStoreCLIStoreTest {
protected:
    MonitorOnTheCLI() : AppStoreCLIStoreTest("morvane-monitor") {}

    void SetUp() override {
        AppStoreCLIStoreTest::SetUp();
        // Git cannot check out a worktree from a branch without a commit, and both tests start
        // their chat on a worktree of its own.
        commitOnce();
    }

    // The text of every user message the CLI sent the model, in order.
    std::vector<std::string> userTurnsSent() {
        // Takes just the last user message of each request, since a request repeats the
        // conversation so far and older turns would match again. The strings are JSON text, so a
        // line break in a message reads as a backslash and an n. Requests without a user message
        // are skipped, so an index here need not be the request's.
        std::vector<std::string> texts;
        for (const auto& request : standIn.messageRequests()) {
            const JSONValue* message = request.lastMessage("user");
            if (!message) continue;
            texts.push_back((*message)["content"] ? (*message)["content"]->canonicalString() : "");
        }
        return texts;
    }
};

TEST_F(MonitorOnTheCLI, ApprovedCommandLinesReachTheAgentAsOneTurnThenTheEndNotice) {
    store = makeStore(realWorktrees());
    std::optional<Project> project;
    runBounded(io, calling([&]() -> asio::awaitable<void> {
                   project =
                       co_await store->projectRegistry().addProject("Parser", repo.string(), GitRef("main"));
               }));
    ASSERT_TRUE(project);

    // The doubled backslash leaves a backslash and an n in the command, which printf turns into
    // line breaks. The first two replies answer the prompt and the tool's result; the other two
    // are for the deliveries, which may take one turn or two.
    standIn.script(StandInTurn::toolUse(
        "Arming a watch on the build.",
        {"toolu_monitor", "mcp__morvane__morvane_monitor",
         JSONValue::object({{"command", "printf 'build ok\\ntests ok\\n'"}, {"description", "build"}})}));
    standIn.script(StandInTurn::text("Armed."));
    standIn.script(StandInTurn::text("The build passed."));
    standIn.script(StandInTurn::text("The watch has ended."));

    StartedChat chat;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(*project, "watch the build", chat));

    // The command is put to the user as the shell call it is, before anything runs.
    const std::vector<ApprovalRequest> waiting = awaitNewApproval(chat.id);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].toolName, "Bash");
    EXPECT_EQ(waiting[0].input.canonicalString(),
              R"({"command":"printf 'build ok\\ntests ok\\n'","description":"build"})");
    runBounded(io, store->openChat().respondToApproval(waiting[0].id, Decision::allow(), chat.id));

    // Both strings are matched against JSON text, hence the escaped line breaks; the notes
    // compared further down hold real ones.
    const std::string batch = "[Monitor: build]\\nbuild ok\\ntests ok";
    const std::string ended = "[Monitor: build]\\n[monitor mon-1 ended: the watched command exited.]";
    waitUntil([&] {
        const auto turns = userTurnsSent();
        return !turns.empty() && turns.back().find(ended) != std::string::npos;
    });
    const auto turns = userTurnsSent();
    std::optional<std::size_t> batchAt, endedAt;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        // The first match counts. With the prompt, the tool result, the lines and the notice in
        // turns 0 to 3, batchAt is 2 and endedAt is 3. If lines and notice share turn 2, both are
        // 2 and their positions in the text decide the order.
        if (!batchAt && turns[i].find(batch) != std::string::npos) batchAt = i;
        if (!endedAt && turns[i].find(ended) != std::string::npos) endedAt = i;
    }
    ASSERT_TRUE(batchAt) << "the command's lines went to the model as one turn";
    ASSERT_TRUE(endedAt);
    EXPECT_GE(*endedAt, *batchAt);
    if (*endedAt == *batchAt)
        EXPECT_LT(turns[*batchAt].find(batch), turns[*batchAt].find(ended)) << "the end notice comes last";
    EXPECT_NE(turns.front().find("watch the build"), std::string::npos);

    // The chat shows each delivery as a note, and as no user message of its own.
    runBounded(io, chat.controller->join(), std::chrono::seconds(90));
    std::vector<std::string> notes;
    bool echoed = false;
    for (const AgentEvent& event : runBounded(io, chat.controller->transcriptSoFar())) {
        if (const auto* note = event.kind.payloadIf<kind::Note>())
            if (note->icon == "binoculars") notes.push_back(note->text);
        if (const auto* text = event.kind.payloadIf<kind::UserText>())
            echoed = echoed || text->text.starts_with("[Monitor:");
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"[Monitor: build]\nbuild ok\ntests ok",
                                               "[Monitor: build]\n[monitor mon-1 ended: the watched command "
                                               "exited.]"}));
    EXPECT_FALSE(echoed);
    stopChats(*store);
}

TEST_F(MonitorOnTheCLI, ARunLeavingAMonitorWaitsOnTheBackgroundAndShutdownEndsItSilently) {
    store = makeStore(realWorktrees());
    std::optional<Project> project;
    runBounded(io, calling([&]() -> asio::awaitable<void> {
                   project =
                       co_await store->projectRegistry().addProject("Parser", repo.string(), GitRef("main"));
               }));
    ASSERT_TRUE(project);

    const std::filesystem::path pidFile = folder / "monitor.pid";
    // The exec puts sleep in the shell's place under the same process id, so the id in the file is
    // the sleep's own. Its 600 seconds outlast the 90-second join, so the command is still running
    // when the turn ends.
    const std::string command = "echo $$ > '" + pidFile.string() + "'; exec sleep 600";
    standIn.script(StandInTurn::toolUse(
        "Watching.",
        {"toolu_monitor", "mcp__morvane__morvane_monitor",
         JSONValue::object({{"command", command}, {"description", "quiet"}, {"persistent", true}})}));
    standIn.script(StandInTurn::text("Armed."));

    StartedChat chat;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(*project, "watch quietly", chat));
    const std::vector<ApprovalRequest> waiting = awaitNewApproval(chat.id);
    ASSERT_EQ(waiting.size(), 1u);
    runBounded(io, store->openChat().respondToApproval(waiting[0].id, Decision::allow(), chat.id));
    runBounded(io, chat.controller->join(), std::chrono::seconds(90));

    // Stays empty if no run finished, which fails the comparison with true as well.
    std::optional<bool> waitingOnBackground;
    for (const AgentEvent& event : runBounded(io, chat.controller->transcriptSoFar()))
        if (const auto* finished = event.kind.payloadIf<kind::RunFinished>())
            waitingOnBackground = finished->waitingOnBackground;
    EXPECT_EQ(waitingOnBackground, true) << "the run ended with the monitor still running";

    // The command writes its id once it runs, which may be after the turn ended.
    pid_t pid = 0;
    // Until the file exists and holds a number, the read fails and pid stays 0.
    waitUntil([&] {
        std::ifstream(pidFile) >> pid;
        return pid > 0;
    });
    ASSERT_GT(pid, 0);
    // Seeing the process alive first makes its absence after stopChats meaningful.
    EXPECT_TRUE(isRunning(pid));
    stopChats(*store);
    EXPECT_TRUE(waitUntilGone(pid)) << "the chat's shutdown ended its monitor";
    for (const AgentEvent& event : runBounded(io, chat.controller->transcriptSoFar()))
        if (const auto* note = event.kind.payloadIf<kind::Note>())
            EXPECT_NE(note->icon, "binoculars") << "a shutdown sends no notice: " << note->text;
    // One request carried the prompt and one the tool's result; a third would mean the monitor's
    // end had reached the model.
    EXPECT_EQ(standIn.messageRequests().size(), 2u);
}

} // namespace
} // namespace morvane
