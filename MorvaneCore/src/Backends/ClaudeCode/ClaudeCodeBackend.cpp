/*
 * Keeps the state of one agent run at a time on a strand and turns outside requests into work on
 * it. Starting and resuming both pair a new channel with a new run state and spawn the run loop;
 * events then go to that channel, or to a platform sink while one is set. Most awaitable
 * operations hop onto the strand through a static body that is handed a shared pointer to the
 * backend, and that body may touch the run, its process handle and the table of in-flight host
 * commands. Interrupting and shutting down both empty that table, but only shutting down waits for
 * the commands to end.
 */
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeCodeBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeGuestTools.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeMonitors.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

BackendCapabilities claudeCapabilities() {
    return BackendCapabilities(
        /*interactiveApprovals*/ true,
        {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern},
        /*canModifyToolInput*/ true, /*partialMessageStreaming*/ true,
        /*emitsThinking*/ true, /*emitsFileChangeEvents*/ false, /*nativeResume*/ true,
        /*sandboxModes*/ {}, /*followUpWhileRunning*/ false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

std::shared_ptr<ClaudeCodeBackend> ClaudeCodeBackend::create(
    asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
    std::shared_ptr<MCPApprovalServer> approvalServer, std::shared_ptr<ApprovalCoordinator> approvals,
    std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
    std::shared_ptr<ConflictCoordinator> conflictCoordinator,
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, OAuthTokenProvider oauthTokenProvider,
    const SettingsStore& settings, HostGitHubProvisioner gitHubProvisioner) {
    // The operations below call shared_from_this(), which throws unless a shared_ptr already owns
    // the backend, so an instance has to be owned this way before it is used.
    return std::shared_ptr<ClaudeCodeBackend>(new ClaudeCodeBackend(
        std::move(executor), std::move(configuration), processHost, std::move(approvalServer),
        std::move(approvals), std::move(containerManager), std::move(macVMManager),
        std::move(conflictCoordinator), std::move(approvalServerRegistry), std::move(oauthTokenProvider),
        settings, std::move(gitHubProvisioner)));
}

ClaudeCodeBackend::ClaudeCodeBackend(
    asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
    std::shared_ptr<MCPApprovalServer> approvalServer, std::shared_ptr<ApprovalCoordinator> approvals,
    std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
    std::shared_ptr<ConflictCoordinator> conflictCoordinator,
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, OAuthTokenProvider oauthTokenProvider,
    const SettingsStore& settings, HostGitHubProvisioner gitHubProvisioner)
    : executor_(executor), strand_(asio::make_strand(executor)), capabilities_(claudeCapabilities()),
      configuration_(std::move(configuration)), processHost_(processHost),
      approvalServer_(std::move(approvalServer)), approvalServerRegistry_(std::move(approvalServerRegistry)),
      approvals_(std::move(approvals)), containerManager_(std::move(containerManager)),
      macVMManager_(std::move(macVMManager)), conflictCoordinator_(std::move(conflictCoordinator)),
      oauthTokenProvider_(std::move(oauthTokenProvider)), settings_(settings),
      gitHubProvisioner_(std::move(gitHubProvisioner)),
      guestToolState_(std::make_shared<ClaudeGuestToolState>()) {
    // Uses the members, not the parameters: the containerManager parameter was moved from in the
    // initialiser list and is null by now.
    monitors_ = ClaudeMonitors::create(strand_, processHost_, containerManager_, settings_);
}

ClaudeCodeBackend::~ClaudeCodeBackend() = default;

// A service counts as present when its pointer is not null. The call is qualified with the
// namespace because the bare name would find this member function instead of the free one.
MCPToolSet ClaudeCodeBackend::offeredTools(const RunToolAccess& tools) const {
    // The same services as the launch's allow list and the run's registration.
    return morvane::offeredTools(tools, ToolServices{.conflictCoordinator = conflictCoordinator_ != nullptr,
                                                     .vmManager = macVMManager_ != nullptr,
                                                     .containerManager = containerManager_ != nullptr});
}

// ---------------------------------------------------------------------------------------------
// Streams.

std::unique_ptr<AgentEventStream> ClaudeCodeBackend::start(RunSpec spec) {
    return makeStream(std::move(spec), {}, std::nullopt);
}

// The fork flag is read here only to build the arguments; the earlier session id is handed to the
// run state whether or not the session is forked.
std::unique_ptr<AgentEventStream> ClaudeCodeBackend::resume(ResumeSpec spec) {
    std::vector<std::string> resumeArgs =
        ClaudeCommandLine::resumeArguments(spec.backendSessionID, spec.fork);
    RunSpec run = spec.asRunSpec();
    return makeStream(std::move(run), std::move(resumeArgs), spec.backendSessionID);
}

std::unique_ptr<AgentEventStream> ClaudeCodeBackend::makeStream(RunSpec run,
                                                                std::vector<std::string> resumeArgs,
                                                                std::optional<std::string> resumedSessionID) {
    auto channel = std::make_shared<AgentEventChannel>();
    // The state takes its own copy of run, since the original is moved into the run loop below. It
    // shares the channel with the stream returned to the caller, which is how events passed to
    // emit reach the reader.
    auto state = std::make_shared<RunState>(channel, run, std::move(resumedSessionID));
    return spawnRunReadBy(
        channel, strand_,
        runLoop(shared_from_this(), std::move(run), std::move(resumeArgs), std::move(state)));
}

// ---------------------------------------------------------------------------------------------
// Events.

void ClaudeCodeBackend::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

// Must run on the strand, as it reads the sink and advances the sequence number without a lock.
// With a sink set, only the kind and native type are passed on: the run's channel gets nothing and
// no number is used up.
void ClaudeCodeBackend::emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType) {
    checkOnStrand();
    if (platformToolEventSink_) {
        platformToolEventSink_(std::move(kind), std::move(nativeType));
        return;
    }
    // The counter belongs to the backend, not to the run state, and is raised before use: if it
    // holds 4, this event gets 5.
    ++provisionalSeq_;
    AgentEvent event{.sessionID = state.sessionID,
                     .seq = provisionalSeq_,
                     .at = configuration_.now(),
                     .backend = BackendID::claudeCode,
                     .nativeType = std::move(nativeType),
                     .kind = std::move(kind)};
    state.channel->yield(std::move(event));
}

// Turns each input part into one text block of a single user message. A context part labelled
// "Notes" with body "abc" becomes "[Notes]", a line break and "abc"; an attachment contributes
// only its file name, not its content. A part of no listed kind still adds a block with empty
// text, and an input without parts gives an empty content array.
std::string ClaudeCodeBackend::userMessageLine(const AgentInput& input) {
    JSONArray blocks;
    for (const auto& part : input.parts) {
        std::string text;
        if (const auto* typed = part.payloadIf<AgentInput::Part::Text>())
            text = typed->text;
        else if (const auto* context = part.payloadIf<AgentInput::Part::Context>())
            text = "[" + context->label + "]\n" + context->body;
        else if (const auto* file = part.payloadIf<AgentInput::Part::Attachment>())
            text = "[Attached file: " + file->filename + "]";
        blocks.push_back(JSONValue::object({{"type", "text"}, {"text", std::move(text)}}));
    }
    return JSONValue::object({{"type", "user"},
                              {"message", JSONValue::object({{"role", "user"},
                                                             {"content", JSONValue(std::move(blocks))}})}})
        .canonicalString();
}

// Prefers the server belonging to the current run and falls back to the shared one. The result is
// a plain reference that holds no share, so use it before the next suspension, during which the
// run may end.
MCPApprovalServer& ClaudeCodeBackend::currentServer() const {
    checkOnStrand();
    return run_ && run_->server ? *run_->server : *approvalServer_;
}

// ---------------------------------------------------------------------------------------------
// Operations.

// Posting to the strand would resume the caller on its own executor, outside the strand: the
// reads and writes go through a body run on the strand instead.
asio::awaitable<std::optional<std::string>> ClaudeCodeBackend::backendSessionID() {
    co_return co_await onStrand(strand_, &backendSessionIDOnStrand, shared_from_this());
}

asio::awaitable<std::optional<std::string>>
ClaudeCodeBackend::backendSessionIDOnStrand(std::shared_ptr<ClaudeCodeBackend> self) {
    self->checkOnStrand();
    co_return self->backendSessionID_;
}

asio::awaitable<void> ClaudeCodeBackend::setPlatformToolEventSink(PlatformToolEventSink sink) {
    co_await onStrand(strand_, &setPlatformToolEventSinkOnStrand, shared_from_this(), std::move(sink));
}

asio::awaitable<void>
ClaudeCodeBackend::setPlatformToolEventSinkOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                    PlatformToolEventSink sink) {
    self->checkOnStrand();
    // Replaces any earlier sink. Setting an empty one sends later events of a run back to its
    // channel.
    self->platformToolEventSink_ = std::move(sink);
    co_return;
}

asio::awaitable<void> ClaudeCodeBackend::send(AgentInput input) {
    co_await onStrand(strand_, &sendOnStrand, shared_from_this(), std::move(input));
}

asio::awaitable<void> ClaudeCodeBackend::sendOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                      AgentInput input) {
    self->checkOnStrand();
    // A run can exist without a process handle, as it does after shutdown has reset it; that is
    // reported in the same way as having no run.
    if (!self->run_ || !self->run_->handle) throw BackendError::notRunning();
    // A share of its own keeps the handle valid while the write is suspended, when other work on
    // the strand may reset the one in the run.
    std::shared_ptr<ProcessHandle> handle = self->run_->handle;
    std::string line = userMessageLine(input);
    try {
        co_await handle->writeLine(std::move(line));
    } catch (const ProcessError& error) {
        // Callers see process failures as backend errors; an exception of another type passes
        // through unchanged.
        throw BackendError::fromProcess(error);
    }
}

// Needs no hop, because it uses only the coordinator and none of the run's state.
asio::awaitable<void> ClaudeCodeBackend::respond(ApprovalID id, Decision decision, std::string decidedBy) {
    co_await resolveApproval(*approvals_, std::move(id), std::move(decision), std::move(decidedBy));
}

asio::awaitable<void> ClaudeCodeBackend::interrupt() {
    co_await onStrand(strand_, &interruptOnStrand, shared_from_this());
}

// Ends the current turn and, even when there is no run, the host commands still in flight. It does
// not wait for any process to exit, only for the outstanding approvals to be cancelled.
asio::awaitable<void> ClaudeCodeBackend::interruptOnStrand(std::shared_ptr<ClaudeCodeBackend> self) {
    self->checkOnStrand();
    const bool running = self->run_ != nullptr;
    if (running) {
        // The flag is set before the interruption, so whatever reacts to the interruption already
        // finds it true. Host commands read the same flag through their context.
        self->run_->interruptRequested = true;
        self->run_->interruption->set();
        // There may be no process at this point; the flag and the interruption are then all that
        // tells the run to stop.
        if (self->run_->handle) self->run_->handle->interruptThenKill(interruptGraceNanos);
    }
    // The table is emptied before any process is ended, so a command that untracks itself
    // meanwhile cannot disturb the loop, and a second interrupt does not end the same processes
    // again.
    auto inFlight = std::exchange(self->inFlightHostHandles_, {});
    for (auto& [seq, handle] : inFlight)
        asio::co_spawn(handle->executor(), handle->terminateTree(hostCommandGraceNanos), asio::detached);
    // The turn is ending: an allow given from now on would be taken, and recorded, as if the
    // tool had run.
    if (running) co_await self->approvals_->cancelOutstanding(std::string(orphanedApprovalReason));
}

asio::awaitable<void> ClaudeCodeBackend::skipToolCall(ToolCall call) {
    co_await onStrand(strand_, &skipOnStrand, shared_from_this(), std::move(call));
}

// A request is ignored without an error if the tool is not skippable or its input has no "command"
// string.
asio::awaitable<void> ClaudeCodeBackend::skipOnStrand(std::shared_ptr<ClaudeCodeBackend> self,
                                                      ToolCall call) {
    self->checkOnStrand();
    if (!MCPApprovalServer::isSkippable(call.name)) co_return;
    const JSONValue* command = call.input["command"];
    if (!command || !command->stringValue()) co_return;
    // The server is given the tool name and the command text, not the id of the call, so those two
    // are all it has to recognise the call by.
    self->currentServer().skipToolCall(call.name, *command->stringValue());
}

// With a run, emit decides between sink and channel. Without one, the event goes to the sink if
// there is one; otherwise it is dropped but still uses up a number: with the counter at 7 it
// becomes 8, and the next event sent to a channel gets 9.
void ClaudeCodeBackend::emitFromTool(AgentEvent::Kind kind) {
    checkOnStrand();
    if (run_) {
        emit(*run_, std::move(kind));
    } else if (platformToolEventSink_) {
        platformToolEventSink_(std::move(kind), std::nullopt);
    } else {
        ++provisionalSeq_;
    }
}

asio::awaitable<void> ClaudeCodeBackend::shutdown() {
    co_await onStrand(strand_, &shutdownOnStrand, shared_from_this());
}

// Ends everything the session owns, one step at a time. Other work can run on the strand at each
// co_await, so state read before a suspension may have changed after it.
asio::awaitable<void> ClaudeCodeBackend::shutdownOnStrand(std::shared_ptr<ClaudeCodeBackend> self) {
    self->checkOnStrand();
    // Set before the first suspension, so that work getting a turn on the strand during the steps
    // below already sees it.
    self->terminating_ = true;
    // Done whether or not a run is active, unlike in interruptOnStrand.
    co_await self->approvals_->cancelOutstanding("Session terminated");
    co_await self->monitors_->teardownMonitors();
    co_await self->approvalServer_->stop();
    // Host commands run for the agent end with the session, each as a whole process tree.
    auto inFlight = std::exchange(self->inFlightHostHandles_, {});
    // Awaited one after another, so the time taken by several commands adds up; interruptOnStrand
    // starts them all at once and moves on.
    for (auto& [seq, handle] : inFlight)
        co_await handle->terminateTree(hostCommandGraceNanos);
    // The token proxy goes with the session; requests it is relaying finish on their own.
    co_await self->stopTokenProxy();
    // The run in progress, kept alive here even if it ends meanwhile.
    std::shared_ptr<RunState> state = self->run_;
    if (!state || !state->handle) co_return;

    // Held separately because the run's own handle may be reset while the process is being ended.
    std::shared_ptr<ProcessHandle> handle = state->handle;
    // Closing the input first lets the process see end of file before it is terminated.
    handle->closeStdin();
    co_await handle->terminate(shutdownGraceNanos);
    // From here on sendOnStrand reports that nothing is running instead of writing to an ended
    // process.
    state->handle.reset();
    // The run's own teardown may have run while the process was being ended.
    if (state->serverToken) {
        // Copied out, since the call below consumes its argument. The server is looked up through
        // the state held here and not through currentServer, because run_ may no longer point to
        // this run.
        std::string token = *state->serverToken;
        std::shared_ptr<MCPApprovalServer> server = state->server ? state->server : self->approvalServer_;
        co_await server->unregister(std::move(token));
    }
}

} // namespace morvane
