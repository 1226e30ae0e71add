// A paired computer lists the other's chats, follows one and types into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(TwoStores, APairedComputerListsTheOthersChatsFollowsOneAndTypesIntoIt) {
    a->start();
    const Project project = a->addProject("parser");
    a->stop();
    const Session chat = a->saveChat(project, "chat-1", {"Why does the parser stall?"});
    a->start();
    b->start();

    pairBWithA();
    const std::string hostB = hostIDOf(*b);
    EXPECT_TRUE(a->waitFor([&] {
        const auto& paired = a->store().pairedDevices();
        return std::any_of(paired.begin(), paired.end(),
                           [&](const PairedDevice& device) { return device.deviceID == hostB; });
    }));

    const std::optional<wire::SessionSummary> row = chatOnAAsBSeesIt(chat.id);
    ASSERT_TRUE(row) << "B never listed A's chat";
    EXPECT_EQ(row->title, chat.title);

    // B opens the chat: its history arrives from A.
    const std::string hostA = hostIDOf(*a);
    b->onMain([&] { b->store().openChat().openRemoteSession(*row, hostA); });
    EXPECT_TRUE(b->waitFor([&] {
        for (const SharedAgentEvent& event : b->store().openTranscript())
            if (const auto* text = event->kind.payloadIf<kind::UserText>())
                if (text->text == "Why does the parser stall?") return true;
        return false;
    })) << "A's history never reached B";

    // What B types reaches the agent of A's chat.
    EXPECT_TRUE(b->run(b->store().openChat().sendToOpenSession("Look at the lexer first.", {})));
    EXPECT_TRUE(a->waitFor([&] {
        std::shared_ptr<ScriptedBackend> agent = agentsA.of(chat.id);
        if (!agent) return false;
        std::lock_guard guard(agent->mutex);
        for (const RunSpec& start : agent->starts)
            if (start.prompt.plainText() == "Look at the lexer first.") return true;
        for (const ResumeSpec& resume : agent->resumes)
            if (resume.prompt && resume.prompt->plainText() == "Look at the lexer first.") return true;
        for (const AgentInput& input : agent->sent)
            if (input.plainText() == "Look at the lexer first.") return true;
        return false;
    })) << "B's message never reached A's agent";

    // The turn stops for an approval; B, which follows the chat, answers it.
    std::shared_ptr<ScriptedBackend> agent = agentsA.of(chat.id);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(a->waitFor([&] { return agent->runCount() >= 1; }));
    ApprovalRequest request;
    request.id = ApprovalID("approval-1");
    request.sessionID = chat.id;
    request.toolName = "Bash";
    request.title = "Run the parser tests";
    AgentEvent asked;
    asked.sessionID = chat.id;
    asked.at = Date::now();
    asked.kind = kind::ApprovalRequested{request};
    a->onMain([&] { agent->run(agent->runCount() - 1)->yield(asked); });
    ASSERT_TRUE(b->waitFor([&] {
        const auto& open = b->store().openApprovals();
        return std::any_of(open.begin(), open.end(),
                           [&](const ApprovalRequest& r) { return r.id == request.id; });
    })) << "A's approval never reached B";
    b->run(b->store().openChat().respondToOpenApproval(request.id, Decision::allow()));
    EXPECT_TRUE(a->waitFor([&] {
        std::lock_guard guard(agent->mutex);
        return std::find(agent->responded.begin(), agent->responded.end(), request.id) !=
               agent->responded.end();
    })) << "B's answer never reached A's agent";
}

} // namespace
} // namespace morvane::testing
