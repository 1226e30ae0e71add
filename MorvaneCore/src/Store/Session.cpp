/*
 * Chooses the branch a session ships to and folds each agent event into the session's next status.
 * Neither function changes the session: both hand back a value, and storing it is up to the
 * caller.
 */
#include "MorvaneCore/Store/Session.h"

#include <type_traits>
#include <variant>

#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

GitRef Session::shipDestination(const Project& project) const {
    if (shipBranch) {
        // A branch made up only of whitespace counts as unset, so the choice falls through to the
        // project's branch, then the parent ref, then the default.
        std::string trimmedBranch = text::trimmed(*shipBranch);
        if (!trimmedBranch.empty()) return GitRef(std::move(trimmedBranch));
    }
    if (project.autoShipBranch) return *project.autoShipBranch;
    if (parentRef) return GitRef(*parentRef);
    return project.defaultBranch;
}

SessionStatus transition(SessionStatus current, const AgentEvent::Kind& event) {
    // Once a status is terminal no event moves it, so output that arrives late cannot bring the
    // session back to running.
    if (isTerminal(current)) return current;
    return std::visit(
        [current](const auto& c) -> SessionStatus {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, kind::ApprovalRequested>) {
                return SessionStatus::awaitingApproval;
            } else if constexpr (std::is_same_v<C, kind::Usage> || std::is_same_v<C, kind::RateLimit> ||
                                 std::is_same_v<C, kind::CodexUsage> || std::is_same_v<C, kind::Note>) {
                // These may come while the agent waits: a usage report during awaitingApproval has
                // to leave it there, not reach the running default below.
                return current;
            } else if constexpr (std::is_same_v<C, kind::TurnCompleted>) {
                return SessionStatus::awaitingInput;
            } else if constexpr (std::is_same_v<C, kind::RunFinished>) {
                switch (c.payload.outcome) {
                case RunFinished::Outcome::interrupted:
                    return SessionStatus::interrupted;
                case RunFinished::Outcome::errored:
                    return SessionStatus::error;
                case RunFinished::Outcome::completed:
                case RunFinished::Outcome::maxTurns:
                    break;
                }
                // Running out of turns is a normal end of the run, not a failure.
                return SessionStatus::finished;
            } else if constexpr (std::is_same_v<C, kind::Error>) {
                // A recoverable error says nothing about progress, so the status stays.
                return c.payload.recoverable ? current : SessionStatus::error;
            } else {
                // Output, tool activity, answered approvals and raw vendor events all mean the
                // agent is at work.
                return SessionStatus::running;
            }
        },
        event.value);
}

} // namespace morvane
