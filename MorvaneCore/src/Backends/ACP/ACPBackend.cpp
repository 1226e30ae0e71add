/*
 * Runs an agent as a process that speaks ACP over JSON-RPC and presents each run as a stream of
 * events. start() and resume() both go through makeStream(), which pairs a fresh RunState with a
 * channel and spawns runLoop() on the backend's strand; emit() numbers events and puts them into
 * that channel. The JSON helpers build what the agent is sent, and outcome() and exitMessage()
 * word how it ended. Run state belongs to the strand, so interrupt(), shutdown() and
 * backendSessionID() hop there with onStrand() before they touch it.
 */
#include "MorvaneCore/Backends/ACP/ACPBackend.h"

#include <boost/asio/strand.hpp>

#include "ACPBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// These flags have to agree with the code behind them. Follow-ups are off because send() throws,
// and tool input cannot be modified because a permission reply carries only an outcome and an
// option identifier.
BackendCapabilities acpCapabilities() {
    return BackendCapabilities(
        /*interactiveApprovals*/ true,
        {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern},
        /*canModifyToolInput*/ false, /*partialMessageStreaming*/ true,
        /*emitsThinking*/ true, /*emitsFileChangeEvents*/ false, /*nativeResume*/ true,
        /*sandboxModes*/ {}, /*followUpWhileRunning*/ false);
}

JSONValue textBlock(std::string text) {
    return JSONValue::object({{"type", "text"}, {"text", std::move(text)}});
}

// Text that is all blanks comes back empty: the first loop stops at from == to, which also keeps
// the second from running. "\n out \n" becomes "out".
std::string trimmedTail(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t from = 0;
    std::size_t to = text.size();
    while (from < to && blank(text[from]))
        ++from;
    while (to > from && blank(text[to - 1]))
        --to;
    return text.substr(from, to - from);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The standard-error tail.

// ---------------------------------------------------------------------------------------------
// Construction.

ACPBackend::Configuration::Configuration(ACPAgent agent, std::optional<std::string> executable,
                                         std::string clientName, std::string clientVersion,
                                         std::function<Date()> now)
    : agent(std::move(agent)), clientName(std::move(clientName)), clientVersion(std::move(clientVersion)),
      now(std::move(now)) {
    // The body reads this->agent because the parameter of the same name has already been moved
    // from. Without an explicit executable, the agent's own default is used.
    this->executable = executable ? std::move(*executable) : this->agent.executable;
}

// The backend has to be owned by a shared_ptr: makeStream() and the strand hops call
// shared_from_this(), which throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<ACPBackend> ACPBackend::create(
    asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
    std::shared_ptr<ApprovalCoordinator> approvals, std::shared_ptr<ConflictCoordinator> conflictCoordinator,
    std::shared_ptr<ContainerManager> containerManager, std::shared_ptr<MacVMManager> macVMManager,
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry, const SettingsStore& settings,
    ClaudeHostCredentialProvider hostGitHub) {
    return std::shared_ptr<ACPBackend>(
        new ACPBackend(std::move(executor), std::move(configuration), processHost, std::move(approvals),
                       std::move(conflictCoordinator), std::move(containerManager), std::move(macVMManager),
                       std::move(approvalServerRegistry), settings, std::move(hostGitHub)));
}

ACPBackend::ACPBackend(asio::any_io_executor executor, Configuration configuration, ProcessHost& processHost,
                       std::shared_ptr<ApprovalCoordinator> approvals,
                       std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                       std::shared_ptr<ContainerManager> containerManager,
                       std::shared_ptr<MacVMManager> macVMManager,
                       std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                       const SettingsStore& settings, ClaudeHostCredentialProvider hostGitHub)
    : executor_(executor), strand_(asio::make_strand(executor)), capabilities_(acpCapabilities()),
      configuration_(std::move(configuration)), processHost_(processHost), approvals_(std::move(approvals)),
      conflictCoordinator_(std::move(conflictCoordinator)), containerManager_(std::move(containerManager)),
      macVMManager_(std::move(macVMManager)), approvalServerRegistry_(std::move(approvalServerRegistry)),
      settings_(settings), hostGitHub_(std::move(hostGitHub)) {
    // Built in the body, when the members it reads are all set. It has to use the members, since
    // most of the constructor's parameters have been moved from by now.
    toolRuntime_ = makeToolRuntime(executor_, processHost_, approvals_, containerManager_, macVMManager_,
                                   conflictCoordinator_, approvalServerRegistry_, settings_,
                                   configuration_.hostCommandStallConfig);
}

ACPBackend::~ACPBackend() = default;

// ---------------------------------------------------------------------------------------------
// What is sent.

RunSpec ACPBackend::runSpec(const ResumeSpec& spec) {
    // The interactive policy, no sandbox mode, tool-server file, environment or arguments: a
    // resumed session keeps those of its agent.
    return spec.asRunSpec();
}

// Flattens the input into text blocks in the order of its parts, with the system prompt first if
// there is one. A prompt "Use tabs" and a context labelled "Diff" with body "+x" give two blocks,
// "[Morvane environment instructions]\nUse tabs" and "[Diff]\n+x". An attachment contributes its
// file name only, never its content.
JSONValue ACPBackend::promptContent(const AgentInput& input, const std::optional<std::string>& systemPrompt) {
    JSONArray blocks;
    if (systemPrompt && !systemPrompt->empty())
        blocks.push_back(textBlock("[Morvane environment instructions]\n" + *systemPrompt));
    for (const AgentInput::Part& part : input.parts) {
        if (const auto* text = part.as<AgentInput::Part::Text>()) {
            blocks.push_back(textBlock(text->payload.text));
        } else if (const auto* context = part.as<AgentInput::Part::Context>()) {
            blocks.push_back(textBlock("[" + context->payload.label + "]\n" + context->payload.body));
        } else if (const auto* file = part.as<AgentInput::Part::Attachment>()) {
            // The agent reads the file from the worktree, where the chat wrote it.
            blocks.push_back(textBlock("[Attached file: " + file->payload.filename + "]"));
        }
    }
    return JSONValue(std::move(blocks));
}

// Without a token the result is an empty array rather than null, so openSession() can put it into
// its params either way. With one, the agent gets a single HTTP server on the loopback address and
// presents the token as a bearer header.
JSONValue ACPBackend::morvaneMCPServers(const std::optional<std::string>& token) {
    if (!token) return JSONValue(JSONArray{});
    JSONValue header = JSONValue::object({{"name", "Authorization"}, {"value", "Bearer " + *token}});
    return JSONValue::array(
        {JSONValue::object({{"type", "http"},
                            {"name", "morvane"},
                            {"url", "http://127.0.0.1:" + std::to_string(containerToolServerPort) + "/mcp"},
                            {"headers", JSONValue::array({std::move(header)})}})});
}

// The capabilities declared here and handleInboundOnStrand() must change together: it refuses file
// and terminal requests, so turning one of these flags to true without adding a handler would
// invite requests that end in an error.
JSONValue ACPBackend::initializeParams(const Configuration& configuration) {
    return JSONValue::object(
        {{"protocolVersion", 1},
         {"clientCapabilities",
          JSONValue::object({{"fs", JSONValue::object({{"readTextFile", false}, {"writeTextFile", false}})},
                             {"terminal", false}})},
         {"clientInfo", JSONValue::object({{"name", configuration.clientName},
                                           {"version", configuration.clientVersion}})}});
}

// The interrupted flag outranks whatever the agent reports, so a run the user stopped counts as
// interrupted even if its stop reason is "end_turn". Both limits, tokens and turn requests, map to
// maxTurns. A missing reason, or one not listed here, counts as completed.
RunFinished::Outcome ACPBackend::outcome(const std::optional<std::string>& stopReason, bool interrupted) {
    if (interrupted) return RunFinished::Outcome::interrupted;
    if (!stopReason) return RunFinished::Outcome::completed;
    if (*stopReason == "cancelled") return RunFinished::Outcome::interrupted;
    if (*stopReason == "max_tokens" || *stopReason == "max_turn_requests")
        return RunFinished::Outcome::maxTurns;
    return RunFinished::Outcome::completed;
}

std::string ACPBackend::exitMessage(const std::string& tool, std::int32_t status,
                                    const std::string& stderrTail) {
    // Trimmed first so that a tail of nothing but line breaks adds no dangling colon. Status 1
    // with the tail "bad flag\n" reads "<tool> exited with status 1: bad flag".
    const std::string tail = trimmedTail(stderrTail);
    const std::string suffix = tail.empty() ? std::string() : ": " + tail;
    // A kill by SIGKILL shows up as 137, which is 128 + 9, or as the negated signal number -9, and
    // both are worded as 137. The escapes are the UTF-8 bytes of a dash; the space after them
    // matters, because a hex digit there would be read as part of the last escape.
    if (status == 137 || status == -9)
        return tool + " was killed (SIGKILL, status 137) \xE2\x80\x94 possibly out of memory" +
               (suffix.empty() ? std::string(".") : suffix);
    return tool + " exited with status " + std::to_string(status) + suffix;
}

// ---------------------------------------------------------------------------------------------
// Streams.

std::unique_ptr<AgentEventStream> ACPBackend::start(RunSpec spec) {
    return makeStream(std::move(spec), std::nullopt);
}

std::unique_ptr<AgentEventStream> ACPBackend::resume(ResumeSpec spec) {
    // The agent's session identifier travels beside the run spec. Its presence is what makes
    // openSession() try to load a session instead of opening a new one.
    std::string resumeID = spec.backendSessionID;
    return makeStream(runSpec(spec), std::move(resumeID));
}

std::unique_ptr<AgentEventStream> ACPBackend::makeStream(RunSpec run,
                                                         std::optional<std::string> resumeSessionID) {
    auto channel = std::make_shared<AgentEventChannel>();
    // RunState copies the session identifier and the auto-approve flag out of run, so it has to be
    // built before run is moved into runLoop() below. The channel is shared between this state,
    // which writes to it, and the stream handed to the caller.
    auto state = std::make_shared<RunState>(channel, run);
    // The loop receives a shared_ptr to the backend, so the backend stays alive while the run is
    // going even if the caller drops its own reference.
    return spawnRunReadBy(
        channel, strand_,
        runLoop(shared_from_this(), std::move(run), std::move(resumeSessionID), std::move(state)));
}

// ---------------------------------------------------------------------------------------------
// Events.

void ACPBackend::checkOnStrand() const {
    // Called on entry and again after a co_await, since a coroutine that resumed off the strand
    // would race with others on the run's state.
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

void ACPBackend::emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType) {
    checkOnStrand();
    // Counted before the finished check, so a dropped event still uses up its number. If 4 was the
    // last one sent and the next event is dropped, the one after it gets 6: numbers rise but may
    // have gaps. The counter belongs to the backend and carries on from run to run.
    ++provisionalSeq_;
    if (state.channel->isFinished()) return;
    AgentEvent event{.sessionID = state.sessionID,
                     .seq = provisionalSeq_,
                     .at = configuration_.now(),
                     .backend = configuration_.agent.backend,
                     .nativeType = std::move(nativeType),
                     .kind = std::move(kind)};
    state.channel->yield(std::move(event));
}

// ---------------------------------------------------------------------------------------------
// Operations.

asio::awaitable<std::optional<std::string>> ACPBackend::backendSessionID() {
    // The strand-side half is a static function that takes the backend as a shared_ptr, so its
    // coroutine frame keeps the object alive across the hop.
    co_return co_await onStrand(strand_, &backendSessionIDOnStrand, shared_from_this());
}

asio::awaitable<std::optional<std::string>>
ACPBackend::backendSessionIDOnStrand(std::shared_ptr<ACPBackend> self) {
    self->checkOnStrand();
    co_return self->backendSessionID_;
}

asio::awaitable<void> ACPBackend::send(AgentInput) {
    throw BackendError::unsupported(configuration_.agent.displayName +
                                    " follow-ups resume a new ACP turn; send() is unused in v1");
    // Never reached, but it makes this function a coroutine. The error therefore surfaces when the
    // result is awaited, not at the call itself.
    co_return;
}

asio::awaitable<void> ACPBackend::respond(ApprovalID id, Decision decision, std::string decidedBy) {
    // Needs no strand hop, as it touches no run state. The answer goes to the coordinator, where
    // decidePermission() waits for it and then carries on.
    co_await resolveApproval(*approvals_, std::move(id), std::move(decision), std::move(decidedBy));
}

asio::awaitable<void> ACPBackend::interrupt() {
    co_await onStrand(strand_, &interruptOnStrand, shared_from_this());
}

asio::awaitable<void> ACPBackend::interruptOnStrand(std::shared_ptr<ACPBackend> self) {
    self->checkOnStrand();
    if (!self->run_) co_return;
    // Set before the cancel, which suspends: whatever runs on the strand in the meantime already
    // sees that the user asked for the stop. Without a current run the call does nothing.
    self->run_->interruptRequested = true;
    co_await self->cancelCurrentSession();
}

asio::awaitable<void> ACPBackend::shutdown() {
    co_await onStrand(strand_, &shutdownOnStrand, shared_from_this());
}

asio::awaitable<void> ACPBackend::shutdownOnStrand(std::shared_ptr<ACPBackend> self) {
    self->checkOnStrand();
    self->terminating_ = true;
    // Closed before the outstanding questions are cancelled. A permission request that gets to its
    // question during that await is then denied at once, instead of starting a wait after the
    // cancellation has gone by.
    if (self->run_) self->run_->approvalsClosed = "Session terminated";
    co_await self->approvals_->cancelOutstanding("Session terminated");
    self->checkOnStrand();
    // teardownTurn() takes the run by reference and suspends several times, so the local
    // shared_ptr has to hold the run until it returns.
    if (std::shared_ptr<RunState> state = self->run_) co_await self->teardownTurn(*state);
    self->checkOnStrand();
    // Comes last, when the agent that could still call the tools has been taken down.
    co_await self->toolRuntime_->shutdown();
}

asio::awaitable<void> ACPBackend::resolveProcessStall(std::string stallID, bool kill) {
    co_await toolRuntime_->resolveProcessStall(std::move(stallID), kill);
}

} // namespace morvane
