/*
 * Answers the agent's permission requests. handlePermissionRequest() counts the request, has
 * decidePermission() settle it and sends the reply; the count is what drainOutstandingApprovals()
 * waits on. decidePermission() passes the request through a fixed series of gates, from the
 * workspace guard through edit conflicts, standing rules and risk to the user's question, and the
 * first gate with an answer ends it. permissionOutcome() then translates the decision into one of
 * the options the agent offered.
 */
#include "ACPBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Backends/ACP/GrokACPDecisionMapping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Commands/WorktreeMutationGuard.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Null covers both a missing member and one that is not a string, so callers need a single test.
const std::string* optionText(const JSONValue& option, std::string_view key) {
    const JSONValue* member = option[key];
    return member ? member->stringValue() : nullptr;
}

// The first option of a preferred kind (its identifier, when it has one, else the next kind),
// then the first option of the family, whatever its identifier.
std::optional<std::string> optionId(const std::vector<JSONValue>& options,
                                    std::initializer_list<std::string_view> preferring,
                                    std::string_view family) {
    // Only the first option of each kind is looked at; if it lacks an identifier, the search moves
    // to the next kind, not to a second option of the same kind. Given allow_always "a" and then
    // allow_once "b", preferring allow_once returns "b" although "a" comes first.
    for (std::string_view kind : preferring) {
        auto match = std::find_if(options.begin(), options.end(), [&](const JSONValue& option) {
            const std::string* optionKind = optionText(option, "kind");
            return optionKind && *optionKind == kind;
        });
        if (match == options.end()) continue;
        if (const std::string* id = optionText(*match, "optionId")) return *id;
    }
    // Catches kinds outside the preferred list by their prefix, so a "reject_all" would still
    // serve a denial.
    auto member = std::find_if(options.begin(), options.end(), [&](const JSONValue& option) {
        const std::string* optionKind = optionText(option, "kind");
        return optionKind && optionKind->starts_with(family);
    });
    if (member == options.end()) return std::nullopt;
    if (const std::string* id = optionText(*member, "optionId")) return *id;
    return std::nullopt;
}

JSONValue selected(std::optional<std::string> id) {
    // With no fitting option the reply is "cancelled". A denial thus never falls back to an
    // allowing option, nor an approval to a rejecting one.
    if (!id) return JSONValue::object({{"outcome", "cancelled"}});
    return JSONValue::object({{"outcome", "selected"}, {"optionId", std::move(*id)}});
}

} // namespace

JSONValue GrokACPDecisionMapping::permissionOutcome(const Decision& decision,
                                                    const std::vector<JSONValue>& options) {
    // Handled apart from a denial: cancelling the run picks none of the options, even when a
    // rejecting one is on offer.
    if (decision.is<Decision::CancelRun>()) return JSONValue::object({{"outcome", "cancelled"}});
    if (decision.is<Decision::Deny>())
        return selected(optionId(options, {"reject_once", "reject_always"}, "reject"));
    // A standing rule of an allow-always lives in the approval coordinator; the agent is asked
    // to allow once when it can, so its own memory never outlasts ours.
    return selected(optionId(options, {"allow_once", "allow_always"}, "allow"));
}

// True only if the call names the "morvane" server and also a tool registered for this run. The
// name may come with or without the qualified prefix, which is stripped before the lookup. With
// nothing registered the answer is no, whatever the call says.
bool ACPBackend::concernsMorvaneMCP(const JSONValue& toolCall, const MCPToolSet& registered) {
    if (registered.none()) return false;
    bool ours = false;
    for (std::string_view key : {"serverName", "server", "mcpServer"})
        if (const std::string* server = optionText(toolCall, key); server && *server == "morvane")
            ours = true;
    if (!ours) return false;
    for (std::string_view key : {"name", "toolName"}) {
        const std::string* name = optionText(toolCall, key);
        if (!name) continue;
        std::string_view bare = *name;
        if (bare.starts_with(MCPToolNames::qualifiedToolPrefix))
            bare.remove_prefix(MCPToolNames::qualifiedToolPrefix.size());
        if (std::optional<MCPTool> tool = mcpToolNamed(bare); tool && offers(registered, *tool)) return true;
    }
    return false;
}

asio::awaitable<void> ACPBackend::handlePermissionRequest(JSONRPCConnection::InboundRequest request,
                                                          std::shared_ptr<JSONRPCConnection> rpc,
                                                          std::shared_ptr<RunState> state) {
    checkOnStrand();
    // Counted before the first suspension, so a drain that starts while the decision is pending
    // sees this request.
    ++state->inflightApprovals;
    std::vector<JSONValue> options;
    // If the options are missing or are not an array, the list stays empty and the reply becomes
    // "cancelled" whatever is decided.
    if (const JSONValue* offered = request.params["options"]; offered && offered->arrayValue())
        options = *offered->arrayValue();
    // The request is passed as a copy, since its identifier is still needed for the reply.
    JSONValue outcome = co_await decidePermission(request, std::move(options), state);
    checkOnStrand();
    try {
        JSONValue result = JSONValue::object({{"outcome", std::move(outcome)}});
        co_await rpc->reply(request.id, std::move(result));
    } catch (const std::exception&) {
        logDroppedError(LogCategory::backend, "Could not answer the ACP agent's permission request");
    }
    checkOnStrand();
    // Lowered only after the reply was attempted, so a waiter is not woken with an answer still
    // unsent. The exchange empties the field, and a later drain then makes a new event instead of
    // finding one that is already set.
    if (--state->inflightApprovals == 0)
        if (std::shared_ptr<OneShotEvent> drained = std::exchange(state->approvalsDrained, nullptr))
            drained->set();
}

asio::awaitable<JSONValue> ACPBackend::decidePermission(JSONRPCConnection::InboundRequest request,
                                                        std::vector<JSONValue> options,
                                                        std::shared_ptr<RunState> state) {
    checkOnStrand();
    const JSONValue* asked = request.params["toolCall"];
    const JSONValue toolCall = asked ? *asked : JSONValue(JSONObject{});

    std::optional<std::string> toolCallID;
    std::optional<GrokACPDecoder::AnnouncedToolCall> announced;
    // A request may carry little more than the identifier of a call announced earlier. Each detail
    // is taken from the request if present and from the announcement otherwise, so a request with
    // only "toolCallId" and "kind" still gets its input and paths from the announcement.
    if (const std::string* id = optionText(toolCall, "toolCallId")) {
        toolCallID = *id;
        announced = state->decoder.announcedToolCall(*id);
    }
    std::string kind = "other";
    if (const std::string* given = optionText(toolCall, "kind"))
        kind = *given;
    else if (announced)
        kind = announced->kind;
    JSONValue rawInput = JSONValue(JSONObject{});
    if (const JSONValue* given = toolCall["rawInput"])
        rawInput = *given;
    else if (announced)
        rawInput = announced->rawInput;
    std::vector<std::string> locations = GrokACPDecoder::locationPaths(toolCall["locations"]);
    // An empty list counts as missing here, unlike the raw input above, where the request's value
    // wins as soon as the member exists.
    if (locations.empty() && announced) locations = announced->locations;
    const std::string toolName = GrokACPDecoder::toolName(kind);
    const JSONValue input = GrokACPDecoder::normalizedInput(kind, rawInput, locations);

    // Shell writes to the workspace go through the tracked edit tools, whatever a standing rule
    // or auto-approve would say.
    if (toolName == "Bash")
        if (const std::string* command = optionText(input, "command");
            command && WorktreeMutationGuard::denialReason(*command))
            co_return GrokACPDecisionMapping::permissionOutcome(Decision::deny(), options);

    // The system's own tools pass their own gate on the approval server.
    if (concernsMorvaneMCP(toolCall, state->registeredTools))
        co_return GrokACPDecisionMapping::permissionOutcome(Decision::allow(), options);

    const std::vector<std::string> edits = GrokACPDecoder::editPaths(kind, rawInput, locations);
    // Arbitration comes before the standing rules, so an "always allow" does not let an edit past
    // a conflict with another session.
    if (!edits.empty() && conflictCoordinator_) {
        ArbitrationOutcome arbitration =
            co_await conflictCoordinator_->arbitrate(state->sessionID, std::string(), edits, toolCallID);
        checkOnStrand();
        // A refresh notice denies the edit even when the conflict itself was resolved.
        if (arbitration.resolution == ConflictResolution::deferred ||
            arbitration.resolution == ConflictResolution::cancelled || arbitration.refreshNotice)
            co_return GrokACPDecisionMapping::permissionOutcome(Decision::deny(), options);
    }

    std::optional<ApprovalResolved> standing = co_await approvals_->cachedDecision(toolName, input);
    checkOnStrand();
    if (standing) co_return GrokACPDecisionMapping::permissionOutcome(standing->decision, options);

    // A deletion counts as destructive without asking the classifier, so auto-approve cannot let
    // it through. A standing rule still can, as it was consulted above.
    const Risk risk = kind == "delete" ? Risk::destructive : RiskClassifier::classify(toolName, input);
    if (risk == Risk::readOnly)
        co_return GrokACPDecisionMapping::permissionOutcome(Decision::allow(), options);
    // Auto-approve covers the risks between read-only and destructive. Destructive and unknown
    // calls go on to the user even with it switched on.
    if (risk != Risk::destructive && risk != Risk::unknown && state->autoApprove)
        co_return GrokACPDecisionMapping::permissionOutcome(Decision::allow(), options);

    ApprovalRequest approval{.id = ApprovalID(makeUUIDString()),
                             .sessionID = state->sessionID,
                             .toolCallID = toolCallID,
                             .toolName = toolName,
                             .input = input,
                             .title = RiskClassifier::title(toolName, input),
                             .risk = risk,
                             .suggested = std::nullopt,
                             .createdAt = configuration_.now()};
    // The qualifier still names the namespace despite the local string called kind, because lookup
    // before "::" ignores variables.
    emit(*state, kind::ApprovalRequested{approval}, "session/request_permission");
    std::optional<ApprovalResolved> answer;
    // Tested after the request event is emitted, so the stream shows a question and its resolution
    // in both cases, including when nobody can be asked any more.
    if (state->approvalsClosed) {
        answer = ApprovalResolved{approval.id, Decision::deny(*state->approvalsClosed),
                                  std::string(ResponderLabel::system), configuration_.now(), true};
    } else {
        answer = co_await approvals_->waitForDecision(approval);
        checkOnStrand();
    }
    ApprovalResolved resolution = std::move(*answer);
    emit(*state, kind::ApprovalResolved{resolution});
    if (resolution.decision.is<Decision::CancelRun>()) {
        state->interruptRequested = true;
        // The answer may come long after the question. The comparison keeps a late one from
        // cancelling a newer run, since cancelCurrentSession() acts on whichever run is current.
        if (run_ == state) co_await cancelCurrentSession();
        checkOnStrand();
    }
    co_return GrokACPDecisionMapping::permissionOutcome(resolution.decision, options);
}

} // namespace morvane
