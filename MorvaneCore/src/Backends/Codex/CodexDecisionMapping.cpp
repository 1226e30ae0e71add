#include "MorvaneCore/Backends/Codex/CodexDecisionMapping.h"

namespace morvane {

namespace CodexDecisionMapping {

std::string reviewDecision(const Decision&) {
    return "decline";
}

std::string reviewDecisionV1(const Decision&) {
    return "denied";
}

JSONValue reviewReply(const Decision&) {
    return JSONValue{};
}

JSONValue reviewReplyV1(const Decision&) {
    return JSONValue{};
}

JSONValue permissionsReply(const Decision&, const JSONValue&) {
    return JSONValue{};
}

} // namespace CodexDecisionMapping

namespace CodexAppServerRequests {

CodexReviewFields reviewApprovalFields(const JSONRPCConnection::InboundRequest&) {
    return {};
}

bool concernsMorvaneMCP(const JSONValue&) {
    return false;
}

std::optional<std::string> worktreeDenialReason(const JSONRPCConnection::InboundRequest&) {
    return std::nullopt;
}

std::optional<JSONValue> immediateReviewReply(const JSONRPCConnection::InboundRequest&, bool) {
    return std::nullopt;
}

JSONValue userInput(const AgentInput&) {
    return JSONValue{};
}

RunFinished::Outcome outcome(const std::optional<std::string>&, bool) {
    return RunFinished::Outcome::completed;
}

} // namespace CodexAppServerRequests

} // namespace morvane
