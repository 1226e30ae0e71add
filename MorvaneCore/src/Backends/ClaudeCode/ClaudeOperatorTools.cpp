// The macOS guest handed to the user for a step only a person can do, and its notification
// banners cleared.

#include <algorithm>
#include <map>
#include <utility>

#include "ClaudeGuestToolsInternal.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Commands/HostExecPolicy.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::guesttools {

namespace asio = boost::asio;

namespace {

constexpr std::string_view noInstructionsMessage =
    "Provide `instructions`: exactly what the user should do in the VM.";
// Used when a denial carries no reason of its own, or an empty one.
constexpr std::string_view declinedMessage = "The user declined to operate the VM.";

// Worded for this tool: a hand-over is no host command, so host_exec's text would mislead.
constexpr std::string_view vagueOperatorReasonMessage =
    "mac_vm_request_operator requires a `reason` argument stating specifically why this step needs a person "
    "(e.g. \"the sign-in page shows a CAPTCHA that only a person can solve\"). The reason given was empty or "
    "too vague; retry with a specific reason.";

// Makes the one-line form of the instructions for the request's title: "Sign in\nthen close it"
// becomes "Sign in then close it". Trimming comes before clipping, so that outer blanks don't use
// up the limit of 80.
std::string instructionsSummary(const std::string& instructions) {
    std::string flat = instructions;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return text::clipped(text::trimmedHorizontalSpace(flat), 80);
}

// The hand-over window reports back {"completed", "note"}; an older one wrote "complete", which
// counts only where "completed" is missing.
Records::MacVMOperatorReply handedBack(const JSONValue& input) {
    // Stays empty when the reply has neither key, or when the value found yields no boolean; the
    // hand-over then counts as completed. A "completed" that is present but yields no boolean
    // still keeps "complete" from being read.
    std::optional<bool> completed;
    if (const JSONValue* value = input["completed"])
        completed = value->boolValue();
    else if (const JSONValue* older = input["complete"])
        completed = older->boolValue();
    const JSONValue* note = input["note"];
    return Records::MacVMOperatorReply::resolved(completed.value_or(true),
                                                 note && note->stringValue() ? *note->stringValue() : "");
}

// Stamps the guest as in use. A failure is logged and swallowed, so bookkeeping can't fail the
// tool call around it. Both parameters are references held across a suspension, so the caller must
// await this while they are alive.
asio::awaitable<void> markActivity(const ClaudeGuestToolHost& host, const std::string& name) {
    try {
        co_await host.manager->markComputerActivity(name);
    } catch (...) {
        logDroppedError(LogCategory::backend, "Could not stamp the computer activity of guest " + name);
    }
}

} // namespace

// Runs the checks that need no guest first, so that a call without a manager, session,
// instructions or acceptable reason is refused before any guest is prepared. Every path returns a
// reply, never an empty optional.
asio::awaitable<std::optional<Records::MacVMOperatorReply>>
operatorOnStrand(Host host, std::string worktree, Records::MacVMOperatorCall call) {
    using Reply = Records::MacVMOperatorReply;
    const Twin& t = twin(GuestOS::macOS);
    if (!host->manager) co_return Reply::denied(unavailableMessage(t));
    // An unset callback counts as having no session.
    const std::optional<SessionID> session = host->sessionID ? host->sessionID() : std::nullopt;
    if (!session) co_return Reply::denied(noSessionMessage(t));
    const std::string instructions = text::trimmed(call.instructions);
    if (instructions.empty()) co_return Reply::denied(std::string(noInstructionsMessage));
    if (!HostExecPolicy::isAcceptableReason(call.reason))
        co_return Reply::denied(std::string(vagueOperatorReasonMessage));

    auto prepared = co_await prepareGuest(host, GuestOS::macOS, std::move(worktree));
    if (const Denial* denial = std::get_if<Denial>(&prepared)) co_return Reply::denied(denial->message);
    // Refers into `prepared`, which must stay unmoved for as long as the name is used.
    const std::string& name = std::get<std::string>(prepared);
    // Lives until the coroutine returns, so it spans the whole wait for the user's answer.
    const GuestHold hold(host, name, GuestHold::Release::finished);

    ApprovalRequest request;
    request.id = ApprovalID::generate();
    request.sessionID = *session;
    request.toolName = std::string(MCPToolNames::qualifiedMacVMOperatorToolName);
    // The request carries the trimmed instructions in full; only the title is shortened.
    request.input =
        JSONValue::object({{"reason", call.reason}, {"instructions", instructions}, {"vm_name", name}});
    request.title = "VM help needed: " + instructionsSummary(instructions);
    request.risk = Risk::hostExec;
    request.createdAt = host->now ? host->now() : Date::now();
    const ApprovalResolved resolved = co_await askUser(*host, std::move(request));

    const Decision& decision = resolved.decision;
    // What the user reports comes back as the approval's updated input. A plain approval without
    // one means completed, with an empty note.
    if (const auto* allow = decision.payloadIf<Decision::Allow>())
        co_return allow->updatedInput ? handedBack(*allow->updatedInput) : Reply::resolved(true, "");
    if (decision.is<Decision::AllowAlways>()) co_return Reply::resolved(true, "");
    if (const auto* deny = decision.payloadIf<Decision::Deny>())
        co_return Reply::denied(deny->reason && !deny->reason->empty() ? *deny->reason
                                                                       : std::string(declinedMessage));
    // Whatever is neither an approval nor a denial ends the run as well as this call.
    cancelRun(*host);
    co_return Reply::denied(std::string(cancelledRunMessage));
}

asio::awaitable<std::optional<Records::MacVMExecReply>>
clearNotificationsOnStrand(Host host, std::string worktree, Records::MacVMClearNotificationsCall) {
    using Reply = Records::MacVMExecReply;
    auto prepared = co_await prepareGuest(host, GuestOS::macOS, std::move(worktree));
    if (const Denial* denial = std::get_if<Denial>(&prepared)) co_return Reply::denied(denial->message);
    const std::string& name = std::get<std::string>(prepared);
    const GuestHold hold(host, name, GuestHold::Release::finished);

    note(*host, "Clearing notifications in the macOS VM…", "bell.slash");
    co_await markActivity(*host, name);
    std::optional<MacVMRunResult> result;
    // A handler can't contain co_await, so the exception is kept here and answered after the
    // second activity stamp.
    std::exception_ptr failure;
    try {
        std::shared_ptr<MacVMEngine> engine = host->manager->engine();
        // Thrown inside the try, so a missing engine takes the same path as a failed command.
        if (!engine) throw MacVMError(MacVMError::Kind::unavailable, "the guest runtime has no engine");
        // The guest's system relaunches NotificationCenter at once, with no banner showing.
        std::string command = "killall NotificationCenter";
        std::map<std::string, std::string> noEnvironment;
        result = co_await engine->run(name, std::move(command), std::nullopt, std::move(noEnvironment), false,
                                      std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stamped again after the command, whether it succeeded or threw.
    co_await markActivity(*host, name);
    // No result means that the handler above ran, so `failure` is set here.
    if (!result) co_return Reply::denied(vmBootErrorMessage(failure, "macOS"));
    // A command that ran but failed is still reported as run: an exit code of 1 reaches the caller
    // with its output, not as a denial.
    co_return Reply::ran(result->exitCode, text::repairedUTF8(result->stdout),
                         text::repairedUTF8(result->stderr));
}

} // namespace morvane::guesttools
