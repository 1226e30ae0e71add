// Agents' messages across two computers of the mesh, each a whole store: a message from a chat
// on one reaches a chat on the other as a turn named after the sender's computer.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/Mesh/MeshSettings.h"

namespace morvane {
namespace {

using namespace morvane::testing;

// Two computers of the mesh, each a whole store in a network namespace of its own.
class TwoStoresMessaging : public TwoStores {
protected:
    // The turns that reached the chat's agent on `agents`' machine, new runs and resumed ones.
    static std::vector<std::string> turnsOn(TwoStoresAgents& agents, const SessionID& chat) {
        std::vector<std::string> texts;
        std::shared_ptr<ScriptedBackend> backend = agents.of(chat);
        if (!backend) return texts;
        std::lock_guard guard(backend->mutex);
        for (const RunSpec& start : backend->starts)
            texts.push_back(start.prompt.plainText().value_or("<no text>"));
        for (const ResumeSpec& resume : backend->resumes)
            if (resume.prompt) texts.push_back(resume.prompt->plainText().value_or("<no text>"));
        return texts;
    }
};

TEST_F(TwoStoresMessaging, AnAgentsMessageFromAChatOnAReachesAChatOnBAsATurnNamedAfterA) {
    MeshMessagingSettings::setEnabled(a->settings(), true);
    MeshMessagingSettings::setEnabled(b->settings(), true);
    a->start();
    b->start();
    const Project onA = a->addProject("notes");
    const Project onB = b->addProject("notes");
    a->stop();
    b->stop();
    a->saveChat(onA, "chat-a", {"hello"});
    b->saveChat(onB, "chat-b", {"hello"});
    a->start();
    b->start();
    pairBWithA();
    const std::string hostA = hostIDOf(*a);
    ASSERT_TRUE(b->waitFor([&] {
        for (const PeerPresence& peer : b->store().meshPeers())
            if (peer.deviceID == hostA && peer.connected) return true;
        return false;
    })) << "B never linked to A";

    const std::string reply = a->run(a->store().meshMessenger().sendMeshMessage(
        SessionID("chat-a"), MeshSendRequest{"laptop", "chat-b", std::nullopt, "ping from A"}));
    ASSERT_EQ(reply,
              "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).");
    const std::vector<std::string> expected{"[Mesh message from \"Chat chat-a\" on Studio]\nping from A"};
    EXPECT_TRUE(b->waitFor([&] { return turnsOn(agentsB, SessionID("chat-b")) == expected; }))
        << "the message never reached B's chat as a turn";
    // The chat on A that sent it hears nothing back.
    EXPECT_TRUE(turnsOn(agentsA, SessionID("chat-a")).empty());
}

} // namespace
} // namespace morvane
