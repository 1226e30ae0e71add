/*
 * Runs the Codex CLI's exec command once per run and turns its JSON output into agent events.
 * start and resume create a stream whose runLoop launches the process, hands it the prompt on
 * standard input, reads its output to the end and derives the outcome from the exit. What belongs
 * to one run sits in RunState on the backend's strand; interrupt and shutdown hop onto that
 * strand, set a flag and stop the process, and leave it to the run loop to finish the stream. The
 * prompt is all the input a run takes, so send is refused.
 */
#include "MorvaneCore/Backends/Codex/CodexExecBackend.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/BackendDiagnostics.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/Codex/CodexExecDecoder.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/ProcessSpec.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long the end of a run waits for the rest of the CLI's standard error after it exited, so
// that the exit message quotes its last words.
constexpr auto execStderrDrainBound = std::chrono::seconds(1);

// These promises match the rest of the file: approvals are off because launchPlan sets the policy
// to "never", and follow-ups are off because send throws. A change there has to be reflected here.
BackendCapabilities execCapabilities() {
    return BackendCapabilities(
        /*interactiveApprovals*/ false, {},
        /*canModifyToolInput*/ false, /*partialMessageStreaming*/ false,
        /*emitsThinking*/ true, /*emitsFileChangeEvents*/ true, /*nativeResume*/ true,
        /*sandboxModes*/ {SandboxMode::readOnly, SandboxMode::workspaceWrite, SandboxMode::fullAccess},
        /*followUpWhileRunning*/ false);
}

// The CLI parses the value after "-c" as TOML, so a string needs quotes of its own inside the
// argument.
std::string execServerURLArgument() {
    return "mcp_servers.morvane.url=\"http://127.0.0.1:" + std::to_string(ContainerSpec::controlBridgePort) +
           "/mcp\"";
}

// Names the variable, not the token, so the token does not show in the process's argument list.
// launchInContainer sets the variable under this same name.
constexpr std::string_view execBearerArgument =
    "mcp_servers.morvane.bearer_token_env_var=\"MORVANE_MCP_TOKEN\"";

// Under "approval_policy=never" the CLI refuses every MCP tool call it would ask about, and it
// asks about every tool of a server by default, so without this none of ours could be called.
// It waives the CLI's own question for our server alone: each of its tools passes our approval
// gate on the server side.
constexpr std::string_view execToolApprovalArgument =
    "mcp_servers.morvane.default_tools_approval_mode=\"approve\"";

std::string execTrimmed(std::string_view text) {
    // For "  hi \n" `first` is 2 and `last` is 3, so two characters are kept. Text of blanks alone
    // finds no first character and gives an empty string.
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

// Everything one run holds, made afresh for each run, so that no flag, process or token of one
// run is seen by the next. Touched only on the backend's strand.
struct CodexExecBackend::RunState {
    RunState(std::shared_ptr<AgentEventChannel> channel, const RunSpec& run)
        : channel(std::move(channel)), sessionID(run.sessionID), model(run.model.value_or("")) {}

    std::shared_ptr<AgentEventChannel> channel;
    SessionID sessionID;
    // The model named to the CLI with "-m"; empty when the CLI's own configuration chooses.
    std::string model;
    // Empty until the process has started and again once the run is ending; interrupt and shutdown
    // test it for that reason.
    std::shared_ptr<ProcessHandle> handle;
    // Set by interrupt, and read when the run ends to tell a requested stop from a failure.
    bool interruptRequested = false;
    // Set by emit for any RunFinished event, including one decoded from the CLI's output, so that
    // the ending adds none of its own.
    bool sawRunFinished = false;
    // Shared with the standard error reader, which runs on a strand of its own and can outlast the
    // wait for it.
    std::shared_ptr<AgentStderrTail> tail = std::make_shared<AgentStderrTail>();
    // Kept after the reader has started so that the ending can cancel its pending read.
    std::optional<LineStream> stderrLines;
    std::shared_ptr<OneShotEvent> stderrDone;
    // The container run's hold on the container and on its approval server.
    std::optional<std::string> activeContainerName;
    // Stored together with the token, because unregistering needs both.
    std::shared_ptr<MCPApprovalServer> interceptorServer;
    std::optional<std::string> interceptorToken;
    // The GitHub credentials' clean-up; runs exactly once when the run ends.
    std::function<void()> cleanup;

    void runCleanup() {
        // The function is taken out before it is called, so a second call finds nothing to do; the
        // same test covers a run that was given no credentials.
        if (std::function<void()> once = std::exchange(cleanup, nullptr)) once();
    }
};

// ---------------------------------------------------------------------------------------------
// Construction.

std::shared_ptr<CodexExecBackend>
CodexExecBackend::create(asio::any_io_executor executor, Configuration configuration,
                         ProcessHost& processHost, std::shared_ptr<ApprovalCoordinator> approvals,
                         std::shared_ptr<ContainerManager> containerManager,
                         std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                         std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                         const SettingsStore& settings, ClaudeHostCredentialProvider hostGitHub) {
    return std::shared_ptr<CodexExecBackend>(
        new CodexExecBackend(std::move(executor), std::move(configuration), processHost, std::move(approvals),
                             std::move(containerManager), std::move(conflictCoordinator),
                             std::move(approvalServerRegistry), settings, std::move(hostGitHub)));
}

CodexExecBackend::CodexExecBackend(asio::any_io_executor executor, Configuration configuration,
                                   ProcessHost& processHost, std::shared_ptr<ApprovalCoordinator> approvals,
                                   std::shared_ptr<ContainerManager> containerManager,
                                   std::shared_ptr<ConflictCoordinator> conflictCoordinator,
                                   std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry,
                                   const SettingsStore& settings, ClaudeHostCredentialProvider hostGitHub)
    : executor_(executor), strand_(asio::make_strand(executor)), capabilities_(execCapabilities()),
      configuration_(std::move(configuration)), processHost_(processHost), approvals_(std::move(approvals)),
      containerManager_(std::move(containerManager)), conflictCoordinator_(std::move(conflictCoordinator)),
      approvalServerRegistry_(std::move(approvalServerRegistry)), settings_(settings),
      hostGitHub_(std::move(hostGitHub)) {
    // Built in the body from the members, since the parameters have been moved from by then.
    toolRuntime_ = makeToolRuntime(executor_, processHost_, approvals_, containerManager_, nullptr,
                                   conflictCoordinator_, approvalServerRegistry_, settings_);
}

CodexExecBackend::~CodexExecBackend() = default;

// ---------------------------------------------------------------------------------------------
// What a run launches.

std::string CodexExecBackend::sandboxMode(const std::optional<SandboxMode>& mode, bool containerised) {
    // The container itself is the boundary, so the CLI's own sandbox is switched off there,
    // whatever mode the run asked for.
    if (containerised) return "danger-full-access";
    if (mode == SandboxMode::readOnly) return "read-only";
    if (mode == SandboxMode::fullAccess) return "danger-full-access";
    // Also the answer when the run names no mode: an empty optional equals neither value above.
    return "workspace-write";
}

std::string CodexExecBackend::execPrompt(const std::string& text,
                                         const std::optional<std::string>& guidance) {
    // An empty prompt stays empty even with guidance, so guidance alone never becomes a prompt;
    // blank guidance counts as none. "Be brief" and "Fix it" give "Be brief", an empty line, then
    // "Fix it".
    if (text.empty() || !guidance || execTrimmed(*guidance).empty()) return text;
    return *guidance + "\n\n" + text;
}

std::map<std::string, std::string> CodexExecBackend::containerBaseEnvironment(const RunSpec& run) {
    std::map<std::string, std::string> env;
    if (run.container) env = run.container->env();
    // A variable set by the run replaces the container's variable of the same name.
    for (const auto& [key, value] : run.extraEnv)
        env[key] = value;
    return env;
}

// Works from its arguments alone and starts nothing. A host run resuming "abc" read-only, with
// external MCP allowed and no model, gives: the executable, -c approval_policy="never", exec,
// --json --sandbox read-only --skip-git-repo-check -C and the worktree, resume abc, then the
// prompt marker if there is a prompt.
CodexExecBackend::Launch CodexExecBackend::launchPlan(const RunSpec& run,
                                                      const std::optional<std::string>& resumeID,
                                                      const Configuration& configuration, bool containerised,
                                                      bool externalMCPAllowed, bool serverOptions) {
    Launch launch;
    std::vector<std::string>& argv = launch.argv;
    argv.push_back(configuration.executable);
    // Has to come before our own server's options: overrides apply in order, and an empty table
    // set after them would remove our server again.
    if (!externalMCPAllowed) argv.insert(argv.end(), {"-c", "mcp_servers={}"});
    if (serverOptions)
        argv.insert(argv.end(), {"-c", execServerURLArgument(), "-c", std::string(execBearerArgument), "-c",
                                 std::string(execToolApprovalArgument)});
    // The CLI's exec subcommand takes no approval flag of its own (it refuses one); the policy
    // goes in as a configuration override, which every subcommand reads.
    argv.insert(argv.end(), {"-c", "approval_policy=\"never\""});
    argv.emplace_back("exec");
    // The options come before "resume": its own form refuses the sandbox and the folder, and
    // takes them from the exec options that precede it.
    argv.insert(argv.end(), {"--json", "--sandbox", sandboxMode(run.sandbox, containerised),
                             "--skip-git-repo-check", "-C", run.worktree});
    if (run.model) argv.insert(argv.end(), {"-m", *run.model});
    if (resumeID) argv.insert(argv.end(), {"resume", *resumeID});
    const std::string prompt = execPrompt(run.prompt.plainText().value_or(""), run.appendSystemPrompt);
    // The marker and the flag are set together. launch reads the flag to open a pipe and write the
    // prompt, so one without the other would leave the CLI waiting or the prompt unsent.
    if (!prompt.empty()) {
        argv.emplace_back(promptFromStdin);
        launch.promptOnStdin = true;
    }
    return launch;
}

// ---------------------------------------------------------------------------------------------
// Streams and events.

std::unique_ptr<AgentEventStream> CodexExecBackend::start(RunSpec spec) {
    return makeStream(std::move(spec), std::nullopt);
}

std::unique_ptr<AgentEventStream> CodexExecBackend::resume(ResumeSpec spec) {
    // A resume is a start that carries the CLI's session id along; from here on both take the same
    // path.
    return makeStream(runSpec(spec), spec.backendSessionID);
}

std::unique_ptr<AgentEventStream> CodexExecBackend::makeStream(RunSpec run,
                                                               std::optional<std::string> resumeSessionID) {
    auto channel = std::make_shared<AgentEventChannel>();
    // Built before `run` is moved into the coroutine, because it copies the session id and model
    // out of it.
    auto state = std::make_shared<RunState>(channel, run);
    return spawnRunReadBy(
        channel, strand_,
        runLoop(shared_from_this(), std::move(run), std::move(resumeSessionID), std::move(state)));
}

void CodexExecBackend::checkOnStrand() const {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
}

// The events of a run pass through here to be numbered and stamped. The counter belongs to the
// backend, so numbers go on rising from one run to the next.
void CodexExecBackend::emit(RunState& state, AgentEvent::Kind kind, std::optional<std::string> nativeType) {
    checkOnStrand();
    if (kind.is<kind::RunFinished>()) state.sawRunFinished = true;
    ++provisionalSeq_;
    // The flag and the counter have been updated by now, so an event dropped on a finished channel
    // still uses up a number and still marks the run as finished.
    if (state.channel->isFinished()) return;
    state.channel->yield(AgentEvent{.sessionID = state.sessionID,
                                    .seq = provisionalSeq_,
                                    .at = configuration_.now(),
                                    .backend = BackendID::codexExec,
                                    .nativeType = std::move(nativeType),
                                    .kind = std::move(kind)});
}

// ---------------------------------------------------------------------------------------------
// The run.

asio::awaitable<void> CodexExecBackend::runLoop(std::shared_ptr<CodexExecBackend> self, RunSpec run,
                                                std::optional<std::string> resumeSessionID,
                                                std::shared_ptr<RunState> state) {
    // A cancelled run (its reader let go of the stream) aborts the wait it is in; the ending
    // still has to run to its end afterwards.
    co_await asio::this_coro::throw_if_cancelled(false);
    self->checkOnStrand();
    self->run_ = state;
    // Unlike run_, this is not cleared at the end, so a command report that arrives after the run
    // still finds its session.
    self->sessionID_ = run.sessionID;
    // A catch handler may not contain co_await, so the failure is carried out of the try block
    // before failRun is awaited.
    std::exception_ptr failure;
    try {
        co_await self->launch(run, resumeSessionID, *state);
        co_await self->readOutput(*state);
    } catch (const ProcessError& error) {
        // Gives the stream's reader a backend error in place of the process layer's own type.
        failure = std::make_exception_ptr(BackendError::fromProcess(error));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await self->failRun(failure, *state);
    // Another run may have become current during the awaits above; only this run's own entry is
    // cleared.
    if (self->run_ == state) self->run_.reset();
}

// Refusals come first, then the plan, the process and last the prompt. A throw at any point leads
// to failRun, which releases whatever the state holds by then.
asio::awaitable<void> CodexExecBackend::launch(const RunSpec& run,
                                               const std::optional<std::string>& resumeSessionID,
                                               RunState& state) {
    // A sandbox the backend cannot provide is refused, never replaced by the host, where the
    // agent would reach everything the user can.
    if (run.container && !containerManager_)
        throw BackendError::spawnFailed(
            "containerized run needs the container manager, which is not available "
            "— the run does not fall back to the host");
    if (run.container && !run.container->controlSocketHostPath())
        throw BackendError::spawnFailed("containerized run has no control socket "
                                        "— the run does not fall back to the host");
    const bool containerised = run.container.has_value();
    const bool externalMCP =
        ExternalAgentIntegrationSettings::allows(ExternalAgentIntegration::mcp, run.model, settings_);
    // The last argument is true exactly when launchInContainer also sets up the approval server
    // and its token, so the CLI is never pointed at a server whose token variable is missing.
    Launch plan = launchPlan(run, resumeSessionID, configuration_, containerised, externalMCP,
                             containerised && approvalServerRegistry_ != nullptr);
    // Built by the same expression as inside launchPlan, so this is the text whose presence
    // plan.promptOnStdin records.
    const std::string prompt = execPrompt(run.prompt.plainText().value_or(""), run.appendSystemPrompt);

    std::shared_ptr<ProcessHandle> handle;
    if (containerised) {
        handle = co_await launchInContainer(run, plan, state);
    } else {
        std::map<std::string, std::string> env = run.extraEnv;
        if (hostGitHub_) {
            ClaudeHostCredentials access = hostGitHub_();
            state.cleanup = std::move(access.cleanup);
            // gh keeps its own login in the user's configuration folder; the token variables
            // are what this run is given.
            access.env.erase("GH_CONFIG_DIR");
            // Credentials are written over the run's variables, so on an equal name the
            // credentials' value is the one used.
            for (auto& [key, value] : access.env)
                env[key] = std::move(value);
        }
        ProcessSpec spec;
        spec.executable = plan.argv.front();
        spec.args.assign(plan.argv.begin() + 1, plan.argv.end());
        spec.cwd = run.worktree;
        spec.env = std::move(env);
        // Without a prompt there is nothing to write, so the process starts with its input already
        // closed.
        spec.stdinMode = plan.promptOnStdin ? StdinMode::pipe : StdinMode::closed;
        handle = co_await processHost_.launch(std::move(spec));
    }
    checkOnStrand();
    // Stored before the prompt is written: if that write throws, failRun can still terminate the
    // process, and an interrupt during the write can reach it.
    state.handle = handle;
    state.stderrLines = handle->stderrLines();
    state.stderrDone = std::make_shared<OneShotEvent>();
    // readStderr catches nothing itself. This completion handler runs whether it returned or
    // threw, so the wait in readOutput is always released by the reader's end.
    asio::co_spawn(asio::make_strand(executor_), readStderr(*state.stderrLines, state.tail),
                   [done = state.stderrDone](std::exception_ptr) { done->set(); });
    if (plan.promptOnStdin) co_await handle->writeLine(prompt);
    checkOnStrand();
    // The end of input marks the end of the prompt; the CLI reads standard input up to there
    // before it begins its work.
    handle->closeStdin();
}

// Brings up the container, then the server side under a fresh token, and starts the CLI last,
// because the token in its environment has to be known to the server by the time a tool is called.
asio::awaitable<std::shared_ptr<ProcessHandle>>
CodexExecBackend::launchInContainer(const RunSpec& run, Launch& plan, RunState& state) {
    const ContainerSpec& container = *run.container;
    std::string name = co_await containerManager_->ensureRunning(container);
    checkOnStrand();
    // Noted before anything else can fail, so that teardownRunState finishes the bookkeeping for
    // this container.
    state.activeContainerName = name;
    std::map<std::string, std::string> env = containerBaseEnvironment(run);

    if (approvalServerRegistry_) {
        std::shared_ptr<MCPApprovalServer> server = approvalServerRegistry_->server(container.name());
        co_await server->startUnixSocket(*container.controlSocketHostPath());
        checkOnStrand();
        const std::string token = makeUUIDString();
        // Both are stored before the handlers are registered; if registering throws part-way,
        // teardown still unregisters the token.
        state.interceptorServer = server;
        state.interceptorToken = token;

        // Command hooks need both the interceptor in the container and a coordinator to report to.
        // The embedded tools below need neither and are registered in any case.
        if (container.installGitInterceptor() && conflictCoordinator_) {
            // One object serves all runs of this backend, so its callback asks for the session
            // when called and is bound to no run.
            if (!commandReports_) {
                CodexExecBackend* raw = this;
                commandReports_ = ClaudeCommandReports::create(
                    executor_, std::weak_ptr<void>(weak_from_this()), [raw] { return reportTarget(raw); });
            }
            co_await commandReports_->registerHandlers(
                *server, token,
                ClaudeCommandReports::Kinds{.git = true, .gh = true, .command = true, .shell = true});
            checkOnStrand();
            std::map<std::string, std::string> hooks = CommandInterceptor::hookEnv(
                "127.0.0.1", ContainerSpec::controlBridgePort, token, run.sessionID,
                ContainerServiceSettings::commandTracingEnabled(settings_), "tap", TolmEnvironment::agent(),
                settings_);
            for (auto& [key, value] : hooks)
                env[key] = std::move(value);
        }

        // The agent answers its own tools' approvals in exec mode; ours ask the user as in a
        // Claude chat.
        // The tools' events join the run in progress on this backend's own strand.
        std::weak_ptr<CodexExecBackend> weakSelf = weak_from_this();
        // Holds the backend weakly, so that registered tools do not keep it alive. Events that
        // arrive between runs are dropped.
        std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver =
            [weakSelf](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
                std::shared_ptr<CodexExecBackend> self = weakSelf.lock();
                if (self && self->run_) self->emit(*self->run_, std::move(kind), std::move(nativeType));
            };
        auto registering =
            registerEmbeddedRunTools(toolRuntime_, strand_, std::move(deliver), server, token, run, name);
        co_await std::move(registering);
        checkOnStrand();
        // The name has to match the one in execBearerArgument, since that is where the CLI is told
        // to look.
        env["MORVANE_MCP_TOKEN"] = token;
    }

    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await containerManager_->exec(name, container.workdir(), std::move(env), plan.argv,
                                                  container.runAsUID(), container.runAsGID());
    } catch (const std::exception& error) {
        // Recognises a start that failed for want of the CLI in the image and reports that; other
        // errors go on with their own type, which runLoop's handlers depend on.
        if (auto missing =
                BackendError::missingFromImage(error, plan.argv.front(), container.image(), "Codex"))
            throw *missing;
        throw;
    }
    checkOnStrand();
    co_return handle;
}

// Reads the output to its end before asking for the exit status, so every decoded event is
// delivered ahead of the closing ones.
asio::awaitable<void> CodexExecBackend::readOutput(RunState& state) {
    std::shared_ptr<ProcessHandle> handle = state.handle;
    CodexExecDecoder decoder;
    LineStream& lines = handle->stdoutLines();
    for (;;) {
        std::optional<LineBatch> batch = co_await lines.nextBatch();
        checkOnStrand();
        if (!batch) break;
        for (std::size_t at = 0; at < batch->size(); ++at) {
            for (CodexExecDecoder::Decoded& decoded : decoder.decode(batch->line(at))) {
                if (auto* started = std::get_if<kind::SessionStarted>(&decoded.kind.value)) {
                    // Remembered on the backend, since backendSessionID() may be asked after this
                    // run is gone.
                    backendSessionID_ = started->payload.backendSessionID;
                    // The CLI's events never name the model; the one it was told to use is the
                    // best answer there is.
                    if (started->payload.model.empty()) started->payload.model = state.model;
                }
                emit(state, std::move(decoded.kind), std::move(decoded.nativeType));
            }
        }
    }
    const ProcessTermination ended = co_await handle->termination();
    checkOnStrand();
    std::shared_ptr<OneShotEvent> done = state.stderrDone;
    asio::steady_timer bound(strand_, execStderrDrainBound);
    // Ends with whichever comes first and cancels the other. A process started by the CLI may keep
    // standard error open after it has exited, so the wait needs its bound.
    co_await (done->waitUnlessCancelled() || bound.async_wait(asio::use_awaitable));
    checkOnStrand();
    if (state.stderrLines) state.stderrLines->cancel();

    // A RunFinished event in the CLI's own output has precedence; the exit status is then not
    // looked at.
    if (!state.sawRunFinished) {
        RunFinished::Outcome outcome = RunFinished::Outcome::completed;
        const bool killed = ended.terminationSignal == 9;
        // The order of the tests matters. A stopped process usually ends with a signal or a
        // nonzero status, so the interrupt is asked about first, and a shutdown before the rest is
        // called an error.
        if (state.interruptRequested) {
            outcome = RunFinished::Outcome::interrupted;
        } else if (ended.status == 0 && !ended.wasKilledBySignal()) {
            outcome = RunFinished::Outcome::completed;
        } else if (terminating_) {
            outcome = RunFinished::Outcome::completed;
        } else {
            // Signal 9 is given as 137, that is 128 + 9, the way a shell reports a killed command;
            // every other end keeps its own status.
            const std::int32_t status = killed ? 137 : ended.status;
            emit(state, kind::Error{AgentError{.recoverable = false,
                                               .message = BackendDiagnostics::abnormalExitMessage(
                                                   "codex exec", status, state.tail->joined(), false)}});
            outcome = RunFinished::Outcome::errored;
        }
        emit(state, kind::RunFinished{RunFinished{.outcome = outcome}});
    }
    // The token and the container are released before the stream closes, so a reader that starts
    // the next run at the end of this one does not meet its leftovers.
    co_await teardownRunState(state);
    state.handle.reset();
    state.channel->finish();
    state.runCleanup();
}

// Handles an exception from launch or readOutput. After an interrupt or during shutdown the stream
// ends normally with RunFinished; otherwise the error is logged and closes the stream itself, with
// no RunFinished event.
asio::awaitable<void> CodexExecBackend::failRun(std::exception_ptr error, RunState& state) {
    checkOnStrand();
    state.runCleanup();
    if (state.stderrLines) state.stderrLines->cancel();
    if (state.handle) {
        // A process whose output failed is not left running on its own.
        std::shared_ptr<ProcessHandle> handle = std::exchange(state.handle, nullptr);
        handle->closeStdin();
        co_await handle->terminate(shutdownGraceNanos);
        checkOnStrand();
    }
    if (state.interruptRequested || terminating_) {
        // The flag need not be set by hand here, because emit does it for this kind of event.
        if (!state.sawRunFinished)
            emit(state, kind::RunFinished{RunFinished{.outcome = state.interruptRequested
                                                                     ? RunFinished::Outcome::interrupted
                                                                     : RunFinished::Outcome::completed}});
        co_await teardownRunState(state);
        state.channel->finish();
        co_return;
    }
    try {
        // Thrown again only to read its message; the pointer is still good for the channel
        // afterwards.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        logError(LogCategory::backend, std::string("Codex exec run failed: ") + failure.what());
    } catch (...) {
        logError(LogCategory::backend, "Codex exec run failed");
    }
    co_await teardownRunState(state);
    state.channel->finish(error);
}

// Releases the token and the container but leaves the process alone, which both callers have dealt
// with in their own way. Each value is moved out of the state first, so a second call after a
// failure does nothing twice.
asio::awaitable<void> CodexExecBackend::teardownRunState(RunState& state) {
    checkOnStrand();
    if (std::optional<std::string> token = std::exchange(state.interceptorToken, std::nullopt)) {
        if (std::shared_ptr<MCPApprovalServer> server = std::exchange(state.interceptorServer, nullptr))
            co_await server->unregister(std::move(*token));
        checkOnStrand();
    }
    if (std::optional<std::string> name = std::exchange(state.activeContainerName, std::nullopt))
        if (containerManager_) containerManager_->finishBookkeeping(*name);
}

// Runs detached from launch and therefore owns its stream and shares the tail by pointer. A failed
// read simply ends it, with the lines gathered so far kept.
asio::awaitable<void> CodexExecBackend::readStderr(LineStream lines, std::shared_ptr<AgentStderrTail> tail) {
    for (;;) {
        std::optional<std::string> line = co_await lines.next();
        if (!line) break;
        // Repaired before it is kept, because the tail is quoted in the exit message and the CLI's
        // bytes need not be valid UTF-8.
        std::string text = text::repairedUTF8(*line);
        // To the application's own standard error only, never to a kept log.
        if (std::getenv("MORVANE_DEBUG_STDERR") != nullptr)
            std::fprintf(stderr, "codex-exec-stderr: %s\n", text.c_str());
        tail->append(std::move(text));
    }
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
CodexExecBackend::reportTarget(CodexExecBackend* self) {
    // Hops first, because the session id it reads belongs to the strand and a report can arrive
    // from outside it.
    co_return co_await onStrand(self->strand_, &reportTargetOnStrand, self);
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
CodexExecBackend::reportTargetOnStrand(CodexExecBackend* self) {
    self->checkOnStrand();
    // Tests the remembered session and not run_, so the answer does not depend on a run still
    // going. It is empty before the first run or without a coordinator.
    if (!self->sessionID_ || !self->conflictCoordinator_) co_return std::nullopt;
    co_return ClaudeCommandReports::Target{*self->sessionID_, self->conflictCoordinator_};
}

// ---------------------------------------------------------------------------------------------
// Operations.

asio::awaitable<std::optional<std::string>> CodexExecBackend::backendSessionID() {
    // Passing shared_from_this() keeps the backend alive until the hop has completed.
    co_return co_await onStrand(strand_, &backendSessionIDOnStrand, shared_from_this());
}

asio::awaitable<std::optional<std::string>>
CodexExecBackend::backendSessionIDOnStrand(std::shared_ptr<CodexExecBackend> self) {
    self->checkOnStrand();
    // Empty until a SessionStarted event has been decoded, then the id from the latest one.
    co_return self->backendSessionID_;
}

asio::awaitable<void> CodexExecBackend::send(AgentInput) {
    throw BackendError::unsupported(std::string(sendUnsupportedMessage));
    // Never reached, but it makes this function a coroutine: the exception is raised when the
    // caller awaits the result, not while the call is being made.
    co_return;
}

asio::awaitable<void> CodexExecBackend::respond(ApprovalID id, Decision decision, std::string decidedBy) {
    // Goes straight to the coordinator without a hop, since no state of this backend is read or
    // changed.
    co_await resolveApproval(*approvals_, std::move(id), std::move(decision), std::move(decidedBy));
}

asio::awaitable<void> CodexExecBackend::interrupt() {
    co_await onStrand(strand_, &interruptOnStrand, shared_from_this());
}

asio::awaitable<void> CodexExecBackend::interruptOnStrand(std::shared_ptr<CodexExecBackend> self) {
    self->checkOnStrand();
    std::shared_ptr<RunState> state = self->run_;
    // With no run in progress an interrupt does nothing and leaves no mark on the next run.
    if (!state) co_return;
    // Set before the signal is sent, so that the process's end, however soon it comes, is already
    // read as an interrupt.
    state->interruptRequested = true;
    if (state->handle) state->handle->interruptThenKill(interruptGraceNanos);
}

asio::awaitable<void> CodexExecBackend::resolveProcessStall(std::string stallID, bool kill) {
    co_await toolRuntime_->resolveProcessStall(std::move(stallID), kill);
}

asio::awaitable<void> CodexExecBackend::shutdown() {
    co_await onStrand(strand_, &shutdownOnStrand, shared_from_this());
}

asio::awaitable<void> CodexExecBackend::shutdownOnStrand(std::shared_ptr<CodexExecBackend> self) {
    self->checkOnStrand();
    // Comes before the first await: a run that ends while the tools are shutting down is then
    // already counted as completed and not as failed.
    self->terminating_ = true;
    co_await self->toolRuntime_->shutdown();
    self->checkOnStrand();
    std::shared_ptr<RunState> state = self->run_;
    if (!state || !state->handle) co_return;
    // The run loop may clear state->handle while this waits, so a pointer of its own keeps the
    // process handle alive. Closing the channel stays the run loop's task.
    std::shared_ptr<ProcessHandle> handle = state->handle;
    handle->closeStdin();
    co_await handle->terminate(shutdownGraceNanos);
    self->checkOnStrand();
}

} // namespace morvane
