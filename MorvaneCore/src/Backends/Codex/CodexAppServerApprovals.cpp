#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "CodexAppServerBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/Codex/CodexDecisionMapping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t methodNotFound = -32601;
// How long a file-change approval waits for the turn loop to read the notifications that came
// before it; a turn loop that stopped reading lets it go on without them.
constexpr auto fileChangeCatchUpBound = std::chrono::seconds(2);

// The CLI asks the client before every call to one of an MCP server's tools, as a form-mode
// elicitation; this marks the ones that are such a question rather than a server's own.
bool isCodexToolCallApproval(const JSONRPCConnection::InboundRequest& request) {
    const JSONValue* meta = request.params["_meta"];
    const JSONValue* kind = meta ? (*meta)["codex_approval_kind"] : nullptr;
    return kind && kind->stringValue() && *kind->stringValue() == "mcp_tool_call";
}

JSONValue codexToolCallAcceptReply() {
    JSONObject reply;
    reply.set("action", "accept");
    reply.set("content", JSONValue(JSONObject{}));
    return JSONValue(std::move(reply));
}

JSONValue reviewReplyFor(const Decision& decision, bool legacy) {
    return legacy ? CodexDecisionMapping::reviewReplyV1(decision)
                  : CodexDecisionMapping::reviewReply(decision);
}

} // namespace

asio::awaitable<void> CodexAppServerBackend::handleInboundRequest(std::weak_ptr<CodexAppServerBackend> weak,
                                                                  std::weak_ptr<RunState> weakState,
                                                                  JSONRPCConnection::InboundRequest request) {
    std::shared_ptr<CodexAppServerBackend> self = weak.lock();
    std::shared_ptr<RunState> state = weakState.lock();
    if (!self || !state) co_return;
    co_await onStrand(self->strand_, &handleInboundOnStrand, self, state, std::move(request));
}

asio::awaitable<void>
CodexAppServerBackend::handleInboundOnStrand(std::shared_ptr<CodexAppServerBackend> self,
                                             std::shared_ptr<RunState> state,
                                             JSONRPCConnection::InboundRequest request) {
    self->checkOnStrand();
    // A request that comes after the run let go of its connection has no one to answer it.
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    if (!rpc) co_return;
    const std::string& method = request.method;
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
        co_await self->handleReviewApproval(std::move(request), rpc, false, state);
    } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
        co_await self->handleReviewApproval(std::move(request), rpc, true, state);
    } else if (method == "item/permissions/requestApproval") {
        co_await self->handlePermissionsApproval(std::move(request), rpc, state);
    } else if (method == "mcpServer/elicitation/request" && state->containerised &&
               isCodexToolCallApproval(request) &&
               CodexAppServerRequests::concernsMorvaneMCP(request.params)) {
        // Each of our tools passes our own approval gate on the server side; a second question
        // would ask the user twice, and refusing it fails every call to our tools.
        co_await self->sendReply(rpc, request.id, codexToolCallAcceptReply());
    } else {
        try {
            co_await rpc->replyError(request.id, methodNotFound, "Unsupported request " + method);
        } catch (const std::exception&) {
            // The connection closed meanwhile; nobody is waiting for the answer.
            logDroppedError(LogCategory::backend, "Could not refuse the Codex CLI's request " + method);
        }
    }
}

asio::awaitable<void> CodexAppServerBackend::sendReply(std::shared_ptr<JSONRPCConnection> rpc, JSONValue id,
                                                       JSONValue result) {
    try {
        co_await rpc->reply(std::move(id), std::move(result));
    } catch (const std::exception&) {
        // The connection closed meanwhile; the handler carries on with what follows the reply.
        logDroppedError(LogCategory::backend, "Could not answer the Codex CLI's request");
    }
}

asio::awaitable<void> CodexAppServerBackend::handleReviewApproval(JSONRPCConnection::InboundRequest request,
                                                                  std::shared_ptr<JSONRPCConnection> rpc,
                                                                  bool legacy,
                                                                  std::shared_ptr<RunState> state) {
    checkOnStrand();
    CodexReviewFields fields = CodexAppServerRequests::reviewApprovalFields(request);

    // Shell writes to the workspace go through the tracked edit tools, whatever a standing rule
    // or auto-approve would say.
    if (fields.toolName == "Bash" && CodexAppServerRequests::worktreeDenialReason(request)) {
        co_await sendReply(rpc, request.id, reviewReplyFor(Decision::deny(), legacy));
        co_return;
    }
    // Only a container run has a tool server of ours; on the host a request naming it is asked
    // like any other.
    if (state->containerised && CodexAppServerRequests::concernsMorvaneMCP(request.params)) {
        co_await sendReply(rpc, request.id, reviewReplyFor(Decision::allow(), legacy));
        co_return;
    }

    // A change to files another chat holds waits for them or is refused, before anyone is asked.
    const bool fileChange =
        request.method == "item/fileChange/requestApproval" || request.method == "applyPatchApproval";
    const JSONValue* itemID = request.params["itemId"];
    if (fileChange && conflictCoordinator_ && itemID && itemID->stringValue()) {
        // The item's announcement may still be unread: requests are handled beside the turn
        // loop, and an edit that skipped arbitration would slip past the other chats' locks.
        if (!state->fileChangePathsByItem.contains(*itemID->stringValue())) {
            const std::uint64_t sent = rpc->notificationsReceived();
            asio::steady_timer bound(strand_, fileChangeCatchUpBound);
            while (state->notificationsHandled < sent && state->rpc == rpc) {
                std::shared_ptr<OneShotEvent> handled = state->notificationHandled;
                auto woken =
                    co_await (handled->waitUnlessCancelled() || bound.async_wait(asio::use_awaitable));
                checkOnStrand();
                if (woken.index() == 1) break;
            }
        }
        auto paths = state->fileChangePathsByItem.find(*itemID->stringValue());
        if (paths != state->fileChangePathsByItem.end() && !paths->second.empty()) {
            ArbitrationOutcome outcome = co_await conflictCoordinator_->arbitrate(
                state->sessionID, "", paths->second, *itemID->stringValue());
            checkOnStrand();
            if (outcome.resolution == ConflictResolution::deferred ||
                outcome.resolution == ConflictResolution::cancelled || outcome.refreshNotice) {
                co_await sendReply(rpc, request.id, reviewReplyFor(Decision::deny(), legacy));
                co_return;
            }
        }
    }

    std::optional<ApprovalResolved> standing =
        co_await approvals_->cachedDecision(fields.toolName, fields.input);
    checkOnStrand();
    if (standing) {
        co_await sendReply(rpc, request.id, reviewReplyFor(standing->decision, legacy));
        co_return;
    }

    if (state->autoApprove && fields.risk != Risk::destructive && fields.risk != Risk::unknown) {
        co_await sendReply(rpc, request.id, reviewReplyFor(Decision::allow(), legacy));
        co_return;
    }

    std::optional<std::string> toolCallID;
    if (const JSONValue* item = request.params["itemId"]; item && item->stringValue())
        toolCallID = *item->stringValue();
    ApprovalRequest approval{.id = ApprovalID(makeUUIDString()),
                             .sessionID = state->sessionID,
                             .toolCallID = std::move(toolCallID),
                             .toolName = fields.toolName,
                             .input = fields.input,
                             .title = fields.title,
                             .risk = fields.risk,
                             .suggested = std::nullopt,
                             .createdAt = configuration_.now()};
    ApprovalResolved resolution = co_await askUser(std::move(approval), request.method, state);
    checkOnStrand();
    // Set before the reply: the agent may end the turn as soon as it reads the cancel.
    const bool cancelsRun = resolution.decision.is<Decision::CancelRun>();
    if (cancelsRun) state->interruptRequested = true;
    co_await sendReply(rpc, request.id, reviewReplyFor(resolution.decision, legacy));
    checkOnStrand();
    if (cancelsRun && run_ == state) co_await interruptCurrentTurn();
}

asio::awaitable<void>
CodexAppServerBackend::handlePermissionsApproval(JSONRPCConnection::InboundRequest request,
                                                 std::shared_ptr<JSONRPCConnection> rpc,
                                                 std::shared_ptr<RunState> state) {
    checkOnStrand();
    const JSONValue* asked = request.params["permissions"];
    JSONValue requested = asked ? *asked : JSONValue(JSONObject{});
    // A grant always waits for a decision: no rule, no auto-approve. Only a container run has a
    // tool server of ours that a request could name.
    if (state->containerised && CodexAppServerRequests::concernsMorvaneMCP(request.params)) {
        co_await sendReply(rpc, request.id,
                           CodexDecisionMapping::permissionsReply(Decision::allow(), requested));
        co_return;
    }
    ApprovalRequest approval{.id = ApprovalID(makeUUIDString()),
                             .sessionID = state->sessionID,
                             .toolCallID = std::nullopt,
                             .toolName = "permissions",
                             .input = requested,
                             .title = "Grant permissions",
                             .risk = Risk::unknown,
                             .suggested = std::nullopt,
                             .createdAt = configuration_.now()};
    if (const JSONValue* item = request.params["itemId"]; item && item->stringValue())
        approval.toolCallID = *item->stringValue();
    ApprovalResolved resolution = co_await askUser(std::move(approval), request.method, state);
    checkOnStrand();
    const bool cancelsRun = resolution.decision.is<Decision::CancelRun>();
    if (cancelsRun) state->interruptRequested = true;
    co_await sendReply(rpc, request.id,
                       CodexDecisionMapping::permissionsReply(resolution.decision, requested));
    checkOnStrand();
    if (cancelsRun && run_ == state) co_await interruptCurrentTurn();
}

asio::awaitable<ApprovalResolved> CodexAppServerBackend::askUser(ApprovalRequest request,
                                                                 std::string nativeType,
                                                                 std::shared_ptr<RunState> state) {
    checkOnStrand();
    emit(*state, kind::ApprovalRequested{request}, std::move(nativeType));
    // Asked after the interrupt, when no answer of the user's can be for a turn that goes on.
    if (state->interruptRequested) {
        ApprovalResolved refused{request.id, Decision::deny(std::string(orphanedApprovalReason)),
                                 std::string(ResponderLabel::system), configuration_.now(), true};
        emit(*state, kind::ApprovalResolved{refused});
        co_return refused;
    }
    ApprovalResolved resolution = co_await approvals_->waitForDecision(std::move(request));
    checkOnStrand();
    emit(*state, kind::ApprovalResolved{resolution});
    co_return resolution;
}

} // namespace morvane
