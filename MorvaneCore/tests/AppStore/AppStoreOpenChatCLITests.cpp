// The open chat's operations on the real Claude Code CLI, answered by the loopback stand-in for
// the vendor's API: a chat restored from its stored row, a follow-up held on a Write approval
// and allowed through the store, and an interrupt that leaves no agent process behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "AppStoreCLIOpenChatFixture.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

// Takes one stored chat through two messages and an interrupt, with the agent's writes checked on
// disk at each stage. The first message runs to its end, so the second is a true follow-up; it
// stops at a Write approval, and allowing that leads to a second Write, which is interrupted while
// held. The three scripted replies are used in that order.
class AppStoreOpenChatCLITest : public AppStoreCLIOpenChatTest {
protected:
    AppStoreOpenChatCLITest() : AppStoreCLIOpenChatTest("morvane-open-chat") {}
};

TEST_F(AppStoreOpenChatCLITest, AFollowUpHeldOnAnApprovalIsAllowedAndAnInterruptEndsTheAgent) {
    const fs::path first = repo / "notes.txt";
    const fs::path more = repo / "more-notes.txt";
    standIn.script(StandInTurn::text("Ready."));
    standIn.script(StandInTurn::toolUse(
        "Writing the notes.", {"toolu_notes", "Write",
                               JSONValue::object({{"file_path", first.string()}, {"content", "hello\n"}})}));
    standIn.script(StandInTurn::toolUse(
        "And some more.",
        {"toolu_more", "Write", JSONValue::object({{"file_path", more.string()}, {"content", "more\n"}})}));

    const auto [chat, controller] = openStoredChat();

    runBounded(io, store->openChat().sendToOpenSession("Get ready", {}));
    runBounded(io, controller->join(), std::chrono::seconds(90));

    runBounded(io, store->openChat().sendToOpenSession("Write the notes", {}));
    const std::vector<ApprovalRequest> held = awaitNewApproval(chat.id);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].toolName, "Write");
    EXPECT_FALSE(fs::exists(first));

    runBounded(io, store->openChat().respondToOpenApproval(held[0].id, Decision::allow()));
    // The answered approval's id is passed along so that it does not count as new. The model asks
    // for the second write only after getting the first one's result, so notes.txt must exist by
    // now and needs no polling.
    const std::vector<ApprovalRequest> next = awaitNewApproval(chat.id, {held[0].id});
    EXPECT_TRUE(fs::exists(first)) << "the allowed write ran";
    ASSERT_EQ(next.size(), 1u) << "the agent waits on its next write";
    EXPECT_NE(next[0].id, held[0].id);
    onMain([&] { EXPECT_FALSE(store->lastError()); });
    // Without a running agent here, the empty list expected after the interrupt would prove
    // nothing.
    ASSERT_FALSE(cliDescendants(cli).empty()) << "the agent is running";

    runBounded(io, store->openChat().interruptOpenSession());
    runBounded(io, controller->join(), std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(more)) << "the interrupted write never ran";
    EXPECT_TRUE(cliDescendants(cli).empty());
    EXPECT_TRUE(pending(chat.id).empty());

    // The zeroed buffer and the length of one less keep a terminating zero at the end, even if the
    // name is cut to 255 characters.
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    bool answeredHere = false;
    for (const AgentEvent& e : runBounded(io, store->openChat().liveTranscript(chat.id)))
        if (const auto* resolved = e.kind.payloadIf<kind::ApprovalResolved>())
            answeredHere = answeredHere || resolved->decidedBy == std::string(hostName) + " \u00B7 01234567";
    EXPECT_TRUE(answeredHere) << "the answer names this computer";
}

} // namespace
} // namespace morvane
