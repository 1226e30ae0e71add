#include "MorvaneCore/Commands/GitInterceptorEvent.h"

#include <utility>

namespace morvane {

GitInterceptorEvent GitInterceptorEvent::observed(SessionID sessionID, std::string sessionTitle,
                                                  const GitCommandSummary::ObservedGitOp& op,
                                                  std::int64_t exitCode, Date at) {
    return {makeUUIDString(),
            std::move(sessionID),
            std::move(sessionTitle),
            InterceptorTool::git,
            op.kind,
            op.label,
            op.symbol,
            op.isMerge,
            exitCode,
            at};
}

GitInterceptorEvent GitInterceptorEvent::observed(SessionID sessionID, std::string sessionTitle,
                                                  const GhCommandSummary::ObservedGhOp& op,
                                                  std::int64_t exitCode, Date at) {
    return {makeUUIDString(),
            std::move(sessionID),
            std::move(sessionTitle),
            InterceptorTool::gh,
            op.kind,
            op.label,
            op.symbol,
            op.isMerge,
            exitCode,
            at};
}

} // namespace morvane
