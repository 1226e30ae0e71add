// The backend's side of host commands: the host_exec tool's hop onto the actor with what the
// tool needs of the run, and the user's answer to a hang note.

#include <utility>

#include "ClaudeCodeBackendInternal.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeHostExec.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

// Called with weak references, so a pending tool call does not keep a finished backend or run
// alive. A backend that is gone gives a denied reply; a run that is gone is dealt with later, by
// the callbacks in the context.
asio::awaitable<MCPToolRecords::HostExecReply>
ClaudeCodeBackend::answerHostExec(std::weak_ptr<ClaudeCodeBackend> weak, std::weak_ptr<RunState> weakState,
                                  MCPToolRecords::HostExecCall call, std::string workdir) {
    std::shared_ptr<ClaudeCodeBackend> self = weak.lock();
    if (!self) co_return MCPToolRecords::HostExecReply::denied("Session terminated");
    asio::any_io_executor strand = self->strand_;
    // The strand was copied to a local first because self is moved away in this same call.
    std::optional<MCPToolRecords::HostExecReply> reply =
        co_await onStrand(strand, &hostExecOnStrand, std::move(self), std::move(weakState), std::move(call),
                          std::move(workdir));
    co_return std::move(*reply);
}

// The hop hands its result over through a default value, which a reply has not.
asio::awaitable<std::optional<MCPToolRecords::HostExecReply>>
ClaudeCodeBackend::hostExecOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                    std::weak_ptr<RunState> weakState, MCPToolRecords::HostExecCall call,
                                    std::string workdir) {
    self->checkOnStrand();
    // Made on the first host command and kept for later ones, so resolveProcessStallOnStrand
    // reaches the same object that is running the commands.
    if (!self->hostCommands_) self->hostCommands_ = std::make_shared<ClaudeHostCommands>(self->strand_);
    std::weak_ptr<ClaudeCodeBackend> weak = self;
    std::optional<SessionID> sessionID;
    // Fixed at the start of the call: the callback below returns this value even if the run's id
    // changes later. A run that is gone, or whose id is still empty, gives no id.
    if (auto state = weakState.lock(); state && !state->sessionID.rawValue().empty())
        sessionID = state->sessionID;
    ClaudeHostExecContext context{
        .approvals = self->approvals_,
        .processHost = &self->processHost_,
        .settings = &self->settings_,
        .conflictCoordinator = self->conflictCoordinator_,
        .sessionID = [sessionID] { return sessionID; },
        .emit =
            [weak, weakState](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
                // An event is dropped once either the backend or the run is gone.
                auto backend = weak.lock();
                auto state = weakState.lock();
                if (backend && state) backend->emit(*state, std::move(kind), std::move(nativeType));
            },
        .interruptRequested =
            [weakState] {
                auto state = weakState.lock();
                // A run that is over has nobody left to run the command for.
                return !state || state->interruptRequested;
            },
        .markInterruptRequested =
            [weakState] {
                // Sets the flag alone; unlike interruptOnStrand it neither sets the run's
                // interruption nor signals the CLI.
                if (auto state = weakState.lock()) state->interruptRequested = true;
            },
        .signalRunningCLI =
            [weakState](std::int32_t signal) {
                auto state = weakState.lock();
                if (state && state->handle) state->handle->sendSignal(signal);
            },
        .gitHubCredentials = self->gitHubProvisioner_,
        .trackInFlight = [weak](std::shared_ptr<ProcessHandle> handle) -> std::uint64_t {
            auto backend = weak.lock();
            if (!backend) return 0;
            // The number is the key for untracking. While the entry is in the table,
            // interruptOnStrand and shutdownOnStrand can find the process and end it; a backend
            // that is gone yields 0 and keeps no entry.
            const std::uint64_t seq = ++backend->hostCommandSeq_;
            backend->inFlightHostHandles_[seq] = std::move(handle);
            return seq;
        },
        .untrackInFlight =
            [weak](std::uint64_t seq) {
                // The entry may already be missing, since interrupt and shutdown empty the whole
                // table; erasing an absent key does nothing.
                if (auto backend = weak.lock()) backend->inFlightHostHandles_.erase(seq);
            },
        .timeoutNanos = self->configuration_.hostCommandTimeoutNanos,
        .stallConfig = self->configuration_.hostCommandStallConfig,
        .now = self->configuration_.now};
    // A share of its own, so the object handling the call stays alive if the backend is destroyed
    // before the command ends.
    std::shared_ptr<ClaudeHostCommands> commands = self->hostCommands_;
    // The call may run for long: it holds the backend only through the context's weak references.
    self.reset();
    co_return co_await commands->handleHostExecCall(std::move(context), std::move(call), std::move(workdir));
}

asio::awaitable<void> ClaudeCodeBackend::resolveProcessStall(std::string stallID, bool kill) {
    co_await onStrand(strand_, &resolveProcessStallOnStrand, shared_from_this(), std::move(stallID), kill);
}

asio::awaitable<void> ClaudeCodeBackend::resolveProcessStallOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                                     std::string stallID, bool kill) {
    self->checkOnStrand();
    // Without this object there is no command handler to take the answer, and it is dropped
    // silently.
    if (!self->hostCommands_) co_return;
    std::shared_ptr<ClaudeHostCommands> commands = self->hostCommands_;
    co_await commands->resolveProcessStall(std::move(stallID), kill);
}

} // namespace morvane
