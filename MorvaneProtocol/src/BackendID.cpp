/*
 * Picks the backend that runs a model from the model's name, and gives each session status its
 * display text.
 */
#include "MorvaneProtocol/BackendID.h"

#include <string>

#include "MorvaneProtocol/SessionStatus.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

// Matching ignores case and the first rule that fits wins, so the order of the tests matters. An
// absent or unrecognised name gives no backend.
std::optional<BackendID> backendForModel(std::optional<std::string_view> model) {
    if (!model) return std::nullopt;
    const std::string m = text::lowercased(*model);
    auto starts = [&](std::string_view p) { return m.compare(0, p.size(), p) == 0; };
    if (starts("claude")) return BackendID::claudeCode;
    if (starts("grok")) return BackendID::grok;
    if (starts("opencode")) return BackendID::opencode;
    if (starts("openclaw")) return BackendID::openclaw;
    if (starts("hermes")) return BackendID::hermes;
    if (starts("cursor")) return BackendID::cursorAgent;
    // Matched whole, unlike the prefixes around it: "acp-agent-2" falls through and finds no
    // backend.
    if (m == "acp-agent") return BackendID::acp;
    if (starts("gpt") || starts("o3") || starts("o4")) return BackendID::codex;
    // Looks anywhere in the name, so it must stay after the prefix tests: "claude-codex" has
    // already gone to claudeCode by then.
    if (m.find("codex") != std::string::npos) return BackendID::codex;
    return std::nullopt;
}

std::string_view displayName(SessionStatus s) {
    switch (s) {
    case SessionStatus::idle:
        return "Idle";
    case SessionStatus::provisioning:
        return "Provisioning";
    case SessionStatus::running:
        return "Running";
    case SessionStatus::awaitingApproval:
        return "Awaiting approval";
    case SessionStatus::awaitingInput:
        return "Awaiting input";
    case SessionStatus::finished:
        return "Finished";
    case SessionStatus::interrupted:
        return "Interrupted";
    case SessionStatus::error:
        return "Error";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

} // namespace morvane
