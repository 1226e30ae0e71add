#pragma once

#include <optional>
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

// A chat has a turn under way: starting, running, waiting on an approval, or stopped on a question
// of its agent or on background work of its own. One done with its turn, with none yet, or whose
// turn ended without saying what it waits for (cut off, say, before its agent answered) has not.
inline bool hasTurnUnderWay(SessionStatus s, std::optional<TurnDisposition> disposition) {
    if (hasTurnInFlight(s)) return true;
    return s == SessionStatus::awaitingInput && (disposition == TurnDisposition::awaitingInput ||
                                                 disposition == TurnDisposition::waitingBackground);
}

// The state of a to-do.
MORVANE_ENUM(TodoStatus, open, dispatched, done)

} // namespace morvane
