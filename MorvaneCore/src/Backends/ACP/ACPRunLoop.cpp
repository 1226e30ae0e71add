/*
 * Runs one prompt against an agent process that speaks JSON-RPC over its standard streams, from
 * launch to the end of the reader's stream. runLoop starts the agent on the host or in a
 * container, hands over to converse for the handshake, the session and the prompt, and sends what
 * either throws to failRun. The steps share one RunState, which holds the process, the connection,
 * the approvals' closing text and the output channel. Backend members are touched on the backend's
 * strand, so the strand is checked again after waits. Two detached coroutines work beside the run,
 * one relaying notifications and one collecting standard error, and each signals its end through
 * an event that the ending waits for.
 */
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ACPBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandReports.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Process/ProcessSpec.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long the end of a run waits for the rest of the agent's standard error after it died, so
// that the explanation quotes its last words.
constexpr auto acpStderrDrainBound = std::chrono::seconds(1);

// The protocol's error for a request that needs a sign-in first.
constexpr std::int64_t acpAuthRequired = -32000;

// A signal's death reads as a shell reports it (SIGKILL: 137).
std::int32_t exitStatus(const ProcessTermination& termination) {
    if (termination.terminationSignal) return 128 + *termination.terminationSignal;
    return termination.status;
}

} // namespace

// The handshake's requests fail the run with a sentence that names the agent and the step.
asio::awaitable<JSONValue> acpHandshakeRequest(JSONRPCConnection& rpc, std::string agent, std::string method,
                                               JSONValue params, std::uint64_t timeoutNanos) {
    try {
        co_return co_await rpc.request(method, std::move(params), timeoutNanos);
    } catch (const RPCError& error) {
        switch (error.errorCase()) {
        // The sign-in code gets its own exception type, with the agent's bare message beside the
        // full sentence, because openSignedInSession catches that type to try an "authenticate"
        // and open the session again. Any other server error ends the run.
        case RPCError::Case::server:
            if (error.code() == acpAuthRequired)
                throw ACPSignInRequired(
                    BackendError::protocolViolation(agent + " refused " + method + ": " + error.message()),
                    error.message());
            throw BackendError::protocolViolation(agent + " refused " + method + ": " + error.message());
        case RPCError::Case::timedOut:
            throw BackendError::protocolViolation(agent + " did not answer " + method + " in time");
        // Every remaining case is told as an agent that went away, the same sentence a broken pipe
        // gets below.
        default:
            throw BackendError::spawnFailed(agent + " stopped before it answered " + method);
        }
    } catch (const boost::system::system_error& error) {
        // An agent that exits at once may close its input before the request is written.
        if (error.code() != boost::asio::error::broken_pipe) throw;
        throw BackendError::spawnFailed(agent + " stopped before it answered " + method);
    }
}

// launchInContainer dereferences the container and its control socket path without testing them,
// so it relies on this check having passed. If one condition is missing, the run starts on the
// host instead.
bool ACPBackend::runsInContainer(const RunSpec& run) const {
    return configuration_.agent.supportsContainerizedRuns && containerManager_ && run.container &&
           run.container->controlSocketHostPath();
}

asio::awaitable<void> ACPBackend::runLoop(std::shared_ptr<ACPBackend> self, RunSpec run,
                                          std::optional<std::string> resumeSessionID,
                                          std::shared_ptr<RunState> state) {
    // A cancelled run (its reader let go of the stream) aborts the wait it is in; the ending
    // still has to run to its end afterwards.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The members written from here on are shared with other coroutines of this backend, and the
    // strand is their only guard.
    self->checkOnStrand();
    self->run_ = state;
    self->sessionID_ = run.sessionID;

    if (run.prompt.parts.empty()) {
        // Nothing to say: the session is remembered for the next run, no agent is started.
        if (resumeSessionID) {
            self->acpSessionID_ = resumeSessionID;
            self->backendSessionID_ = resumeSessionID;
        }
        // The outcome goes out before the channel closes, so the reader sees a completed run and
        // not just a stream that stops.
        self->finishRun(*state, RunFinished::Outcome::completed);
        state->channel->finish();
        if (self->run_ == state) self->run_.reset();
        co_return;
    }

    // The exception is kept and handled after the try block, since C++ allows no co_await inside a
    // catch handler and failRun has to wait.
    std::exception_ptr failure;
    try {
        co_await self->launch(run, *state);
        co_await self->converse(run, std::move(resumeSessionID), state);
    } catch (const ProcessError& error) {
        // Process errors are translated, so the reader gets a BackendError for them; other
        // exceptions pass on unchanged.
        failure = std::make_exception_ptr(BackendError::fromProcess(error));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await self->failRun(failure, *state);
    // A later run may have taken over meanwhile; it stays the current one.
    if (self->run_ == state) self->run_.reset();
}

// Fills the state with what converse and both endings use: the process handle, the standard error
// stream and its tail, and a started connection. The connection is started last, once the handler
// for the agent's own requests exists.
asio::awaitable<void> ACPBackend::launch(const RunSpec& run, RunState& state) {
    checkOnStrand();
    std::shared_ptr<ProcessHandle> handle;
    if (runsInContainer(run)) {
        // No host credentials are fetched on this path, so there is nothing to undo at the end of
        // the run.
        state.cleanup = [] {};
        handle = co_await launchInContainer(run, state);
    } else {
        ClaudeHostCredentials credentials = hostGitHub_ ? hostGitHub_() : ClaudeHostCredentials{};
        // Moved into the state before the launch, so a launch that throws still has its
        // credentials cleaned up by failRun.
        state.cleanup = std::move(credentials.cleanup);
        // The agent's gh keeps the user's own configuration folder; only the token is the run's.
        credentials.env.erase("GH_CONFIG_DIR");
        // The credentials are laid over the run's own variables and win on a shared name: with X=1
        // in extraEnv and X=2 in the credentials, the agent sees X=2.
        std::map<std::string, std::string> env = run.extraEnv;
        for (auto& [key, value] : credentials.env)
            env[key] = value;
        ProcessSpec spec;
        spec.executable = configuration_.executable;
        spec.args = configuration_.agent.launchArgs;
        spec.cwd = run.worktree;
        // A copy is kept before env is moved into the spec. openSignedInSession looks up API-key
        // variables in it and, as the flag below is true, falls back to the engine's own
        // environment.
        state.agentEnv = env;
        state.agentInheritsEngineEnvironment = true;
        spec.env = std::move(env);
        spec.stdinMode = StdinMode::pipe;
        handle = co_await processHost_.launch(std::move(spec));
    }
    checkOnStrand();
    state.handle = handle;

    state.stderrLines = handle->stderrLines();
    // Created before the reader is spawned, as the reader sets it when it ends and
    // finishWithoutAnswer waits on it. The reader gets its own strand and no pointer to the
    // backend, so it neither holds up the run nor depends on the backend's lifetime.
    state.stderrDone = std::make_shared<OneShotEvent>();
    asio::co_spawn(asio::make_strand(executor_),
                   readStderr(*state.stderrLines, state.tail, configuration_.executable, state.stderrDone),
                   asio::detached);

    auto rpc = std::make_shared<JSONRPCConnection>(executor_, handle, true);
    state.rpc = rpc;
    // The state owns the connection and the connection is given the handler, so a handler with a
    // strong pointer to the state would close a cycle and keep both alive.
    std::weak_ptr<ACPBackend> weak = weak_from_this();
    std::weak_ptr<RunState> weakState = state.weak_from_this();
    // A named handler: gcc 12 destroys a lambda converted inside a co_await expression twice.
    JSONRPCConnection::RequestHandler handler = [weak, weakState](JSONRPCConnection::InboundRequest request) {
        return handleInboundRequest(weak, weakState, std::move(request));
    };
    co_await rpc->start(std::move(handler));
    checkOnStrand();
}

// Prepares the container, the tool server and the agent's environment in that order, then executes
// the agent inside. Handlers and tools are registered before the agent starts, so its first
// command already finds them.
asio::awaitable<std::shared_ptr<ProcessHandle>> ACPBackend::launchInContainer(const RunSpec& run,
                                                                              RunState& state) {
    checkOnStrand();
    const ContainerSpec& spec = *run.container;
    std::string name = co_await containerManager_->ensureRunning(spec);
    checkOnStrand();
    state.activeContainerName = name;

    // Later sources win on a shared name: the container's variables first, then the run's, then
    // the interceptor's hooks. A hook variable therefore can't be overridden by the run's
    // extraEnv.
    std::map<std::string, std::string> env = spec.env();
    for (const auto& [key, value] : run.extraEnv)
        env[key] = value;

    // Without a registry the agent still runs, but with no tool server, no command hooks and no
    // interceptor token in the state.
    if (approvalServerRegistry_) {
        std::shared_ptr<MCPApprovalServer> server = approvalServerRegistry_->server(spec.name());
        const std::string socketPath = *spec.controlSocketHostPath();
        co_await server->startUnixSocket(socketPath);
        checkOnStrand();
        // The server is looked up by container name, while the token is made anew for each run;
        // handlers, tools and hooks are all tied to this run through it.
        const std::string token = makeUUIDString();
        state.interceptorServer = server;
        state.interceptorToken = token;

        // Built on first use and kept for later runs, which only register their new token. The
        // backend owns this object, so the callback captures a plain pointer; a shared one would
        // keep the backend alive through its own member.
        if (!commandReports_) {
            ACPBackend* raw = this;
            commandReports_ = ClaudeCommandReports::create(executor_, std::weak_ptr<void>(weak_from_this()),
                                                           [raw] { return reportTarget(raw); });
        }
        const ClaudeCommandReports::Kinds allReports{.git = true, .gh = true, .command = true, .shell = true};
        co_await commandReports_->registerHandlers(*server, token, allReports);
        checkOnStrand();

        // The agent answers its own tools' approvals in its own protocol; ours ask the user as
        // in a Claude chat.
        // The tools' events join the run in progress on this backend's own strand.
        std::weak_ptr<ACPBackend> weakSelf = weak_from_this();
        // The run is looked up when an event arrives, not when the tools are registered. An event
        // that comes when no run is current, or after the backend is gone, is dropped.
        std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver =
            [weakSelf](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
                std::shared_ptr<ACPBackend> self = weakSelf.lock();
                if (self && self->run_) self->emit(*self->run_, std::move(kind), std::move(nativeType));
            };
        auto registering =
            registerEmbeddedRunTools(toolRuntime_, strand_, std::move(deliver), server, token, run, name);
        state.registeredTools = co_await std::move(registering);
        checkOnStrand();

        std::map<std::string, std::string> hooks =
            CommandInterceptor::hookEnv("127.0.0.1", containerToolServerPort, token, run.sessionID,
                                        ContainerServiceSettings::commandTracingEnabled(settings_), "tap",
                                        TolmEnvironment::agent(), settings_);
        for (auto& [key, value] : hooks)
            env[key] = std::move(value);
    }

    // Here the executable is the first element of the argument list, unlike the host launch, where
    // it has a field of its own.
    std::vector<std::string> argv{configuration_.executable};
    argv.insert(argv.end(), configuration_.agent.launchArgs.begin(), configuration_.agent.launchArgs.end());
    state.agentEnv = env;
    // Tells the sign-in lookup to consult only the variables set here. A key that exists just in
    // the engine's environment must not count as available to an agent in the container.
    state.agentInheritsEngineEnvironment = false;
    std::shared_ptr<ProcessHandle> handle = co_await containerManager_->exec(
        name, spec.workdir(), std::move(env), std::move(argv), spec.runAsUID(), spec.runAsGID());
    checkOnStrand();
    co_return handle;
}

// Holds the whole conversation and its regular ending. Once the prompt has ended, the order
// matters: relay the remaining notifications, close approvals, report the outcome, tear the
// process down, then close the channel. An exception that leaves this method is ended by failRun
// instead.
asio::awaitable<void> ACPBackend::converse(const RunSpec& run, std::optional<std::string> resumeSessionID,
                                           std::shared_ptr<RunState> state) {
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    const std::string& agent = configuration_.agent.displayName;

    JSONValue initializeRequest = initializeParams(configuration_);
    JSONValue initialized =
        co_await acpHandshakeRequest(*rpc, agent, std::string("initialize"), std::move(initializeRequest),
                                     configuration_.handshakeTimeoutNanos);
    checkOnStrand();
    // Needs the answer to "initialize", which says whether sessions can be loaded and which
    // sign-in methods the agent offers.
    std::string sessionID =
        co_await openSignedInSession(*rpc, run, std::move(resumeSessionID), initialized, *state);
    checkOnStrand();
    acpSessionID_ = sessionID;
    backendSessionID_ = sessionID;
    // Emitted before the relay is spawned, so that it precedes the events decoded from the agent's
    // notifications.
    emit(*state,
         kind::SessionStarted{SessionStarted{.backendSessionID = sessionID,
                                             .model = run.model.value_or(std::string()),
                                             .cwd = run.worktree,
                                             .toolNames = {},
                                             .nativeTranscriptPath = std::nullopt}},
         "session/new");

    state->notificationsDone = std::make_shared<OneShotEvent>();
    asio::co_spawn(strand_, relayNotifications(weak_from_this(), state), asio::detached);

    std::optional<JSONValue> result;
    std::exception_ptr promptError;
    try {
        JSONValue params = JSONValue::object(
            {{"sessionId", sessionID}, {"prompt", promptContent(run.prompt, run.appendSystemPrompt)}});
        // No time limit is passed, unlike in the handshake, because a turn may take as long as the
        // agent works or an approval stays open.
        result = co_await rpc->request("session/prompt", std::move(params));
    } catch (const std::exception&) {
        // Kept rather than thrown on, so that a failed prompt goes through the same draining of
        // notifications and approvals as an answered one.
        promptError = std::current_exception();
    }
    checkOnStrand();

    // Ending the stream lets the relay run out, and the wait below lets it emit what is left.
    // Without both steps the turn's end could overtake the agent's last updates.
    co_await rpc->endNotifications();
    co_await state->notificationsDone->waitUnlessCancelled();
    checkOnStrand();

    // Set before the first wait: other work can run on the strand while cancelOutstanding is
    // suspended, and it must already find approvals closed.
    state->approvalsClosed = "Run ended";
    co_await approvals_->cancelOutstanding("Run ended");
    checkOnStrand();
    co_await drainOutstandingApprovals(*state);
    checkOnStrand();

    // An answer takes precedence over an interruption: outcome then weighs the stop reason
    // together with the interrupt flag. A missing stop reason, or one that isn't a string, stays
    // empty. Without an answer, an interruption comes before a termination, and only what is left
    // counts as an error.
    if (result) {
        std::optional<std::string> stopReason;
        if (const JSONValue* reason = (*result)["stopReason"]; reason && reason->stringValue())
            stopReason = *reason->stringValue();
        emit(*state, kind::TurnCompleted{TurnCompleted{.stopReason = stopReason, .usage = std::nullopt}},
             "session/prompt");
        finishRun(*state, outcome(stopReason, state->interruptRequested));
    } else if (state->interruptRequested) {
        finishRun(*state, RunFinished::Outcome::interrupted);
    } else if (terminating_) {
        finishRun(*state, RunFinished::Outcome::completed);
    } else {
        co_await finishWithoutAnswer(*state, promptError);
    }

    // Cancelled only now, because finishWithoutAnswer above still waits for the reader to collect
    // the agent's last lines.
    if (state->stderrLines) state->stderrLines->cancel();
    co_await teardownTurn(*state);
    checkOnStrand();
    // Comes after the teardown, so when the reader's stream ends, the turn has already been torn
    // down.
    state->channel->finish();
    state->runCleanup();
}

// Works out why the prompt got no answer. If the agent refused it and kept running, the refusal is
// quoted; in the other cases the message is built from the exit status and the end of standard
// error.
asio::awaitable<void> ACPBackend::finishWithoutAnswer(RunState& state, std::exception_ptr promptError) {
    checkOnStrand();
    std::shared_ptr<ProcessHandle> handle = state.handle;
    std::optional<std::string> refusal;
    try {
        if (promptError) std::rethrow_exception(promptError);
    } catch (const RPCError& error) {
        if (error.errorCase() == RPCError::Case::server) refusal = error.message();
    } catch (...) {
        // Only a refusal is quoted; any other end of the prompt is told by the agent's exit below.
    }
    std::string message;
    // An agent that refused the prompt may well go on running: it gets a moment to exit on its
    // own, then it is ended, and the run says what it answered instead of a status it was given.
    bool exited = true;
    // With no handle, exited stays true, so the terminate call below is never reached with a null
    // pointer.
    if (handle) {
        exited = co_await handle->waitForExit(configuration_.refusedPromptExitNanos);
        checkOnStrand();
    }
    if (!exited) {
        co_await handle->terminate(configuration_.teardownGraceNanos);
        checkOnStrand();
    }
    // Both conditions count. An agent that refuses and then exits by itself with status 1 is
    // reported by that status and its standard error, whereas one that had to be ended would only
    // show the status our own termination gave it.
    if (refusal && !exited) {
        message = configuration_.executable + " refused the prompt: " + *refusal;
    } else {
        ProcessTermination termination = ProcessTermination::unknown();
        if (handle) {
            termination = co_await handle->termination();
            checkOnStrand();
        }
        if (std::shared_ptr<OneShotEvent> done = state.stderrDone) {
            asio::steady_timer bound(strand_, acpStderrDrainBound);
            // Whichever finishes first cancels the other. The bound is needed because a child
            // process that inherited standard error can hold it open after the agent is dead, and
            // the reader would then see no end.
            co_await (done->waitUnlessCancelled() || bound.async_wait(asio::use_awaitable));
            checkOnStrand();
        }
        // An agent ended by signal 15 is reported here with 128 + 15 = 143.
        message = exitMessage(configuration_.executable, exitStatus(termination), state.tail->joined());
    }
    // The error event goes first, since RunFinished is meant to close the run's events.
    emit(state, kind::Error{
                    AgentError{.recoverable = false, .message = std::move(message), .native = std::nullopt}});
    finishRun(state, RunFinished::Outcome::errored);
}

void ACPBackend::finishRun(RunState& state, RunFinished::Outcome outcome) {
    checkOnStrand();
    // More than one ending can reach this point, for example when converse reports an outcome and
    // then throws during teardown. The first outcome stands and later ones are ignored.
    if (state.sawRunFinished) return;
    state.sawRunFinished = true;
    emit(state, kind::RunFinished{RunFinished{.outcome = outcome}});
}

// Ends a run whose launch or conversation threw. If the run was interrupted or the backend is
// terminating, the exception is taken as a consequence of that: it is neither logged nor passed to
// the reader, and the channel closes normally after an outcome.
asio::awaitable<void> ACPBackend::failRun(std::exception_ptr error, RunState& state) {
    checkOnStrand();
    state.runCleanup();
    if (state.stderrLines) state.stderrLines->cancel();
    if (state.interruptRequested || terminating_) {
        state.approvalsClosed = "Run interrupted";
        co_await approvals_->cancelOutstanding("Run interrupted");
        checkOnStrand();
        co_await drainOutstandingApprovals(state);
        // If both flags are set, the interruption is what gets reported.
        finishRun(state, state.interruptRequested ? RunFinished::Outcome::interrupted
                                                  : RunFinished::Outcome::completed);
        co_await teardownTurn(state);
        checkOnStrand();
        state.channel->finish();
        co_return;
    }
    // Rethrowing is the way to get at the text behind an exception_ptr; the second handler covers
    // thrown values that don't derive from std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        logError(LogCategory::backend, configuration_.agent.displayName + " run failed: " + failure.what());
    } catch (...) {
        logError(LogCategory::backend, configuration_.agent.displayName + " run failed");
    }
    state.approvalsClosed = "Run failed";
    co_await approvals_->cancelOutstanding("Run failed");
    checkOnStrand();
    co_await drainOutstandingApprovals(state);
    co_await teardownTurn(state);
    checkOnStrand();
    // This path emits no RunFinished of its own; the reader learns of the failure from the error
    // that closes the channel.
    state.channel->finish(error);
}

// The callback may be asked from another executor, so the members are read only after hopping to
// the backend's strand.
asio::awaitable<std::optional<ClaudeCommandReports::Target>> ACPBackend::reportTarget(ACPBackend* self) {
    co_return co_await onStrand(self->strand_, &reportTargetOnStrand, self);
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
ACPBackend::reportTargetOnStrand(ACPBackend* self) {
    self->checkOnStrand();
    // Read at the time of asking, so a report goes to the session of the latest run. This is the
    // run's own session ID, not the one the agent assigned.
    if (!self->sessionID_ || !self->conflictCoordinator_) co_return std::nullopt;
    co_return ClaudeCommandReports::Target{*self->sessionID_, self->conflictCoordinator_};
}

// Turns the agent's notifications into events until the stream ends. It runs on the backend's
// strand, as emitting requires.
asio::awaitable<void> ACPBackend::relayNotifications(std::weak_ptr<ACPBackend> weak,
                                                     std::shared_ptr<RunState> state) {
    // Held for the relay's length, which the run's own end bounds: the run waits for it.
    std::shared_ptr<ACPBackend> self = weak.lock();
    std::shared_ptr<JSONRPCConnection> rpc = state->rpc;
    if (self && rpc) {
        EventStream<JSONRPCConnection::Notification>& notifications = rpc->notifications();
        for (;;) {
            std::optional<JSONRPCConnection::Notification> notification;
            try {
                // When this throws, notification stays empty and the check below leaves the loop,
                // just as at a regular end of the stream.
                notification = co_await notifications.next();
            } catch (const std::exception&) {
                // A cancelled relay: what follows is the end of its stream.
            }
            if (!notification) break;
            self->checkOnStrand();
            // One notification can yield several events, which are emitted in the order decoded.
            // The decoder belongs to the run's state, so nothing it holds carries over to another
            // run.
            std::vector<GrokACPDecoder::Decoded> decoded =
                state->decoder.decode(notification->method, notification->params);
            for (GrokACPDecoder::Decoded& item : decoded)
                self->emit(*state, std::move(item.kind), std::move(item.nativeType));
        }
    }
    // Also reached when the backend was already gone or there was no connection, because converse
    // would otherwise keep waiting.
    state->notificationsDone->set();
}

// The parameters are taken by value because the coroutine is detached: its frame must own them
// after the launching method has returned.
asio::awaitable<void> ACPBackend::readStderr(LineStream lines, std::shared_ptr<AgentStderrTail> tail,
                                             std::string executable, std::shared_ptr<OneShotEvent> done) {
    try {
        for (;;) {
            std::optional<std::string> line = co_await lines.next();
            if (!line) break;
            // An agent may write any bytes, and this text can end up in the error message shown
            // for the run, so invalid UTF-8 is repaired first.
            std::string text = text::repairedUTF8(*line);
            // Read for every line, so that the echo can be turned on while a run goes; it goes to
            // the application's own standard error only, never to a kept log.
            if (std::getenv("MORVANE_DEBUG_STDERR") != nullptr)
                std::fprintf(stderr, "%s-stderr: %s\n", executable.c_str(), text.c_str());
            tail->append(std::move(text));
        }
    } catch (...) {
        // A failed or cancelled read ends the tail where it is.
    }
    // Set after a failure too, so finishWithoutAnswer doesn't sit out its full bound for a reader
    // that has stopped.
    done->set();
}

} // namespace morvane
