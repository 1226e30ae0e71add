/*
 * Starts, resumes, interrupts and shuts down agent runs, and builds the command lines and request
 * parameters they use. A new run and a resumed one meet in makeStream, which gives each run its
 * own channel and RunState and launches runLoop on the strand. Operations that read or change the
 * current run hop to that strand through onStrand before they touch it. Stopping follows a fixed
 * order: outstanding approvals are cancelled first, and only then is the turn or the process dealt
 * with.
 */
#include "MorvaneCore/Backends/Codex/CodexAppServerBackend.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "CodexAppServerBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/Codex/CodexDecisionMapping.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// These flags have to agree with the code below: followUpWhileRunning is false because send()
// throws, and each listed sandbox mode has its own string in hostSandbox.
BackendCapabilities codexCapabilities() {
    return BackendCapabilities(
        /*interactiveApprovals*/ true, {AlwaysScope::session},
        /*canModifyToolInput*/ false, /*partialMessageStreaming*/ true,
        /*emitsThinking*/ true, /*emitsFileChangeEvents*/ true, /*nativeResume*/ true,
        /*sandboxModes*/ {SandboxMode::readOnly, SandboxMode::workspaceWrite, SandboxMode::fullAccess},
        /*followUpWhileRunning*/ false);
}

// An absent mode falls through to "workspace-write", the same as an explicit workspaceWrite, so a
// run that names no sandbox is neither read-only nor unrestricted.
std::string hostSandbox(const std::optional<SandboxMode>& mode) {
    if (mode == SandboxMode::readOnly) return "read-only";
    if (mode == SandboxMode::fullAccess) return "danger-full-access";
    return "workspace-write";
}

// Matches without regard to case and returns the lowered form: "High" gives "high". A value
// outside the list, such as "huge", gives nullopt, and turnStartParams then leaves the effort out
// of the request instead of sending a word that is not in the list.
std::optional<std::string> allowedEffort(const std::optional<std::string>& effort) {
    if (!effort) return std::nullopt;
    std::string lowered = *effort;
    // std::tolower is undefined for negative values other than EOF, so each character passes
    // through unsigned char first; a non-ASCII byte may be negative as a plain char.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (std::string_view known : {"minimal", "low", "medium", "high", "xhigh"})
        if (lowered == known) return lowered;
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The standard-error tail.

// ---------------------------------------------------------------------------------------------
// Construction.

std::shared_ptr<CodexAppServerBackend> CodexAppServerBackend::create(
    asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
    std::shared_ptr<ApprovalCoordinator> approvals, const SettingsStore& settings,
    std::shared_ptr<ConflictCoordinator> conflictCoordinator,
    std::shared_ptr<ContainerManager> containerManager,
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, ClaudeHostCredentialProvider hostGitHub) {
    // The object must belong to a shared_ptr from the start, because makeStream and the strand
    // hops call shared_from_this().
    return std::shared_ptr<CodexAppServerBackend>(new CodexAppServerBackend(
        std::move(executor), std::move(configuration), processHost, std::move(approvals), settings,
        std::move(conflictCoordinator), std::move(containerManager), std::move(approvalServerRegistry),
        std::move(hostGitHub)));
}

CodexAppServerBackend::CodexAppServerBackend(asio::any_io_executor executor, Configuration configuration,
                                             ProcessHost& processHost,
                                             std::shared_ptr<ApprovalCoordinator> approvals,
                                             const SettingsStore& settings,
                                             std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                                             std::shared_ptr<ContainerManager> containerManager,
                                             std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                                             ClaudeHostCredentialProvider hostGitHub)
    : executor_(executor), strand_(asio::make_strand(executor)), capabilities_(codexCapabilities()),
      configuration_(std::move(configuration)), processHost_(processHost), approvals_(std::move(approvals)),
      settings_(settings), conflictCoordinator_(std::move(conflictCoordinator)),
      containerManager_(std::move(containerManager)),
      approvalServerRegistry_(std::move(approvalServerRegistry)), hostGitHub_(std::move(hostGitHub)) {
    // Built from the members, not the parameters: approvals, containerManager and the other moved
    // parameters are already empty by the time the body runs.
    toolRuntime_ =
        makeToolRuntime(executor_, processHost_, approvals_, containerManager_, nullptr, conflictCoordinator_,
                        approvalServerRegistry_, settings_, configuration_.hostCommandStallConfig);
}

CodexAppServerBackend::~CodexAppServerBackend() = default;

// ---------------------------------------------------------------------------------------------
// What is sent.

std::vector<std::string> CodexAppServerBackend::hostArguments(bool externalMCPAllowed) {
    // The config override stands before the subcommand. With external servers barred the result is
    // "-c", "mcp_servers={}", "app-server"; with them allowed it is "app-server" alone.
    std::vector<std::string> args;
    if (!externalMCPAllowed) args = {"-c", "mcp_servers={}"};
    args.emplace_back("app-server");
    return args;
}

bool CodexAppServerBackend::allowsExternalMCP(const SettingsStore& settings,
                                              const std::optional<std::string>& model) {
    return ExternalAgentIntegrationSettings::allows(ExternalAgentIntegration::mcp, model, settings);
}

std::vector<std::string> CodexAppServerBackend::containerArguments(bool externalMCPAllowed,
                                                                   bool serverOptions) {
    std::vector<std::string> args;
    if (!externalMCPAllowed) args = {"-c", "mcp_servers={}"};
    // Added after the override that empties mcp_servers, so a run with external servers barred
    // still names this one. The token is given by the name of its environment variable, which
    // keeps its value off the command line.
    if (serverOptions)
        args.insert(args.end(), {"-c",
                                 "mcp_servers.morvane.url=\"http://127.0.0.1:" +
                                     std::to_string(ContainerSpec::controlBridgePort) + "/mcp\"",
                                 "-c", "mcp_servers.morvane.bearer_token_env_var=\"MORVANE_MCP_TOKEN\""});
    args.emplace_back("app-server");
    return args;
}

JSONValue CodexAppServerBackend::threadStartParams(const RunSpec& run, const Configuration& configuration,
                                                   bool containerised) {
    JSONObject params;
    params.set("cwd", run.worktree);
    params.set("approvalPolicy", configuration.approvalPolicy);
    params.set("approvalsReviewer", "user");
    // In a container run.sandbox is not consulted: even a readOnly run is started with full access
    // as far as Codex's own sandbox goes. On the host the run's mode decides.
    params.set("sandbox", containerised ? std::string("danger-full-access") : hostSandbox(run.sandbox));
    if (run.model) params.set("model", *run.model);
    if (run.appendSystemPrompt) params.set("developerInstructions", *run.appendSystemPrompt);
    return JSONValue(std::move(params));
}

// Carries less than threadStartParams: the working directory, approval policy, sandbox and model
// are not part of this request.
JSONValue CodexAppServerBackend::threadResumeParams(const std::string& threadID, const RunSpec& run) {
    JSONObject params;
    params.set("threadId", threadID);
    params.set("approvalsReviewer", "user");
    if (run.appendSystemPrompt) params.set("developerInstructions", *run.appendSystemPrompt);
    return JSONValue(std::move(params));
}

// The prompt and the effort travel with the turn, not with the thread, so they are sent for a
// started and a resumed thread alike.
JSONValue CodexAppServerBackend::turnStartParams(const std::string& threadID, const RunSpec& run) {
    JSONObject params;
    params.set("threadId", threadID);
    params.set("input", CodexAppServerRequests::userInput(run.prompt));
    if (auto effort = allowedEffort(run.effort)) params.set("effort", *effort);
    return JSONValue(std::move(params));
}

// ---------------------------------------------------------------------------------------------
// Streams.

std::unique_ptr<AgentEventStream> CodexAppServerBackend::start(RunSpec spec) {
    return makeStream(std::move(spec), std::nullopt);
}

std::unique_ptr<AgentEventStream> CodexAppServerBackend::resume(ResumeSpec spec) {
    RunSpec run = spec.asRunSpec();
    return makeStream(std::move(run), spec.backendSessionID);
}

std::unique_ptr<AgentEventStream>
CodexAppServerBackend::makeStream(RunSpec run, std::optional<std::string> resumeThreadID) {
    auto channel = std::make_shared<AgentEventChannel>();
    // RunState copies the session ID and the autoApprove flag out of run, so it must be built
    // before run is moved into runLoop below.
    auto state = std::make_shared<RunState>(channel, run);
    return spawnRunReadBy(
        channel, strand_,
        runLoop(shared_from_this(), std::move(run), std::move(resumeThreadID), std::move(state)));
}

// ---------------------------------------------------------------------------------------------
// Events.

void CodexAppServerBackend::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

void CodexAppServerBackend::emit(RunState& state, AgentEvent::Kind kind,
                                 std::optional<std::string> nativeType) {
    checkOnStrand();
    // The number advances before the finished check, so a dropped event still uses one up: if the
    // last event was 4 and the next is dropped, the one after it is 6. The counter belongs to the
    // backend, not the run, so numbering carries on from one run to the next.
    ++provisionalSeq_;
    if (state.channel->isFinished()) return;
    AgentEvent event{.sessionID = state.sessionID,
                     .seq = provisionalSeq_,
                     .at = configuration_.now(),
                     .backend = BackendID::codex,
                     .nativeType = std::move(nativeType),
                     .kind = std::move(kind)};
    state.channel->yield(std::move(event));
}

// ---------------------------------------------------------------------------------------------
// Operations.

asio::awaitable<std::optional<std::string>> CodexAppServerBackend::backendSessionID() {
    co_return co_await onStrand(strand_, &backendSessionIDOnStrand, shared_from_this());
}

// Static, with self taken by value: the coroutine frame then owns a reference, and the backend
// stays alive until the body ends even if the caller lets go of it. The other OnStrand functions
// follow the same pattern.
asio::awaitable<std::optional<std::string>>
CodexAppServerBackend::backendSessionIDOnStrand(std::shared_ptr<CodexAppServerBackend> self) {
    self->checkOnStrand();
    co_return self->backendSessionID_;
}

asio::awaitable<void> CodexAppServerBackend::send(AgentInput) {
    throw BackendError::unsupported("Codex follow-ups resume a new turn; send() is unused in v0");
    // Never reached, but it makes this function a coroutine, so the error surfaces when the result
    // is awaited and not at the call itself.
    co_return;
}

asio::awaitable<void> CodexAppServerBackend::respond(ApprovalID id, Decision decision,
                                                     std::string decidedBy) {
    co_await resolveApproval(*approvals_, std::move(id), std::move(decision), std::move(decidedBy));
}

asio::awaitable<void> CodexAppServerBackend::interrupt() {
    co_await onStrand(strand_, &interruptOnStrand, shared_from_this());
}

asio::awaitable<void> CodexAppServerBackend::interruptOnStrand(std::shared_ptr<CodexAppServerBackend> self) {
    self->checkOnStrand();
    // Without a run this does nothing at all; outstanding approvals are left alone too.
    if (!self->run_) co_return;
    // Set before the first suspension, so that whatever runs on the strand during the wait below
    // already sees that an interrupt was asked for.
    self->run_->interruptRequested = true;
    co_await self->approvals_->cancelOutstanding(std::string(orphanedApprovalReason));
    self->checkOnStrand();
    co_await self->interruptCurrentTurn();
}

asio::awaitable<void> CodexAppServerBackend::interruptCurrentTurn() {
    checkOnStrand();
    // Local shared pointers keep the run, its process and its connection alive across the wait
    // below, even if run_ is reset or replaced meanwhile.
    std::shared_ptr<RunState> state = run_;
    if (!state) co_return;
    std::shared_ptr<ProcessHandle> handle = state->handle;
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    // The request has to name both thread and turn. If either is unknown, or there is no
    // connection yet, control falls through to interrupting the process directly.
    if (rpc && currentThreadID_ && state->currentTurnID) {
        JSONValue params =
            JSONValue::object({{"threadId", *currentThreadID_}, {"turnId", *state->currentTurnID}});
        // Armed before asking: an agent that never answers, or answers and goes on, ends all the
        // same.
        if (handle) handle->killGroupAfter(configuration_.turnInterruptKillNanos);
        try {
            JSONValue ignored = co_await rpc->request("turn/interrupt", std::move(params),
                                                      configuration_.turnInterruptAnswerNanos);
            (void)ignored;
        } catch (const std::exception&) {
            // The kill armed above ends the turn all the same.
            logDroppedError(LogCategory::backend, "Could not ask the Codex CLI to interrupt its turn");
        }
        // Ends here whether or not the request succeeded; the process is already due to be killed,
        // so the direct interrupt below is not sent as well.
        co_return;
    }
    if (handle) handle->interruptThenKill(interruptGraceNanos);
}

asio::awaitable<void> CodexAppServerBackend::shutdown() {
    co_await onStrand(strand_, &shutdownOnStrand, shared_from_this());
}

asio::awaitable<void> CodexAppServerBackend::shutdownOnStrand(std::shared_ptr<CodexAppServerBackend> self) {
    self->checkOnStrand();
    // Set before anything is awaited, so work that runs on the strand during the shutdown can
    // already see it.
    self->terminating_ = true;
    co_await self->approvals_->cancelOutstanding("Session terminated");
    // Read after the wait above, so this is the run that is current now. The local pointer keeps
    // it alive while teardownTurn works through a reference to it.
    std::shared_ptr<RunState> state = self->run_;
    if (state) co_await self->teardownTurn(*state);
    self->checkOnStrand();
    // Comes last, after the run is torn down, and happens even when there was no run.
    co_await self->toolRuntime_->shutdown();
}

asio::awaitable<void> CodexAppServerBackend::resolveProcessStall(std::string stallID, bool kill) {
    co_await toolRuntime_->resolveProcessStall(std::move(stallID), kill);
}

} // namespace morvane
