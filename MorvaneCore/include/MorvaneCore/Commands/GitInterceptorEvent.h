#pragma once

#include <cstdint>
#include <string>

#include "MorvaneCore/Commands/GhCommandSummary.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Which interceptor in a sandbox saw an operation; the raw values are the case names.
MORVANE_ENUM(InterceptorTool, git, gh)

// One git or gh operation an agent ran in its sandbox, as the control panel lists it. A plain
// value, identified by `id`; two events compare field by field, times exactly.
struct GitInterceptorEvent {
    std::string id; // a UUID in its upper-case 36-character form, made when the event is recorded
    SessionID sessionID;
    std::string sessionTitle; // the chat's title when the event was recorded
    InterceptorTool tool = InterceptorTool::git;
    std::string kind; // the summary's operation kind: "commit", "switchBranch", "pr.merge", "api", ...
    std::string label;
    std::string symbol; // an SF Symbols name
    bool isMerge = false;
    std::int64_t exitCode = 0;
    Date at;

    bool succeeded() const { return exitCode == 0; }

    // The event of one classified operation, with a fresh id: kind, label, symbol and the merge
    // mark are the classification's, unchanged.
    static GitInterceptorEvent observed(SessionID sessionID, std::string sessionTitle,
                                        const GitCommandSummary::ObservedGitOp& op, std::int64_t exitCode,
                                        Date at);
    static GitInterceptorEvent observed(SessionID sessionID, std::string sessionTitle,
                                        const GhCommandSummary::ObservedGhOp& op, std::int64_t exitCode,
                                        Date at);
};
BOOST_DESCRIBE_STRUCT(GitInterceptorEvent, (),
                      (id, sessionID, sessionTitle, tool, kind, label, symbol, isMerge, exitCode, at))

} // namespace morvane
