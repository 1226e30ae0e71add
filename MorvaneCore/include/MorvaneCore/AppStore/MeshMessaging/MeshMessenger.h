#pragma once

// Short messages between agents across the mesh: sent as casts on the "messages" channel to a
// host and one of its chats, or to a topic; handed on arrival to the chat's waiting call when it
// has one, else shown to the chat's agent as a user turn. The topics each chat listens to it
// alone writes, in its own table (`MeshMessagingState`: `meshTopicSubscriptions`), read through
// it; the waiting calls are the store's (`meshMessageWaiters`). Main thread, as the store is; the
// tool server's calls hop there through the handlers it makes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/MeshMessaging/MeshMessagingState.h"
#include "MorvaneCore/Records/MeshMessagingHandlers.h"
#include "MorvaneCore/Records/MeshSendRequest.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Runners;
struct MeshMessage;
struct WireCast;

class MeshMessenger {
public:
    // `state`, `remoteAccess` (the display label of a mesh host) and `runners` (this computer's
    // host identifier) outlive the messaging: the store owns them all.
    MeshMessenger(AppStoreState& state, RemoteAccess& remoteAccess, Runners& runners);
    MeshMessenger(const MeshMessenger&) = delete;
    MeshMessenger& operator=(const MeshMessenger&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/MeshMessaging/MeshMessagingProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    MeshMessagingState& stateForTesting() { return table_; }

    // The agents' mesh messaging for one chat, or nothing while the user has it switched off.
    std::optional<MeshMessagingHandlers> meshMessagingHandlers(const SessionID& session);
    boost::asio::awaitable<std::string> sendMeshMessage(SessionID from, MeshSendRequest request);
    boost::asio::awaitable<std::string> subscribeMeshTopic(SessionID session, std::string topic);
    boost::asio::awaitable<std::string> waitForMeshMessage(SessionID session,
                                                           std::optional<std::string> topic,
                                                           std::optional<std::int64_t> timeoutSeconds);
    // Hands the agents' messages among the casts to the local chats they are meant for.
    void deliverMeshMessages(const std::vector<WireCast>& casts);
    // The origin of this computer's casts while it has no host identifier, as the casts' domain
    // settled it: a message from it is this computer's own.
    void setLocalCastOrigin(std::string origin) { localCastOrigin_ = std::move(origin); }

private:
    friend struct MeshMessengerBodies;
    friend struct MeshMessengerTestAccess;

    // Gives the message to the chat's waiting call when its filter lets it; false otherwise.
    // `fromHost` is the label of the cast's origin.
    bool deliverToMeshWaiter(const MeshMessage& message, const std::string& fromHost,
                             const SessionID& session);
    // The host identifier a name given by an agent stands for: this computer, a paired
    // computer by label, or by a unique prefix of eight characters or more of its identifier.
    std::optional<std::string> resolveMeshHost(const std::string& name) const;

    AppStoreState& state_;
    RemoteAccess& remoteAccess_;
    Runners& runners_;
    MeshMessagingState table_;
    std::string localCastOrigin_;
    boost::asio::any_io_executor mainAsio_;
    // Tells each wait its own time-out apart from a later wait of the same chat.
    std::uint64_t meshWaitGeneration_ = 0;
};

} // namespace morvane
