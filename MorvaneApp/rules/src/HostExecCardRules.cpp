/*
 * Derives what host command cards show from a tool call's JSON input and its state. For approvals,
 * approvalCard sorts an input into a conflict, a command or nothing recognised, and execCardModel
 * turns the command case into labels, a summary and a verdict on the stated reason. For tool
 * cards, toolCardCommand extracts and expands the command, and toolCardModel decides what is
 * visible.
 */
#include "MorvaneAppRules/HostExecCardRules.h"

#include <algorithm>

#include "MorvaneAppRules/HostDisplayEnvironment.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostCards {

using Trust = HostExecReasonAudit::Trust;

TrustStyle trustStyle(Trust trust) {
    // There is no default label, so a compiler can warn about a newly added verdict; notChecked
    // leaves the switch for the neutral style at the end.
    switch (trust) {
    case Trust::consistent:
        return {"Reason matches command", "checkmark.seal.fill", TrustStyle::Colour::green};
    case Trust::partial:
        return {"Partly supported", "exclamationmark.triangle.fill", TrustStyle::Colour::orange};
    case Trust::contradictory:
        return {"Doesn't match command", "xmark.octagon.fill", TrustStyle::Colour::red};
    case Trust::unclear:
        return {"Couldn't verify", "questionmark.circle.fill", TrustStyle::Colour::orange};
    case Trust::notChecked:
        break;
    }
    return {"Not verified", "questionmark.circle", TrustStyle::Colour::secondary};
}

ExecCardModel execCardModel(const ExecCardInput& input) {
    ExecCardModel m;
    m.gateLabel = SandboxToolDisplay::gateLabel(input.toolName);
    m.gateTooltip = input.toolName;
    m.summary = HostCommandSummary::summary(input.command);
    m.showsReason = input.reason && !input.reason->empty();
    // Without a reason there is no verdict to show; a reason without an audit shows as being
    // checked, and a finished audit brings the badge.
    if (!m.showsReason) return m;
    if (!input.reasonAudit) {
        m.checking = true;
        return m;
    }
    const HostExecReasonAudit& audit = *input.reasonAudit;
    m.badge = trustStyle(audit.trust);
    m.reasonBoxTakesTrustColour = true;
    if (!audit.rationale.empty()) {
        m.badgeTooltip = audit.rationale;
        // The rationale gets its own line for the doubtful verdicts; for consistent and notChecked
        // it stays in the tooltip.
        if (audit.trust == Trust::partial || audit.trust == Trust::contradictory ||
            audit.trust == Trust::unclear)
            m.rationaleLine = audit.rationale;
    }
    return m;
}

// Content not yet measured gives 0. With a maximum of 200, content of 120 gives 120 and content of
// 500 gives 200.
double commandBlockHeight(double measuredContentHeight, double maxHeight) {
    if (measuredContentHeight <= 0) return 0;
    return std::min(measuredContentHeight, maxHeight);
}

namespace {

// Null stands alike for a non-object, a missing key and a value that is not a string. The pointer
// is borrowed from the JSON value, so callers copy what they keep.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
    if (!object.objectValue()) return nullptr;
    const JSONValue* v = object[key];
    return v ? v->stringValue() : nullptr;
}

} // namespace

std::optional<ConflictInfo> conflictInfo(const JSONValue& input) {
    if (!input.objectValue()) return std::nullopt;
    const JSONValue* conflict = input["host_command_conflict"];
    if (!conflict || !conflict->objectValue()) return std::nullopt;
    const JSONValue* with = (*conflict)["with"];
    const JSONArray* entries = with ? with->arrayValue() : nullptr;
    if (!entries) return std::nullopt;
    ConflictInfo info;
    for (const JSONValue& entry : *entries) {
        const std::string* session = stringMember(entry, "session");
        // The session is the one required field: an entry without it, or one that is no object, is
        // skipped, while a missing command or reason becomes an empty string.
        if (!session) continue;
        const std::string* command = stringMember(entry, "command");
        const std::string* reason = stringMember(entry, "reason");
        info.others.push_back({*session, command ? *command : "", reason ? *reason : ""});
    }
    // With no usable entry left the input counts as no conflict, and approvalCard goes on to treat
    // it as an ordinary command.
    if (info.others.empty()) return std::nullopt;
    if (const std::string* command = stringMember(input, "command")) info.command = *command;
    return info;
}

JSONValue waitInput() {
    return JSONValue::object({{std::string(waitInputKey), true}});
}

std::optional<std::string> inputWorkingDirectory(const JSONValue& input) {
    if (const std::string* cwd = stringMember(input, "cwd")) return *cwd;
    return std::nullopt;
}

ApprovalCard approvalCard(std::string_view toolName, const JSONValue& input,
                          const HostCommandSummary::Environment& environment) {
    // Tested first because a conflict input may carry a command as well and would otherwise come
    // out as an ordinary exec card.
    if (auto info = conflictInfo(input)) return *info;
    const std::string* command = stringMember(input, "command");
    if (!command || command->empty()) return std::monostate{};
    ExecCardInput card;
    card.command = HostCommandSummary::expand(*command, environment);
    card.toolName = std::string(toolName);
    if (const std::string* reason = stringMember(input, "reason"); reason && !text::trimmed(*reason).empty())
        card.reason = *reason;
    return card;
}

// A lone program name such as ls has nothing to break down; ls -l has, through its flag.
bool hasBreakdown(const HostCommandSummary::Summary& summary) {
    if (summary.workingDirectory) return true;
    if (summary.invocations.size() > 1) return true;
    if (summary.invocations.size() == 1) {
        const auto& inv = summary.invocations[0];
        return inv.control || !inv.flags.empty() || !inv.arguments.empty() || !inv.env.empty();
    }
    return false;
}

ToolCardModel toolCardModel(const ToolCardState& state) {
    ToolCardModel m;
    m.summary = HostCommandSummary::summary(state.command);
    m.purpose = m.summary ? m.summary->purpose : "Host";
    m.hasBreakdown = m.summary && hasBreakdown(*m.summary);
    m.hasOutput = state.output && !state.output->empty();
    m.canExpand = m.hasOutput || m.hasBreakdown;
    m.showsSkip = !state.finished && state.canSkip;
    m.showsSpinner = !state.finished;
    // The expanded flag has no effect while there is nothing to show, so such a card keeps its
    // one-line command.
    const bool open = state.expanded && m.canExpand;
    m.commandLineLimit = open ? 6 : 1;
    m.showsBreakdown = open && m.hasBreakdown;
    m.showsOutput = open && m.hasOutput;
    m.outputSymbol = state.isError ? "exclamationmark.triangle.fill" : "arrow.turn.down.right";
    return m;
}

std::optional<std::string> toolCardCommand(std::string_view toolName, const JSONValue& input,
                                           const std::optional<std::string>& worktreePath,
                                           const HostCommandSummary::Environment& processEnvironment) {
    if (toolName != qualifiedHostExecToolName) return std::nullopt;
    const std::string* command = stringMember(input, "command");
    if (!command || command->empty()) return std::nullopt;
    std::optional<std::string> directory = inputWorkingDirectory(input);
    // The call's own cwd takes precedence over the worktree path, and the winner becomes PWD for
    // the expansion.
    if (!directory) directory = worktreePath;
    return HostCommandSummary::expand(
        *command, HostCommandSummary::hostDisplayEnvironment(directory, processEnvironment));
}

} // namespace morvane::HostCards
