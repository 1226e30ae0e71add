/*
 * Words a chat's status, using the turn's disposition only while input is awaited; other cases
 * take the status's general display name.
 */
#include "MorvaneAppRules/ChatStatusWords.h"

namespace morvane {

std::string_view label(SessionStatus status, std::optional<TurnDisposition> disposition) {
    if (status == SessionStatus::awaitingInput) {
        if (disposition == TurnDisposition::completed) return "Done";
        if (disposition == TurnDisposition::waitingBackground) return "Waiting\u2026";
    }
    return displayName(status);
}

} // namespace morvane
