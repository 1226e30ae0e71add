#include "MorvaneCore/Backends/ClaudeCode/ClaudePermissionPrompt.h"

#include <algorithm>
#include <csignal>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeApprovalAsk.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalPolicy.h"
#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneProtocol/QuestionTools.h"

namespace morvane {

namespace {

using PromptReply = MCPToolRecords::Reply;

constexpr std::string_view backgroundCallbackDenial =
    "This provider-native background callback is disabled in Morvane because its late completion message can "
    "re-invoke the model after it has already answered, making the session appear to restart itself. Keep "
    "the "
    "work in the foreground if this turn must wait for it.";
constexpr std::string_view backgroundCallbackMonitorPointer =
    " If the work should outlive this turn, use "
    "`morvane_monitor`; it is Morvane's lifecycle-aware cross-turn wake mechanism.";

constexpr std::string_view monitorDenialWithSink =
    "The native Monitor tool doesn't work here: this environment runs each turn as a single foreground "
    "process, "
    "so nothing re-invokes you when a monitor fires (and a persistent one would hang the turn). Use "
    "Morvane's "
    "`morvane_monitor` tool instead \xE2\x80\x94 pass the same `command` plus a short `description`; it runs "
    "the "
    "watch outside your turn and delivers each batch of output to you as a new turn in this chat, waking you "
    "exactly as you expect. Arm it and end your turn; you don't need to wait.";

constexpr std::string_view monitorDenialWithoutSink =
    "The native Monitor tool doesn't work here: this environment runs each turn as a single foreground "
    "process, "
    "so nothing re-invokes you when a monitor fires. If you need to wait for an external event, wait for it "
    "*within this turn* \xE2\x80\x94 e.g. a foreground shell loop that sleeps and re-checks. Don't use "
    "background "
    "Bash or end your turn expecting to be resumed automatically.";

constexpr std::string_view subagentDenial =
    "Subagent spawning must go through Morvane's `morvane_subagent` tool so Morvane can run the worker as an "
    "observed session (shown in the Subagents panel) and enforce the configured worker model. Call "
    "`morvane_subagent` with a short task label and a complete, self-contained worker prompt \xE2\x80\x94 it "
    "works "
    "just like the Task tool.";

constexpr std::string_view deferredEditDenial = "This edit conflicts with another active Morvane agent and "
                                                "was added to the to-do list. Stop now and do not "
                                                "edit \xE2\x80\x94 tell the user it was deferred.";

constexpr std::string_view cancelledEditDenial = "This edit conflicts with another active Morvane agent and "
                                                 "the user cancelled it. Stop now and do not edit.";

constexpr std::string_view deniedByUser = "Denied by user";
constexpr std::string_view runCanceledByUser = "Run canceled by user";

constexpr std::string_view unknownPromptSession = "unknown";

bool isTrue(const std::function<bool()>& flag) {
    return flag && flag();
}

SessionID promptSessionOrUnknown(const ClaudePermissionPromptContext& context) {
    std::optional<SessionID> id = context.sessionID ? context.sessionID() : std::nullopt;
    return id ? *id : SessionID(std::string(unknownPromptSession));
}

// Steps that refuse a call outright, whoever would otherwise have allowed it: none of them needs
// to wait, so they are kept apart from the ones that ask other actors.
std::optional<std::string> systemRefusal(const ClaudePermissionPromptContext& context,
                                         const MCPToolRecords::ApprovalCall& call) {
    if (auto background =
            nativeBackgroundToolDenial(call.toolName, call.input, isTrue(context.hasMonitorEventSink)))
        return background;

    if (call.toolName == "Monitor")
        return std::string(isTrue(context.hasMonitorEventSink) ? monitorDenialWithSink
                                                               : monitorDenialWithoutSink);

    if ((call.toolName == "Task" || call.toolName == "Agent") && isTrue(context.blockNativeSubagentSpawns))
        return std::string(subagentDenial);

    if (call.toolName == "Bash" && context.worktreeMutationDenial) {
        const JSONValue* command = call.input["command"];
        const std::string* text = command ? command->stringValue() : nullptr;
        if (text) return context.worktreeMutationDenial(*text);
    }
    return std::nullopt;
}

std::optional<std::string>
editConflictRefusal(const ClaudePermissionPromptContext::EditArbitration& outcome) {
    switch (outcome.resolution) {
    case ConflictResolution::deferred:
        return std::string(deferredEditDenial);
    case ConflictResolution::cancelled:
        return std::string(cancelledEditDenial);
    case ConflictResolution::noConflict:
    case ConflictResolution::proceed:
        break;
    }
    return outcome.refreshNotice;
}

} // namespace

namespace ClaudeDecisionMapping {

MCPToolRecords::Reply reply(const Decision& decision, const JSONValue& originalInput) {
    if (const auto* allow = decision.payloadIf<Decision::Allow>())
        return PromptReply::allow(allow->updatedInput ? *allow->updatedInput : originalInput);
    if (decision.is<Decision::AllowAlways>()) return PromptReply::allow(originalInput);
    if (const auto* deny = decision.payloadIf<Decision::Deny>())
        return PromptReply::deny(deny->reason ? *deny->reason : std::string(deniedByUser));
    return PromptReply::deny(std::string(runCanceledByUser));
}

} // namespace ClaudeDecisionMapping

std::optional<std::string> nativeBackgroundToolDenial(std::string_view toolName, const JSONValue& input,
                                                      bool offersMonitorTool) {
    bool denied = toolName == "ScheduleWakeup" || toolName == "CronCreate";
    if (toolName == "Bash") {
        const JSONValue* background = input["run_in_background"];
        denied = background && background->boolValue() == true;
    }
    if (!denied) return std::nullopt;
    // The agent is sent only to a tool it can call.
    return std::string(backgroundCallbackDenial) +
           (offersMonitorTool ? std::string(backgroundCallbackMonitorPointer) : std::string());
}

boost::asio::awaitable<MCPToolRecords::Reply> handlePermissionPrompt(ClaudePermissionPromptContext context,
                                                                     MCPToolRecords::ApprovalCall call) {
    if (std::optional<std::string> refusal = systemRefusal(context, call))
        co_return PromptReply::deny(std::move(*refusal));

    std::vector<std::string> editedPaths = RiskClassifier::editedPaths(call.toolName, call.input);
    if (context.arbitrateEdit && !editedPaths.empty()) {
        SessionID session = promptSessionOrUnknown(context);
        std::string task;
        std::optional<std::string> toolUseID = call.toolUseID;
        ClaudePermissionPromptContext::EditArbitration outcome = co_await context.arbitrateEdit(
            std::move(session), std::move(task), std::move(editedPaths), std::move(toolUseID));
        if (std::optional<std::string> refusal = editConflictRefusal(outcome))
            co_return PromptReply::deny(std::move(*refusal));
    }

    // A question is the user's to answer: no standing rule or auto-approval may answer it for them.
    const bool needsUserInput = call.toolName == AskUserQuestion::toolName;

    if (!needsUserInput) {
        std::string toolName = call.toolName;
        JSONValue input = call.input;
        std::optional<ApprovalResolved> remembered =
            co_await context.approvals.cachedDecision(std::move(toolName), std::move(input));
        if (remembered) co_return ClaudeDecisionMapping::reply(remembered->decision, call.input);
    }

    const Risk risk = RiskClassifier::classify(call.toolName, call.input);
    const bool autoApprove = isTrue(context.autoApprove);
    if (MorvaneApprovalPolicy::shouldAutoApprove(autoApprove, risk, needsUserInput))
        co_return PromptReply::allow(call.input);

    ApprovalRequest request;
    request.id = ApprovalID::generate();
    request.sessionID = promptSessionOrUnknown(context);
    request.toolCallID = call.toolUseID;
    request.toolName = call.toolName;
    request.input = call.input;
    request.title = RiskClassifier::title(call.toolName, call.input);
    request.risk = risk;
    request.createdAt = context.now ? context.now() : Date::now();

    ApprovalResolved resolved = co_await askAndAnnounce(context.approvals, std::move(request), context.emit);

    if (resolved.decision.is<Decision::CancelRun>()) {
        if (context.markInterruptRequested) context.markInterruptRequested();
        if (context.signalRunningCLI) context.signalRunningCLI(SIGINT);
    }
    co_return ClaudeDecisionMapping::reply(resolved.decision, call.input);
}

} // namespace morvane
