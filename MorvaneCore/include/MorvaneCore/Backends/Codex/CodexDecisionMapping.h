#pragma once

// The pure half of answering the Codex app-server's requests: how a review request is shown to
// the user, which requests are answered before anyone is asked, how a user's decision is worded
// back in either reply vocabulary, and the two conversions the turn loop needs (a user turn to
// the "input" items of "turn/start", a finished turn's status to the run's outcome). Nothing
// here waits, logs or holds state; every function is total over any params, of any shape.

#include <optional>
#include <string>

#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/AgentInput.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// A decision in the words the app-server reads. The current vocabulary answers the "item/..."
// requests, the legacy one "execCommandApproval" and "applyPatchApproval". An edited input of
// `allow` and the reason of `deny` are never sent: the app-server has no place for them.
namespace CodexDecisionMapping {

// "accept", "acceptForSession", "decline", "cancel".
std::string reviewDecision(const Decision& decision);
// "approved", "approved_for_session", "denied", "abort".
std::string reviewDecisionV1(const Decision& decision);
// {"decision": reviewDecision(decision)}.
JSONValue reviewReply(const Decision& decision);
// {"decision": reviewDecisionV1(decision)}.
JSONValue reviewReplyV1(const Decision& decision);
// {"permissions": ..., "scope": "turn" | "session"}: the requested permissions for a grant (the
// session's scope for allow-always), the empty object and "turn" for a refusal.
JSONValue permissionsReply(const Decision& decision, const JSONValue& requestedPermissions);

} // namespace CodexDecisionMapping

// How one review request is presented on its approval card and matched against standing rules.
struct CodexReviewFields {
    std::string toolName;
    JSONValue input;
    std::string title;
    Risk risk = Risk::unknown;
};

namespace CodexAppServerRequests {

// "Edit" with risk `write` for the file-change methods; "Bash" for every other method, with the
// input {"command": <the command as one line>} (an argv array joined with shell quoting). The
// title and the risk are those of the script a leading `bash -lc` / `sh -c` wrapper runs, so the
// card describes what will really happen. A shell request without a readable command is rated
// `unknown`, so that auto-approval never passes what nobody could read.
CodexReviewFields reviewApprovalFields(const JSONRPCConnection::InboundRequest& request);

// Whether the params name the system's own MCP server ("server", "serverName" or "mcpServer" is
// "morvane"; "tool", "toolName" or "name" is "morvane" or starts with "mcp__morvane__"). A name
// is only a claim the agent makes: never a reason to grant anything.
bool concernsMorvaneMCP(const JSONValue& params);

// The worktree guard's refusal of a shell request, read from the script inside a leading
// `bash -lc` / `sh -c` wrapper; nothing for other requests or commands that may run.
std::optional<std::string> worktreeDenialReason(const JSONRPCConnection::InboundRequest& request);

// The reply that answers a review request before the user is asked (the worktree guard's
// decline, in the request's vocabulary), or nothing when the request must go on.
std::optional<JSONValue> immediateReviewReply(const JSONRPCConnection::InboundRequest& request, bool legacy);

// The "input" array of "turn/start": one {"type": "text", "text": ..., "text_elements": []} item
// per part, in order. Attachments are named, their bytes not sent.
JSONValue userInput(const AgentInput& input);

// The outcome of a finished turn from its status ("completed", "interrupted", "failed", other or
// absent) and whether an interrupt was asked for.
RunFinished::Outcome outcome(const std::optional<std::string>& status, bool interrupted);

} // namespace CodexAppServerRequests

} // namespace morvane
