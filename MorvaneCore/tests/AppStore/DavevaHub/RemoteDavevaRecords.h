#pragma once

// The records the tests of other computers' Daveva requests start from, the same whether the hub
// runs in the whole store or alone: the project the requests name, a lock request, and the chats
// each connected computer lists.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane::testing {

inline constexpr const char* remoteDavevaProject = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

inline DavevaLockRequest remoteDavevaRequest(const std::string& session,
                                             std::optional<std::vector<std::string>> paths,
                                             std::optional<std::vector<DavevaHead>> heads = std::nullopt) {
    return DavevaLockRequest{.requestID = "r-" + session,
                             .projectUUID = remoteDavevaProject,
                             .domainRef = "main",
                             .sessionID = session,
                             .paths = std::move(paths),
                             .requiredHeads = std::move(heads)};
}

// The connected computers, each listing the chats given with it as its own.
inline std::vector<PeerPresence>
remoteDavevaPeers(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
    std::vector<PeerPresence> peers;
    for (const auto& [device, chats] : lists) {
        PeerPresence peer{.deviceID = device, .connected = true};
        for (const std::string& chat : chats)
            peer.sessions.push_back(wire::SessionSummary{.sessionID = SessionID(chat)});
        peers.push_back(std::move(peer));
    }
    return peers;
}

} // namespace morvane::testing
