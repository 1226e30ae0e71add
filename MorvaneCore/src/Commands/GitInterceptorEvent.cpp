/*
 * Builds the event that records one observed git or gh command. Both overloads of observed only
 * pick the tool tag and pass the rest to eventOf, which copies the operation's classification and
 * adds the session, exit code and time.
 */
#include "MorvaneCore/Commands/GitInterceptorEvent.h"

#include <utility>

namespace morvane {

namespace {

// git's and gh's classifications carry the same four fields under the same names.
template <class Op>
GitInterceptorEvent eventOf(SessionID sessionID, std::string sessionTitle, InterceptorTool tool, const Op& op,
                            std::int64_t exitCode, Date at) {
    // The values are matched to the event's fields by position, so a field added or moved in the
    // struct needs the same change here. Each call makes a new UUID.
    return {makeUUIDString(),
            std::move(sessionID),
            std::move(sessionTitle),
            tool,
            op.kind,
            op.label,
            op.symbol,
            op.isMerge,
            exitCode,
            at};
}

} // namespace

GitInterceptorEvent GitInterceptorEvent::observed(SessionID sessionID, std::string sessionTitle,
                                                  const GitCommandSummary::ObservedGitOp& op,
                                                  std::int64_t exitCode, Date at) {
    return eventOf(std::move(sessionID), std::move(sessionTitle), InterceptorTool::git, op, exitCode, at);
}

GitInterceptorEvent GitInterceptorEvent::observed(SessionID sessionID, std::string sessionTitle,
                                                  const GhCommandSummary::ObservedGhOp& op,
                                                  std::int64_t exitCode, Date at) {
    return eventOf(std::move(sessionID), std::move(sessionTitle), InterceptorTool::gh, op, exitCode, at);
}

} // namespace morvane
