#pragma once

// The one word or short phrase the interface names a chat's state with, as the project page's
// meta rows and the chat's header show it. The bare statuses read as their display names; only
// a chat that awaits input is told apart by how its last turn ended.

#include <optional>
#include <string_view>

#include "MorvaneProtocol/SessionStatus.h"

namespace morvane {

// "Done" for a completed turn and "Waiting…" (U+2026) for one that waits in the background;
// any other disposition, or none, leaves the status's own word. The disposition counts only
// while the chat awaits input.
std::string_view label(SessionStatus status, std::optional<TurnDisposition> disposition);

} // namespace morvane
