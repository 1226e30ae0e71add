// Similar host commands of chats that share a checkout take turns: before a command runs, the
// conflict arbiter (through the coordinator) says whether a similar one of another chat runs;
// if so the user chooses to run anyway, wait in the arbiter's queue, or not run.

#include <signal.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeApprovalAsk.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"

namespace morvane {

namespace asio = boost::asio;

using HostCommandReply = MCPToolRecords::HostExecReply;

namespace {

constexpr std::string_view cancelledWhileWaiting =
    "The run was cancelled while waiting for the host to free up.";

void publishNote(const ClaudeHostExecContext& context, std::string text, std::string icon) {
    NoteEvent event;
    event.text = std::move(text);
    event.icon = std::move(icon);
    if (context.emit) context.emit(kind::Note{std::move(event)}, std::nullopt);
}

bool interrupted(const ClaudeHostExecContext& context) {
    return context.interruptRequested && context.interruptRequested();
}

JSONValue conflictInput(const std::string& command, const std::vector<HostCommandConflict>& conflicts) {
    JSONArray with;
    for (const auto& conflict : conflicts)
        with.push_back(JSONValue::object({{"session", JSONValue(conflict.sessionTitle)},
                                          {"command", JSONValue(conflict.command)},
                                          {"reason", JSONValue(conflict.reason)}}));
    return JSONValue::object(
        {{"command", JSONValue(command)},
         {"host_command_conflict", JSONValue::object({{"with", JSONValue(std::move(with))}})}});
}

// A pause of the queue's poll that an interrupt of the run cuts short: the flag is looked at
// every tenth of the interval, so a cancelled wait ends well before the next claim.
asio::awaitable<void> pollPause(const ClaudeHostExecContext& context, std::uint64_t nanos) {
    const auto executor = co_await asio::this_coro::executor;
    const std::uint64_t step = nanos / 10 ? nanos / 10 : nanos;
    for (std::uint64_t slept = 0; slept < nanos && !interrupted(context); slept += step) {
        asio::steady_timer timer(executor, std::chrono::nanoseconds(step));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<void> leaveQueue(std::shared_ptr<ConflictCoordinator> coordinator, SessionID sessionID) {
    co_await coordinator->dequeueHostCommandWait(std::move(sessionID));
}

} // namespace

asio::awaitable<HostCommandReply> ClaudeHostCommands::passGate(ClaudeHostExecContext context,
                                                               SessionID sessionID, std::string command,
                                                               std::string workdir,
                                                               std::optional<std::string> shell) {
    ConflictCoordinator& coordinator = *context.conflictCoordinator;
    bool override = false;
    for (;;) {
        // The coordinator answers `clear` while no arbiter is attached, which covers the
        // no-arbiter road: the command runs, and the end is reported to whoever listens.
        const HostCommandClearance clearance =
            co_await coordinator.beginHostCommand(sessionID, command, override);
        if (clearance.isClear()) co_return co_await runGated(context, sessionID, command, workdir, shell);
        const std::vector<HostCommandConflict> conflicts = *clearance.conflicts();
        switch (co_await surfaceHostCommandConflict(context, command, conflicts)) {
        case ConflictResolution::runNow:
            override = true;
            continue;
        case ConflictResolution::skip:
            co_return HostCommandReply::denied(hostConflictDenial(conflicts));
        case ConflictResolution::wait: {
            std::optional<HostCommandReply> reply =
                co_await waitForHostCommandSlot(context, sessionID, command, workdir, shell, conflicts);
            if (!reply) co_return HostCommandReply::denied(std::string(cancelledWhileWaiting));
            co_return std::move(*reply);
        }
        }
    }
}

asio::awaitable<ClaudeHostCommands::ConflictResolution>
ClaudeHostCommands::surfaceHostCommandConflict(const ClaudeHostExecContext& context,
                                               const std::string& command,
                                               const std::vector<HostCommandConflict>& conflicts) {
    ApprovalRequest request;
    request.id = ApprovalID::generate();
    std::optional<SessionID> session = context.sessionID ? context.sessionID() : std::nullopt;
    request.sessionID = session ? *session : SessionID(std::string("unknown"));
    request.toolName = std::string(toolName);
    request.input = conflictInput(command, conflicts);
    request.title = "Possible conflict with " + conflictSessionNames(conflicts) +
                    ": a similar host command is already running";
    request.risk = Risk::hostExec;
    request.createdAt = context.now ? context.now() : Date::now();

    ApprovalResolved resolved = co_await askAndAnnounce(*context.approvals, std::move(request), context.emit);

    const Decision& decision = resolved.decision;
    if (const auto* allow = decision.payloadIf<Decision::Allow>()) {
        const JSONValue* flag =
            allow->updatedInput ? (*allow->updatedInput)[HostCommandConflictSignal::waitInputKey] : nullptr;
        const bool wantsWait = flag && flag->boolValue() && *flag->boolValue();
        co_return wantsWait ? ConflictResolution::wait : ConflictResolution::runNow;
    }
    if (decision.is<Decision::AllowAlways>()) co_return ConflictResolution::runNow;
    if (decision.is<Decision::CancelRun>()) {
        if (context.markInterruptRequested) context.markInterruptRequested();
        if (context.signalRunningCLI) context.signalRunningCLI(SIGINT);
    }
    co_return ConflictResolution::skip;
}

asio::awaitable<std::optional<HostCommandReply>> ClaudeHostCommands::waitForHostCommandSlot(
    ClaudeHostExecContext context, SessionID sessionID, std::string command, std::string workdir,
    std::optional<std::string> shell, std::vector<HostCommandConflict> conflicts) {
    ConflictCoordinator& coordinator = *context.conflictCoordinator;
    co_await coordinator.enqueueHostCommandWait(sessionID, command);
    publishNote(context,
                "Waiting for " + conflictSessionNames(conflicts) +
                    " to finish a similar host command, then running: " + oneLineCommand(command),
                "hourglass");
    // A wait ends when its turn comes or its run is interrupted, and a task cancelled while it
    // waits leaves the queue too: a waiter nobody will run never holds a place.
    const auto executor = co_await asio::this_coro::executor;
    bool cancelled = false;
    try {
        for (;;) {
            if (interrupted(context)) {
                co_await coordinator.dequeueHostCommandWait(sessionID);
                co_return std::nullopt;
            }
            const HostCommandClearance claim =
                co_await coordinator.claimQueuedHostCommand(sessionID, command);
            if (claim.isClear()) break;
            co_await pollPause(context, queuePollNanos);
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                cancelled = true;
                break;
            }
        }
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        cancelled = true;
    }
    if (cancelled) {
        // The cancelled task cannot await any more; leaving the queue goes on without it.
        asio::co_spawn(executor, leaveQueue(context.conflictCoordinator, sessionID), asio::detached);
        co_return std::nullopt;
    }
    // A claim that cleared registered the command as running; nothing may now stop it before
    // it is reported ended.
    publishNote(context, "The host is free \u2014 now running: " + oneLineCommand(command), "play.fill");
    co_return co_await runGated(std::move(context), std::move(sessionID), std::move(command),
                                std::move(workdir), std::move(shell));
}

asio::awaitable<HostCommandReply> ClaudeHostCommands::runGated(ClaudeHostExecContext context,
                                                               SessionID sessionID, std::string command,
                                                               std::string workdir,
                                                               std::optional<std::string> shell) {
    // The arbiter keeps one running command per chat: it hears the end only when the chat's
    // last gated command ends, not when the first of two at once does.
    ++gatedRunning_;
    HostCommandReply reply =
        co_await runOnHost(context, std::move(command), std::move(workdir), std::move(shell));
    if (--gatedRunning_ == 0) co_await context.conflictCoordinator->endHostCommand(sessionID);
    co_return reply;
}

} // namespace morvane
