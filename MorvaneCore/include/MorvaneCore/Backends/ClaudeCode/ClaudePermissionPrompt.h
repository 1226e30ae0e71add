#pragma once

// The CLI's permission prompt: when the Claude Code CLI wants to run one of its own tools it
// calls our "approve" tool and waits for allow (with the input to run) or deny (with a message
// the model reads). The system's own refusals come first, then standing allow-always rules and
// auto-approval; only what is left is put to the user.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Records/ConflictResolution.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

class ApprovalCoordinator;

// The user's decision as the CLI's permission reply. Pure.
namespace ClaudeDecisionMapping {

// allow → allow with the edited input when there is one, else the input as received;
// allowAlways → allow with the input as received; deny → its reason ("Denied by user" without
// one; an empty reason stays empty); cancelRun → "Run canceled by user".
MCPToolRecords::Reply reply(const Decision& decision, const JSONValue& originalInput);

} // namespace ClaudeDecisionMapping

// The refusal of a provider-native background callback (a backgrounded "Bash", "ScheduleWakeup",
// "CronCreate"): its late completion would wake the model after the turn has answered, so the
// session seems to restart by itself. Nothing for any other call. The text ends by pointing to
// `morvane_monitor` only when the run is offered it. Pure.
std::optional<std::string> nativeBackgroundToolDenial(std::string_view toolName, const JSONValue& input,
                                                      bool offersMonitorTool);

// What the prompt needs of the backend actor. The getters are read at the moment they matter,
// not when the context is built, so a flag set while a call waits is seen by later steps; they
// are called on the executor of the coroutine that runs `handlePermissionPrompt`, which the
// actor makes its own strand.
struct ClaudePermissionPromptContext {
    // What an edit conflict check among the session's agents decided.
    struct EditArbitration {
        ConflictResolution resolution = ConflictResolution::noConflict;
        std::optional<std::string> refreshNotice; // the agent must read it before editing
    };
    // Arguments in order: session id, task (empty here), the edited paths, the call's tool-use id.
    using ArbitrateEdit = std::function<boost::asio::awaitable<EditArbitration>(
        SessionID, std::string, std::vector<std::string>, std::optional<std::string>)>;

    // The session's coordinator; must outlive every call.
    ApprovalCoordinator& approvals;

    std::function<std::optional<SessionID>()> sessionID;
    std::function<bool()> autoApprove;
    std::function<bool()> blockNativeSubagentSpawns;
    // Whether the run is offered `morvane_monitor` (its sink is there and the tool registered),
    // so the agent can be sent to it.
    std::function<bool()> hasMonitorEventSink;

    // The edit conflict check; empty when the backend has no conflict coordinator.
    ArbitrateEdit arbitrateEdit;
    // The refusal of a shell command that writes into the worktree with raw shell, or nothing;
    // empty while no guard is installed.
    std::function<std::optional<std::string>(const std::string& command)> worktreeMutationDenial;

    // Publishes one event kind with an optional native type (the backend's `emit`).
    std::function<void(AgentEvent::Kind, std::optional<std::string>)> emit;
    // The user cancelled the run from an approval: mark the interrupt on the backend, and send
    // the signal to the running CLI when there is one.
    std::function<void()> markInterruptRequested;
    std::function<void(std::int32_t signal)> signalRunningCLI;

    std::function<Date()> now = &Date::now;
};

// The prompt's answer to one call. Never raises on its own account; the first step that gives a
// reply ends the call. A call put to the user waits in the coordinator with no time limit, until
// the user answers or the run's end cancels it. The context is taken by value so a call that
// waits never depends on the caller's copy; an empty getter reads as false or nothing.
boost::asio::awaitable<MCPToolRecords::Reply> handlePermissionPrompt(ClaudePermissionPromptContext context,
                                                                     MCPToolRecords::ApprovalCall call);

} // namespace morvane
