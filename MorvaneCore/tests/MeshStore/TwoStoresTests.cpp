// A paired computer lists the other's chats, follows one and types into it, and keeps following
// it, event for event, across links that drop while the chat streams and come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

// A with one chat of a project "parser", saved while A is stopped, and then A and B running.
Session startBothWithAChatOnA(StoreMachine& a, StoreMachine& b) {
    a.start();
    const Project project = a.addProject("parser");
    a.stop();
    const Session chat = a.saveChat(project, "chat-1", {"Why does the parser stall?"});
    a.start();
    b.start();
    return chat;
}

TEST_F(TwoStores, APairedComputerListsTheOthersChatsFollowsOneAndTypesIntoIt) {
    const Session chat = startBothWithAChatOnA(*a, *b);

    pairBWithA();
    const std::string hostB = hostIDOf(*b);
    EXPECT_TRUE(a->waitFor([&] {
        const auto& paired = a->store().remoteAccess().pairedDevices();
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
        for (const SharedAgentEvent& event : b->store().openChat().openTranscript())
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

// Every TCP packet of B's network interface refused, so that B's dials fail at once, and B's
// links killed as a link that breaks is; the rules go when the guard does, so that a case that
// fails midway leaves the suite's network whole.
class BLinksCut {
public:
    explicit BLinksCut(NetnsMachine& machine) : machine_(machine) {}
    BLinksCut(const BLinksCut&) = delete;
    BLinksCut& operator=(const BLinksCut&) = delete;
    ~BLinksCut() { lift(); }

    void cut(const std::filesystem::path& file) {
        std::ofstream(file) << "table inet viewercut {\n"
                               "  chain in { type filter hook input priority 0; policy accept;\n"
                               "    iifname \"eth0\" meta l4proto tcp reject with tcp reset\n  }\n"
                               "  chain out { type filter hook output priority 0; policy accept;\n"
                               "    oifname \"eth0\" meta l4proto tcp reject with tcp reset\n  }\n"
                               "}\n";
        machine_.run({"nft", "-f", file.string()});
        cut_ = true;
        machine_.run({"ss", "-K", "-t", "state", "established", "not", "(", "dst", "127.0.0.1", "or", "dst",
                      "[::1]", ")"});
    }
    void lift() {
        if (!cut_) return;
        machine_.tryRun({"nft", "delete", "table", "inet", "viewercut"});
        cut_ = false;
    }

private:
    NetnsMachine& machine_;
    bool cut_ = false;
};

// A's agent streams while B follows its chat; twice, B's links break after a third of a batch
// and stay down for the next third, and come back while the last third streams. B ends with
// A's transcript, every event once and in A's order.
TEST_F(TwoStores, AFollowedChatCatchesUpEventForEventAfterLinksThatBreakWhileItStreams) {
    const Session chat = startBothWithAChatOnA(*a, *b);
    pairBWithA();
    const std::string hostA = hostIDOf(*a);
    const std::optional<wire::SessionSummary> row = chatOnAAsBSeesIt(chat.id);
    ASSERT_TRUE(row) << "B never listed A's chat";
    b->onMain([&] { b->store().openChat().openRemoteSession(*row, hostA); });
    ASSERT_TRUE(b->run(b->store().openChat().sendToOpenSession("Walk through every step.", {})));
    std::shared_ptr<ScriptedBackend> agent;
    ASSERT_TRUE(a->waitFor([&] {
        agent = agentsA.of(chat.id);
        return agent && agent->runCount() >= 1;
    })) << "B's message never started A's agent";
    const std::shared_ptr<AgentEventChannel> turn = agent->run(agent->runCount() - 1);

    int streamed = 0;
    auto stream = [&](int count) {
        for (int n = 0; n < count; ++n) {
            AgentEvent step;
            step.sessionID = chat.id;
            step.at = Date::now();
            ++streamed;
            step.kind =
                kind::AssistantText{{"step-" + std::to_string(streamed), "Step " + std::to_string(streamed)}};
            a->onMain([&] { turn->yield(step); });
        }
    };
    const auto linkOfBToA = [&](bool up) {
        return b->waitFor(
            [&] {
                for (const PeerPresence& peer : b->store().meshPeers())
                    if (peer.deviceID == hostA) return peer.connected == up;
                return !up;
            },
            Seconds(60));
    };
    BLinksCut links(network_->b);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        stream(100);
        links.cut(folder.path / ("cut-" + std::to_string(round) + ".nft"));
        stream(100);
        ASSERT_TRUE(linkOfBToA(false)) << "B never saw its link to A end";
        links.lift();
        stream(100);
        ASSERT_TRUE(linkOfBToA(true)) << "B's link to A never came back";
    }

    // What A recorded, once its last step is in; then B holds the same, event for event.
    const std::string last = "Step " + std::to_string(streamed);
    const auto holdsLast = [&](const std::vector<AgentEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const AgentEvent& event) {
            const auto* text = event.kind.payloadIf<kind::AssistantText>();
            return text && text->text == last;
        });
    };
    const std::shared_ptr<SessionController> controller =
        a->onMain([&] { return a->store().controllers().at(chat.id); });
    std::vector<AgentEvent> onA;
    const auto deadline = std::chrono::steady_clock::now() + Seconds(60);
    while (!holdsLast(onA = a->run(controller->transcriptSoFar())) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(holdsLast(onA)) << "A never recorded its agent's last step";
    const auto onB = [&] {
        return b->onMain([&] {
            std::vector<AgentEvent> shown;
            for (const SharedAgentEvent& event : b->store().openChat().openTranscript())
                shown.push_back(*event);
            return shown;
        });
    };
    EXPECT_TRUE(b->waitFor(
        [&] {
            const auto& shown = b->store().openChat().openTranscript();
            return !shown.empty() && shown.back()->seq >= onA.back().seq;
        },
        Seconds(60)))
        << "B never caught up with A's last event";
    const std::vector<AgentEvent> shown = onB();
    std::set<std::uint64_t> distinct;
    for (const AgentEvent& event : shown)
        distinct.insert(event.seq);
    std::cout << "B caught up " << shown.size() << " of " << onA.size() << " events of A, "
              << shown.size() - distinct.size() << " twice\n";
    ASSERT_EQ(shown.size(), onA.size());
    for (std::size_t i = 0; i < onA.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(shown[i].seq, onA[i].seq);
        EXPECT_EQ(shown[i].kind, onA[i].kind);
    }
}

} // namespace
} // namespace morvane::testing
