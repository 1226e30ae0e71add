#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The transport that carries a connection, as its frame channel reports it.
MORVANE_ENUM(SyncTransportHint, lan, tailnet, relay, direct)

} // namespace morvane
