#pragma once

// What follows the end of a local chat's run: how the turn ended (or one nudge to an agent that
// stopped to wait for something nothing will bring), that disposition on the chat and in the
// feed, and the completion actions: the guest suspended, the chat's container removed, its branch
// queued for shipping and its locks given back. A merge the chat's agent made itself is marked
// shipped here too, once nothing of its branch is left to land. `classifyTask` is its own table
// (`TurnEndState`), read through it; the rest it reads and writes is the store's
// (`autoContinuedWaiting`, `agentMergeShippedSessions`, `shipStatuses`) and the chats'. Main
// thread, as the store is.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/TurnEnd/TurnEndState.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;
class FileLocks;
class OpenChat;
class ProjectRegistry;
class SessionController;
class Orchestrator;
class Shipping;
struct HostBroadcast;

class TurnEnd {
public:
    // The services a finished turn acts through. The store owns them all, and this one after the
    // others, so each outlives it.
    struct Services {
        Chats& chats;
        OpenChat& openChat;
        FileLocks& fileLocks;
        ProjectRegistry& projectRegistry;
        Shipping& shipping;
        const Orchestrator& orchestrator;
    };
    TurnEnd(AppStoreState& state, Services services);
    TurnEnd(const TurnEnd&) = delete;
    TurnEnd& operator=(const TurnEnd&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/TurnEnd/TurnEndProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    TurnEndState& stateForTesting() { return table_; }

    // Classifies a finished run of a local chat in a task of its own (kept in `classifyTask`)
    // and acts on the answer; returns at once.
    void classifyDisposition(SessionID id, std::shared_ptr<SessionController> controller,
                             RunFinished::Outcome outcome);
    // Queues the chat's branch for a squash into its ship destination, when the chat ships on
    // its own, is not archived, belongs to a Control project and has work its target lacks.
    boost::asio::awaitable<void> shipIfCompleted(SessionID id);

    // --- A merge that landed ---
    // After the chat's agent merged: when nothing of its branch is left to land on its ship
    // target, it is shipped (and an auto-ship chat is told so, once until it edits again).
    boost::asio::awaitable<void> markShippedIfLanded(SessionID sessionID);

private:
    friend struct TurnEndBodies;
    friend struct AppStoreDispositionTestAccess;

    // Removes the chat's own container once its turn is done, when its project runs chats in
    // containers; a container that stays is reported in `lastError`.
    boost::asio::awaitable<void> releaseSandboxIfCompleted(SessionID id);

    AppStoreState& state_;
    Services services_;
    TurnEndState table_;
};

} // namespace morvane
