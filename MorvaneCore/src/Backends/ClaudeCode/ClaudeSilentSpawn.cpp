// The report of a containerised CLI that says nothing after its launch.

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeCodeBackendInternal.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

using Manager = ClaudeCodeBackend::ContainerManager;

// What one probe result adds to the report: text is appended to the message, and recovery decides
// whether a restart is requested after the kill.
struct ProbeText {
    std::string text;
    bool recovery = false;
};

// Tests the alternatives in turn, and whatever matches none of them is reported as a healthy
// container. Recovery is asked for when the bridge refuses connections or never answers.
ProbeText probeText(const Manager::ControlPlaneProbe& probe) {
    if (const auto* p = std::get_if<Manager::BridgeUnreachable>(&probe))
        return {
            "\n\n(The container's control bridge is not accepting connections (" + p->detail +
                "), so the agent could never reach the approval server and hung before its first event. A "
                "recovery restart has been queued for when the container is idle — no other session is "
                "interrupted. Run the turn again.)",
            true};
    // A probe that could not run proves nothing about the control plane, so no restart is
    // requested on its account.
    if (const auto* p = std::get_if<Manager::ProbeFailed>(&probe))
        return {"\n\n(The container is still running, but the control-plane probe couldn't run: " +
                    p->detail + ". Run the turn again.)",
                false};
    if (std::holds_alternative<Manager::Unresponsive>(probe))
        return {
            "\n\n(The container's control plane accepts connections but never answers — a wedged relay. The "
            "agent hung waiting on it before its first event. A recovery restart has been queued for when "
            "the "
            "container is idle — no other session is interrupted. Run the turn again.)",
            true};
    return {"\n\n(The container and its control plane are healthy — the agent process itself never wrote "
            "anything. This may be transient; run the turn again.)",
            false};
}

// Runs detached, so it takes both arguments by value: its frame must own them after the caller has
// returned. An exception leaving it would be discarded by the detached token, hence the log entry
// here.
asio::awaitable<void> requestRecovery(std::shared_ptr<Manager> manager, std::string name) {
    std::string requested = name; // the name is still wanted for the log
    try {
        co_await manager->requestControlPlaneRecovery(std::move(requested));
    } catch (...) {
        // The recovery is the manager's concern; the report has been made either way.
        logDroppedError(LogCategory::backend, "Could not request a recovery of the control plane of " + name);
    }
}

} // namespace

// Holds the backend and the run weakly while it waits, so a pending timer keeps neither alive. The
// watchdog is shared because its timer must outlive the wait.
asio::awaitable<void> ClaudeCodeBackend::watchSpawn(std::weak_ptr<ClaudeCodeBackend> weak,
                                                    std::weak_ptr<RunState> weakState,
                                                    std::shared_ptr<ClaudeSpawnWatchdog> watchdog,
                                                    std::shared_ptr<AgentStderrTail> tail) {
    boost::system::error_code ec;
    // A cancelled wait ends through ec instead of throwing. The code is not looked at: a cancel
    // that comes just after expiry leaves ec clear, so the cancelled flag decides.
    co_await watchdog->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (watchdog->cancelled) co_return;
    auto self = weak.lock();
    auto state = weakState.lock();
    if (!self || !state) co_return;
    // The locked pointers stay in this frame until the report is done, which keeps the RunState
    // reference valid across its suspensions.
    co_await self->reportStalledSpawnIfSilent(*state, std::move(tail));
}

asio::awaitable<void> ClaudeCodeBackend::reportStalledSpawnIfSilent(RunState& state,
                                                                    std::shared_ptr<AgentStderrTail> tail) {
    // Output, an end, an interrupt or a shutdown may have come before the timer fired; in each
    // case the silence needs no report. Without a handle there is nothing to kill.
    if (state.sawFirstOutput || state.sawRunFinished || state.interruptRequested || terminating_ ||
        !state.handle)
        co_return;
    // Set before the first suspension, so that code running during the diagnosis can already see
    // the stall.
    state.spawnStalled = true;
    // An own reference, so the kill below still has its target if the run lets go of its handle
    // meanwhile.
    std::shared_ptr<ProcessHandle> handle = state.handle;

    // Integer division drops a part of a second: 45,500,000,000 ns would read as 45s.
    std::string message = "The agent started inside the container but produced no output within " +
                          std::to_string(silentSpawnDelayNanos / 1'000'000'000ULL) + "s.";
    const std::string joined = tail->joined();
    if (!joined.empty()) message += "\n\nLast container stderr:\n" + joined;

    bool recovery = false;
    if (state.activeContainerName && containerManager_) {
        // Keeps the manager alive over the awaits, whatever happens to the member.
        std::shared_ptr<ContainerManager> manager = containerManager_;
        const std::string physical = manager->physical(*state.activeContainerName);
        std::string diagnosed = physical;
        const ContainerKillDiagnosis diagnosis = co_await manager->diagnoseKill(std::move(diagnosed));
        // The questions go from the outside in: the control plane is probed only once the
        // container is known to run and to answer.
        if (!diagnosis.containerRunning) {
            message += "\n\n(The app's container runtime no longer tracks this container — it was stopped, "
                       "restarted, or removed. Run the turn again to start a fresh one.)";
        } else if (diagnosis.probeUnanswered) {
            message +=
                "\n\n(The container's VM did not answer a status probe even after a retry — it likely "
                "crashed or is severely wedged. A recovery restart has been queued for when the container "
                "is idle; run the turn again.)";
            recovery = true;
        } else {
            std::string probed = physical;
            const ContainerManager::ControlPlaneProbe probe =
                co_await manager->probeControlPlane(std::move(probed));
            ProbeText text = probeText(probe);
            message += text.text;
            recovery = text.recovery;
            // Added after either kind of probe text, and only for a known count above zero.
            if (diagnosis.oomKills && *diagnosis.oomKills > 0)
                message += " (Kernel OOM kills inside this container so far: " +
                           std::to_string(*diagnosis.oomKills) + ".)";
        }
    } else {
        message += " This is usually transient; run the turn again.";
    }

    // The error goes out before the kill, so it precedes whatever the end of the process sets off.
    emit(state, kind::Error{AgentError{.recoverable = true, .message = std::move(message)}});
    // The process may have ended while the diagnosis ran; the kill then changes nothing.
    handle->sendSignal(SIGKILL);
    handle->forceCloseStreams();
    // Checked again because the awaits above may have let the run or the backend change. The
    // request is detached, so the report does not wait for the recovery.
    if (recovery && state.activeContainerName && containerManager_)
        asio::co_spawn(executor_, requestRecovery(containerManager_, *state.activeContainerName),
                       asio::detached);
}

} // namespace morvane
