#pragma once

#include <string_view>

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

MORVANE_ENUM(SessionStatus, idle, provisioning, running, awaitingApproval, awaitingInput, finished,
             interrupted, error)

std::string_view displayName(SessionStatus s);

inline bool isTerminal(SessionStatus s) {
    return s == SessionStatus::finished || s == SessionStatus::interrupted || s == SessionStatus::error;
}

inline bool hasTurnInFlight(SessionStatus s) {
    return s == SessionStatus::provisioning || s == SessionStatus::running ||
           s == SessionStatus::awaitingApproval;
}

// How a session's last turn ended, beyond the bare status.
MORVANE_ENUM(TurnDisposition, awaitingInput, completed, waitingBackground)

// The state of a to-do.
MORVANE_ENUM(TodoStatus, open, dispatched, done)

} // namespace morvane
