// A new chat handed to the mesh by A, with two other computers whose stores run as the
// application runs them: the chat lands on the computer the presence cards show as the lighter
// of the two that hold the project, and a chat that no linked computer can take stays parked in
// A's metadata store, across a restart of A, until the computer that holds its project comes
// back and A places it by itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/ThreeStoresRig.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* threeStoresAddressC = "10.9.1.3";

class ThreeStoresDispatch : public ThreeStores {
protected:
    static void SetUpTestSuite() { setUpSuite("store-c", threeStoresAddressC); }

    // Stores as the application runs them but for the reconnect delay: nothing else of them is
    // changed.
    StoreMachine::Options optionsOf(const char* label, const char*, TwoStoresAgents& agents) override {
        return StoreMachine::Options{label, port, agents.factory(), reconnectSoon};
    }

    // A clone of `original` on `machine`, added there as a project: the same repository, so the
    // same root commit, under an identifier of that machine's own.
    static Project addClone(StoreMachine& machine, const Project& original) {
        const fs::path root = machine.folder() / "projects" / original.name;
        fs::create_directories(root.parent_path());
        machine.machine().run({"git", "clone", "-q", original.rootPath, root.string()});
        std::optional<Project> added = machine.run(
            machine.store().projectRegistry().addProject(original.name, root.string(), GitRef("main")));
        if (!added) throw std::runtime_error(machine.label() + ": the clone was not added");
        return *added;
    }

    // Only on A's main thread.
    bool linkedOnA(const std::string& id) {
        for (const PeerPresence& peer : a->store().meshPeers())
            if (peer.deviceID == id) return peer.connected;
        return false;
    }
    // The card A holds for `id`, once it names `project` (only on A's main thread).
    const RunnerPresence* cardOnA(const std::string& id, const std::optional<ProjectID>& project) {
        const auto& cards = a->store().runnerPresenceByHost();
        const auto found = cards.find(id);
        if (found == cards.end()) return nullptr;
        if (!project) return &found->second;
        const auto& listed = found->second.projects;
        const bool holds = std::any_of(listed.begin(), listed.end(),
                                       [&](const ProjectDescriptor& d) { return d.projectID == *project; });
        return holds ? &found->second : nullptr;
    }

    // The parked rows of A's metadata file as the sqlite3 tool reads them, one "project|message"
    // per line.
    std::string parkedRowsInAsFile() {
        const fs::path file = a->folder() / "metadata.sqlite";
        return network_->a.run(
            {"sqlite3", "-cmd", ".timeout 5000", file.string(),
             "SELECT project_id || '|' || message FROM mesh_dispatch ORDER BY created_at;"});
    }

    std::size_t eventsOnA(const std::string& message) {
        return a->onMain([&] {
            const auto& events = a->store().meshDiagnostics()->events();
            return static_cast<std::size_t>(std::count_if(
                events.begin(), events.end(), [&](const auto& event) { return event.message == message; }));
        });
    }

    // The first prompt of every chat whose agent `agents` started.
    static std::vector<std::string> promptsOf(TwoStoresAgents& agents) {
        std::vector<std::string> prompts;
        std::lock_guard guard(agents.mutex);
        for (const auto& [id, agent] : agents.byChat) {
            std::lock_guard agentGuard(agent->mutex);
            for (const RunSpec& start : agent->starts)
                prompts.push_back(start.prompt.plainText().value_or(""));
        }
        return prompts;
    }
};

TEST_F(ThreeStoresDispatch, ANewChatLandsOnTheLighterOfTheComputersThatHoldItsProject) {
    a->start();
    b->start();
    c->start();
    const Project original = a->addProject("parser");
    joinA(*b);
    joinA(*c);
    const std::string hostA = hostIDOf(*a);
    const std::string hostB = hostIDOf(*b);
    const std::string hostC = hostIDOf(*c);

    // The busier computer is the one the order of host ids alone would pick, so that only the
    // load can make the other one win.
    StoreMachine& busy = hostB < hostC ? *b : *c;
    StoreMachine& light = hostB < hostC ? *c : *b;
    TwoStoresAgents& lightAgents = &light == b.get() ? agentsB : agentsC;
    const std::string busyID = hostIDOf(busy);
    const std::string lightID = hostIDOf(light);
    const Project onBusy = addClone(busy, original);
    const Project onLight = addClone(light, original);
    Chats::StartChatOptions keepBusy;
    keepBusy.useWorktree = false;
    keepBusy.reveal = false;
    const std::optional<SessionID> running =
        busy.run(busy.store().chats().startChat(onBusy, "Keep the lexer busy", keepBusy));
    ASSERT_TRUE(running) << busy.onMain([&] { return busy.store().lastError().value_or("no error"); });

    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(busyID) && linkedOnA(lightID); }, 60s))
        << "A never linked to both computers";
    ASSERT_TRUE(a->waitFor(
        [&] {
            const RunnerPresence* heavy = cardOnA(busyID, onBusy.id);
            const RunnerPresence* idle = cardOnA(lightID, onLight.id);
            return heavy && heavy->activeSessionCount == 1 && idle && idle->activeSessionCount == 0;
        },
        60s))
        << "the presence cards of both computers never reached A";
    ASSERT_TRUE(a->onMain([&] { return a->store().runners().meshDispatchAvailable(original); }));

    const std::optional<std::pair<std::string, SessionID>> placed =
        a->run(a->store().runners().dispatchChatToMesh(original, "Tidy the parser", std::nullopt,
                                                       std::nullopt, false));
    ASSERT_TRUE(placed) << "the chat was not placed";
    EXPECT_EQ(placed->first, lightID) << "the chat went to the busier computer";
    const SessionID chat = placed->second;
    EXPECT_EQ(eventsOnA("dispatch \u2192 " + busy.label()), 0u) << "the busier computer was asked first";
    EXPECT_EQ(a->onMain([&] { return a->store().openSessionID(); }), std::optional<SessionID>(chat));

    // The chat is the lighter computer's own, in its clone, started from A.
    const std::optional<Session> made =
        light.onMain([&] { return light.store().database()->loadSession(chat); });
    ASSERT_TRUE(made) << "no chat " << chat.rawValue() << " on " << light.label();
    EXPECT_EQ(made->projectID, onLight.id);
    EXPECT_EQ(made->spanfieldOriginDeviceID, std::optional<std::string>(hostA));
    EXPECT_TRUE(light.waitFor([&] {
        const std::vector<std::string> prompts = promptsOf(lightAgents);
        return std::find(prompts.begin(), prompts.end(), "Tidy the parser") != prompts.end();
    })) << "the prompt never reached the agent there";
    EXPECT_EQ(busy.onMain([&] { return busy.store().summaries().size(); }), 1u);
    // A keeps no chat of its own, only the row its link brings.
    EXPECT_TRUE(a->onMain([&] { return a->store().summaries().empty(); }));
    EXPECT_TRUE(a->waitFor([&] {
        for (const PeerPresence& peer : a->store().meshPeers()) {
            if (peer.deviceID != lightID) continue;
            for (const auto& row : peer.sessions)
                if (row.sessionID == chat) return true;
        }
        return false;
    })) << "A never listed the chat among "
        << light.label() << "'s";
}

TEST_F(ThreeStoresDispatch, AChatParkedWhileItsComputerIsAwayOutlivesARestartAndLandsWhenItReturns) {
    a->start();
    b->start();
    c->start();
    const Project original = a->addProject("release");
    joinA(*b);
    joinA(*c);
    const std::string hostA = hostIDOf(*a);
    const std::string hostB = hostIDOf(*b);
    const std::string hostC = hostIDOf(*c);
    // Only B holds the project; C is linked and takes dispatches, but A's repository has no
    // origin it could clone.
    const Project onB = addClone(*b, original);
    ASSERT_TRUE(a->waitFor([&] { return cardOnA(hostB, onB.id) && cardOnA(hostC, std::nullopt); }, 60s))
        << "the presence cards never reached A";

    // B goes; A still holds its card, but a computer that is away takes nothing.
    b->stop();
    ASSERT_TRUE(a->waitFor([&] { return !linkedOnA(hostB) && linkedOnA(hostC); })) << "A never saw B away";
    const std::optional<std::pair<std::string, SessionID>> placed =
        a->run(a->store().runners().dispatchChatToMesh(original, "Write the release notes", std::nullopt,
                                                       std::nullopt, false));
    EXPECT_FALSE(placed) << "the chat went to " << (placed ? placed->first : "");
    const std::string parkedRow = original.id.rawValue() + "|Write the release notes\n";
    EXPECT_EQ(parkedRowsInAsFile(), parkedRow);
    std::string parkedID;
    a->onMain([&] {
        EXPECT_EQ(a->store().queuedMeshDispatchCount(), 1);
        const auto& pending = a->store().pendingSpanfieldDispatches();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending.front().projectID, original.id);
        EXPECT_EQ(pending.front().message, "Write the release notes");
        EXPECT_TRUE(pending.front().waitingForRunner);
        parkedID = pending.front().id;
    });

    // A restarts while B is still away: the file keeps the chat, and the new store shows it again.
    a->stop();
    EXPECT_EQ(parkedRowsInAsFile(), parkedRow);
    a->start();
    // The application's start-up seeds the feed, which also counts the parked chats; the rig's
    // start leaves that step to the test.
    a->run(a->store().openChat().seedActivityFeed());
    EXPECT_TRUE(a->waitFor([&] {
        const auto& pending = a->store().pendingSpanfieldDispatches();
        return pending.size() == 1 && pending.front().id == parkedID && pending.front().waitingForRunner &&
               a->store().queuedMeshDispatchCount() == 1;
    })) << "the parked chat was not shown again after the restart";
    ASSERT_TRUE(a->waitFor([&] { return linkedOnA(hostC); }, 60s)) << "A never linked to C again";
    EXPECT_EQ(parkedRowsInAsFile(), parkedRow) << "the chat left the file while B was away";

    // B comes back: A places the chat there without being asked.
    b->start();
    std::optional<SessionID> landed;
    ASSERT_TRUE(b->waitFor(
        [&] {
            const std::vector<SessionSummary> rows = b->store().projectRegistry().summaries(onB.id);
            if (!rows.empty()) landed = rows.front().id;
            return landed.has_value();
        },
        90s))
        << "the parked chat never reached B";
    EXPECT_TRUE(a->waitFor([&] {
        return a->store().pendingSpanfieldDispatches().empty() && a->store().queuedMeshDispatchCount() == 0;
    })) << "A still shows the chat as parked";
    EXPECT_EQ(parkedRowsInAsFile(), "");
    EXPECT_EQ(eventsOnA("parked dispatch placed"), 1u);
    const std::optional<Session> made =
        b->onMain([&] { return b->store().database()->loadSession(*landed); });
    ASSERT_TRUE(made);
    EXPECT_EQ(made->spanfieldOriginDeviceID, std::optional<std::string>(hostA));
    EXPECT_TRUE(b->waitFor([&] {
        const std::vector<std::string> prompts = promptsOf(agentsB);
        return std::find(prompts.begin(), prompts.end(), "Write the release notes") != prompts.end();
    })) << "the prompt never reached B's agent";
    EXPECT_EQ(b->onMain([&] { return b->store().projectRegistry().summaries(onB.id).size(); }), 1u);
    EXPECT_TRUE(c->onMain([&] { return c->store().summaries().empty(); }));
}

} // namespace
} // namespace morvane::testing
