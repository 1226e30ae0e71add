/*
 * Decides what the approval bar shows for a request: one card at most, the titles, an optional
 * audit and the row of buttons. content drives it, trying the most specific card first and falling
 * back to plain detail text; the kind of card it ends with then selects the title, the subtitle
 * and the buttons. Long texts are clipped for display, while the audit takes the host command and
 * reason before clipping.
 */
#include "MorvaneAppRules/ApprovalBarRules.h"

#include <algorithm>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::ApprovalBarRules {

namespace {

// Gives a pointer rather than a copy, or null when the input is no object, the key is missing or
// the value yields no string.
const std::string* stringMember(const JSONValue& input, std::string_view key) {
    if (!input.objectValue()) return nullptr;
    const JSONValue* value = input[key];
    return value ? value->stringValue() : nullptr;
}

std::string shown(const std::string& text, std::size_t limit = hostCommandCharacterLimit) {
    // The limit counts characters and size() counts bytes, so a text within the limit in bytes
    // needs no clipping.
    if (text.size() <= limit) return text; // never more characters than bytes
    return text::clipped(text, limit);
}

Card shellCard(const std::string& command, const std::string& detail) {
    // A commit outranks every other reading of the line.
    if (auto git = GitCommandSummary::block(command); git && git->isCommit()) return GitCard{*git, detail};
    auto shell = ShellCommandSummary::block(command);
    if (!shell) return std::monostate{};
    // One harmless step says no more than the title does.
    const bool telling =
        shell->steps.size() >= 2 || (shell->steps.size() == 1 && shell->steps.front().destructive);
    // The empty card tells content to go on to its fallbacks, where the detail text may still be
    // shown.
    if (!telling) return std::monostate{};
    return ShellCard{*shell, detail};
}

Button respondButton(std::string_view label, Decision decision) {
    return Button{std::string(label), std::move(decision)};
}

// Builds the row from left to right with the refusal first and the prominent button last. A
// hostExec request gets Deny, Allow for Session and Allow; a destructive one gets Deny and Allow;
// other risks get Deny, Allow Always and Allow.
std::vector<Button> buttons(const ApprovalRequest& request, bool conflict, bool operatorRequest) {
    std::vector<Button> row;
    if (conflict) {
        row.push_back(respondButton("Cancel", Decision::deny(std::string(HostCards::cancelReason))));
        row.push_back(respondButton("Wait", Decision::allow(HostCards::waitInput())));
        row.push_back(respondButton("Run anyway", Decision::allow()));
    } else if (operatorRequest) {
        row.push_back(respondButton("Decline", Decision::deny(std::string(declineOperatorReason))));
        // This button carries no decision, so it stands for an action other than answering the
        // request.
        row.push_back(Button{"Open viewer & help", std::nullopt});
    } else {
        row.push_back(respondButton("Deny", Decision::deny(std::string(denyReason))));
        if (request.risk == Risk::hostExec)
            row.push_back(respondButton("Allow for Session", Decision::allowAlways(AlwaysScope::session)));
        if (request.risk != Risk::hostExec && request.risk != Risk::destructive)
            row.push_back(respondButton("Allow Always", Decision::allowAlways(AlwaysScope::toolName)));
        row.push_back(respondButton("Allow", Decision::allow()));
    }
    // Every branch above adds at least two buttons, so back() is valid here.
    Button& last = row.back();
    last.prominent = true;
    last.returnShortcut = prominentTakesReturn(request.risk, conflict);
    return row;
}

} // namespace

// Blankness is tested on a trimmed copy, but the value is returned with its own spacing.
std::optional<std::string> nonBlankString(const JSONValue& input, std::string_view key) {
    const std::string* value = stringMember(input, key);
    if (!value || text::trimmed(*value).empty()) return std::nullopt;
    return *value;
}

// Keeps the Return key from approving a host command, a destructive request or a run despite a
// conflict; those need a deliberate choice.
bool prominentTakesReturn(Risk risk, bool runsDespiteConflict) {
    return !runsDespiteConflict && risk != Risk::hostExec && risk != Risk::destructive;
}

Content content(const ApprovalRequest& request, const Context& context) {
    const std::string& tool = request.toolName;
    const JSONValue& input = request.input;
    const bool hostExec = tool == MCPToolNames::qualifiedHostExecToolName;
    const bool operatorRequest = tool == MCPToolNames::qualifiedMacVMOperatorToolName;
    const std::optional<ExitPlanMode::Plan> plan =
        tool == ExitPlanMode::toolName ? ExitPlanMode::plan(input) : std::nullopt;
    const std::string detail = RiskClassifier::detail(tool, input);

    Content out;
    Card card;
    if (const std::string* command = tool == "Bash" ? stringMember(input, "command") : nullptr)
        card = shellCard(*command, detail);
    if (std::holds_alternative<std::monostate>(card) && hostExec) {
        // The card and the audit see the command exactly as the agent wrote it: expanding it
        // with this application's environment would put the user's variables (tokens among
        // them) on screen and into the audit.
        HostCards::ApprovalCard host = HostCards::approvalCard(tool, input, {});
        if (auto* conflict = std::get_if<HostCards::ConflictInfo>(&host)) {
            conflict->command = shown(conflict->command);
            for (HostCards::ConflictInfo::Other& other : conflict->others) {
                other.command = shown(other.command);
                other.reason = shown(other.reason);
            }
            card = std::move(*conflict);
        } else if (auto* exec = std::get_if<HostCards::ExecCardInput>(&host)) {
            exec->projectRoot = context.projectRoot;
            exec->worktreeRoot = context.worktreeRoot;
            exec->maxHeight = detailMaxHeight;
            // The audit must be filled before the next lines clip the command and the reason, or
            // it would hold the shortened texts. Without a reason there is no audit.
            if (exec->reason) out.audit = Audit{exec->command, *exec->reason};
            exec->command = shown(exec->command);
            if (exec->reason) exec->reason = shown(*exec->reason);
            card = std::move(*exec);
        }
    }
    // Taken before the detail fallback below, so a request with only a DetailCard keeps its own
    // title instead of the general permission title.
    const bool showsCard = !std::holds_alternative<std::monostate>(card) || operatorRequest || plan;
    if (std::holds_alternative<std::monostate>(card)) {
        if (operatorRequest)
            card = OperatorCard{nonBlankString(input, "instructions").value_or(""),
                                nonBlankString(input, "reason")};
        else if (plan)
            card = *plan;
        else if (!detail.empty() && request.title.find(detail) == std::string::npos)
            card = DetailCard{shown(detail, detailCharacterLimit)};
    }

    // Both kinds are read here because the card is moved into the result at the end.
    const bool conflict = std::holds_alternative<HostCards::ConflictInfo>(card);
    const bool execCard = std::holds_alternative<HostCards::ExecCardInput>(card);
    // A plan keeps the request's title although it has a card.
    out.title = !showsCard || plan ? request.title : std::string(permissionRequestedTitle);
    if (!execCard && !conflict && !operatorRequest && !plan) {
        out.subtitle = SandboxToolDisplay::gateLabel(tool) + " \u00B7 " + std::string(rawValue(request.risk));
    }
    out.subtitleTooltip = tool;
    out.buttons = buttons(request, conflict, operatorRequest);
    out.card = std::move(card);
    return out;
}

// A content height of zero or less gives no height at all; otherwise the box grows with its
// content up to the maximum, so 500 with a maximum of 300 gives 300.
std::optional<double> detailBoxHeight(double contentHeight, double maxHeight) {
    if (contentHeight <= 0) return std::nullopt;
    return std::min(contentHeight, maxHeight);
}

} // namespace morvane::ApprovalBarRules
