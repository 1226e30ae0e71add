// Shell commands in the session's own macOS or Linux guest.

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "ClaudeGuestToolsInternal.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Commands/HostExecPolicy.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::guesttools {

namespace asio = boost::asio;
using Reply = Records::MacVMExecReply;

namespace {

// The boot binds the worktree's share at its host path, so a command sees the same tree at the
// same path as on the host; where that bind failed, the share's own folder is the next best.
std::string linuxCommand(const std::string& worktree, const std::string& command) {
    return MacVMSpec::workdirPrefix({worktree, "/mnt/morvane/workspace", "/mnt/morvane"}) + command;
}

// The guest tools do not share host_exec's wording: they run in the guest, not on the host.
std::string vagueReasonMessage(const Twin& t) {
    const std::string example = t.os == GuestOS::macOS
                                    ? "builds and signs the macOS app with Xcode, which only runs on macOS"
                                    : "loads a kernel module, which needs a Linux kernel of its own";
    return std::string(t.execToolName) +
           " requires a `reason` argument stating specifically why this command "
           "needs the " +
           std::string(t.label) + " VM (e.g. \"" + example +
           "\"). The reason given was empty or too "
           "vague; retry with a specific reason.";
}

ApprovalRequest execRequest(const ClaudeGuestToolHost& host, const Twin& t,
                            const Records::MacVMExecCall& call) {
    ApprovalRequest request;
    request.id = ApprovalID::generate();
    request.sessionID = (host.sessionID ? host.sessionID() : std::nullopt).value_or(SessionID("unknown"));
    request.toolName = std::string(t.qualifiedExecToolName);
    request.input = JSONValue::object({{"command", call.command}, {"reason", call.reason}});
    request.title =
        "Run in " + std::string(t.label) + " VM: " + ClaudeHostCommands::oneLineCommand(call.command);
    request.risk = Risk::hostExec;
    request.createdAt = host.now ? host.now() : Date::now();
    return request;
}

bool& sessionGrant(ClaudeGuestToolState& state, GuestOS os) {
    return os == GuestOS::macOS ? state.macVMExecSessionGranted : state.linuxVMExecSessionGranted;
}

// What the user's answer leaves of the call: nothing to go on, or the denial.
asio::awaitable<std::optional<std::string>> approve(Host host, const Twin& t,
                                                    const Records::MacVMExecCall& call) {
    if (sessionGrant(*host->state, t.os)) co_return std::nullopt;
    ApprovalRequest request = execRequest(*host, t, call);
    const ApprovalResolved resolved = co_await askUser(*host, std::move(request));
    const Decision& decision = resolved.decision;
    if (decision.is<Decision::Allow>()) co_return std::nullopt;
    if (decision.is<Decision::AllowAlways>()) {
        sessionGrant(*host->state, t.os) = true;
        co_return std::nullopt;
    }
    if (const auto* deny = decision.payloadIf<Decision::Deny>()) {
        if (deny->reason && !deny->reason->empty()) co_return *deny->reason;
        co_return "The user denied running in the " + std::string(t.label) + " VM.";
    }
    cancelRun(*host);
    co_return std::string(cancelledRunMessage);
}

// The shell events the command left in the guest's spool reach the arbiter as the guest's, whatever
// the spool itself said about where they ran.
asio::awaitable<void> reportShellEvents(const ClaudeGuestToolHost& host, const Twin& t,
                                        const std::string& name) {
    const std::optional<SessionID> session = host.sessionID ? host.sessionID() : std::nullopt;
    std::shared_ptr<MacVMEngine> engine = host.manager->engine();
    if (!session || !host.conflictCoordinator || !engine) co_return;
    const TolmEnvironment where =
        t.os == GuestOS::macOS ? TolmEnvironment::macVM(name) : TolmEnvironment::linuxVM(name);
    try {
        const std::vector<JSONValue> batches = co_await engine->drainShellEvents(name);
        for (const JSONValue& batch : batches) {
            const std::vector<MCPReportRecords::ShellReportCall> calls =
                MCPReportRecords::parseShellBatch(batch);
            for (const MCPReportRecords::ShellReportCall& call : calls) {
                MCPReportRecords::ShellReportCall here = call.attributed(where);
                co_await host.conflictCoordinator->observeShellEvent(*session, std::move(here));
            }
        }
    } catch (...) {
        logDroppedError(LogCategory::backend, "Could not report the shell events of guest " + name);
    }
}

} // namespace

asio::awaitable<std::optional<Reply>> execOnStrand(Host host, GuestOS os, std::string worktree,
                                                   Records::MacVMExecCall call) {
    const Twin& t = twin(os);
    if (!host->manager) co_return Reply::denied(unavailableMessage(t));
    if (!HostExecPolicy::isAcceptableReason(call.reason)) co_return Reply::denied(vagueReasonMessage(t));
    if (std::optional<std::string> denial = co_await approve(host, t, call)) co_return Reply::denied(*denial);
    if (!(host->sessionID && host->sessionID())) co_return Reply::denied(noSessionMessage(t));

    auto prepared = co_await prepareGuest(host, os, worktree, true);
    if (const Denial* denial = std::get_if<Denial>(&prepared)) co_return Reply::denied(denial->message);
    const std::string& name = std::get<std::string>(prepared);
    const GuestHold hold(host, name, GuestHold::Release::bookkeeping);
    const std::string label(t.label);
    note(*host, "Running in the " + label + " VM: " + ClaudeHostCommands::oneLineCommand(call.command),
         "play.fill");

    // Both guests' commands are bounded like a host command, so a hung one ends on its own
    // even when nobody skips it.
    const std::string command = os == GuestOS::macOS ? call.command : linuxCommand(worktree, call.command);
    const std::optional<std::string> workdir =
        os == GuestOS::macOS ? std::optional<std::string>(worktree) : std::nullopt;
    const std::map<std::string, std::string> noEnvironment;
    MacVMRunResult result;
    try {
        result = co_await host->manager->run(name, command, workdir, noEnvironment,
                                             host->hostCommandTimeoutNanos, true);
    } catch (...) {
        co_return Reply::denied(vmBootErrorMessage(std::current_exception(), t.label));
    }
    co_await reportShellEvents(*host, t, name);
    // A guest prints any bytes; the agent reads them inside JSON text.
    co_return Reply::ran(result.exitCode, text::repairedUTF8(result.stdout),
                         text::repairedUTF8(result.stderr));
}

} // namespace morvane::guesttools
