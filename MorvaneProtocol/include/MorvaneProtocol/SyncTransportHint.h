#pragma once

#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The transport that carries a connection, as its frame channel reports it.
MORVANE_ENUM(SyncTransportHint, lan, tailnet, relay, direct)

// What the interface and the diagnostics call a transport. The local network is a direct path
// too, so it says so; the hole-punched path is plain "Direct".
constexpr std::string_view label(SyncTransportHint transport) {
    switch (transport) {
    case SyncTransportHint::lan:
        return "Direct (LAN)";
    case SyncTransportHint::tailnet:
        return "Tailnet";
    case SyncTransportHint::relay:
        return "Relay";
    case SyncTransportHint::direct:
        return "Direct";
    }
    return "Direct";
}

} // namespace morvane
