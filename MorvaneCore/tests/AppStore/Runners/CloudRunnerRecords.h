#pragma once

// The records the tests of the cloud runners start from, the same whether the runners run in the
// whole store or alone: the clock's start, a paired runner and a peer's presence.

#include <string>
#include <utility>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneProtocol/PeerKind.h"

namespace morvane::testing {

inline constexpr double cloudRunnersTestStart = 1'800'000'000;

inline PairedDevice cloudDevice(std::string id, std::string label, double pairedAt) {
    PairedDevice device;
    device.deviceID = std::move(id);
    device.label = std::move(label);
    device.kind = PeerKind::cloud();
    device.pairedAt = Date::fromUnixSeconds(pairedAt);
    return device;
}

inline PeerPresence peerPresence(std::string id, PeerKind kind, bool connected) {
    PeerPresence peer;
    peer.deviceID = std::move(id);
    peer.kind = kind;
    peer.connected = connected;
    return peer;
}

} // namespace morvane::testing
