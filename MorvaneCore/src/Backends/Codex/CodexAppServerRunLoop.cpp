/*
 * Drives one Codex app-server run from process launch to the closed event stream. runLoop has
 * launch start the agent on the host or in a container, then converse holds the JSON-RPC
 * conversation: handshake, thread, at most one turn, and the notifications that become events. All
 * of them share one RunState that belongs to the backend's strand, hence the strand checks after
 * awaits. A normal end goes through endRun and a thrown one through failRun; both finish the
 * channel only after teardownTurn has let go of connection, process, token and container.
 */
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "CodexAppServerBackendInternal.h"
#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeToolRegistration.h"
#include "MorvaneCore/Backends/Codex/CodexAppServerDecoder.h"
#include "MorvaneCore/Backends/Codex/CodexDecisionMapping.h"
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

// How long the end of a run waits for the rest of the agent's standard error after its output
// ended, so that the explanation of a death mid-turn quotes its last words.
constexpr auto stderrDrainBound = std::chrono::seconds(1);

// Null covers both an absent member and one that is not a string, so callers need a single test to
// fall back to another source.
const std::string* replyStringMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member ? member->stringValue() : nullptr;
}

// The "thread" member of a thread/start or thread/resume result, else the result itself.
const JSONValue& threadOf(const JSONValue& result) {
    // The reference returned can be the argument itself, so the reply has to sit in a named
    // variable for as long as the thread is read.
    const JSONValue* thread = result["thread"];
    return thread ? *thread : result;
}

} // namespace

// Parameters are taken by value because the coroutine outlives the call that made it: `self` keeps
// the backend alive and `state` keeps the run alive up to the last line.
asio::awaitable<void> CodexAppServerBackend::runLoop(std::shared_ptr<CodexAppServerBackend> self, RunSpec run,
                                                     std::optional<std::string> resumeThreadID,
                                                     std::shared_ptr<RunState> state) {
    // A cancelled run (its reader let go of the stream) aborts the wait it is in; the ending
    // procedure still has to run to its end afterwards.
    co_await asio::this_coro::throw_if_cancelled(false);
    self->checkOnStrand();
    // From here on the embedded tools' events and the command reports find this run through run_.
    self->run_ = state;
    // C++ allows no co_await inside a catch handler, so the handlers only store the exception and
    // failRun is awaited after the try block.
    std::exception_ptr failure;
    try {
        co_await self->launch(run, *state);
        co_await self->converse(run, std::move(resumeThreadID), *state);
    } catch (const ProcessError& error) {
        // Process errors reach the stream's reader as backend errors; other exceptions go on
        // unchanged.
        failure = std::make_exception_ptr(BackendError::fromProcess(error));
    } catch (...) {
        failure = std::current_exception();
    }
    // An exception out of endRun lands here too, perhaps after RunFinished was sent. The
    // sawRunFinished flag then prevents a second one, and teardownTurn finds the resources it
    // already released gone from the state.
    if (failure) co_await self->failRun(failure, *state);
    // A later run may have taken over meanwhile; it stays the current one.
    if (self->run_ == state) self->run_.reset();
}

// Both refusals come before anything is started, so a refused run leaves no process, token or
// container hold behind. Everything acquired later is put into the state at once, where the ending
// procedures look for it.
asio::awaitable<void> CodexAppServerBackend::launch(const RunSpec& run, RunState& state) {
    // A sandbox the backend cannot provide is refused, never replaced by the host.
    if (run.container && !containerManager_)
        throw BackendError::spawnFailed(
            "containerized run needs the container manager, which is not available "
            "— the run does not fall back to the host");
    // launchInContainer dereferences this path without a test of its own, so the check has to stay
    // ahead of it.
    if (run.container && !run.container->controlSocketHostPath())
        throw BackendError::spawnFailed("containerized run has no control socket "
                                        "— the run does not fall back to the host");

    std::shared_ptr<ProcessHandle> handle;
    if (run.container) {
        // converse passes this on when it builds the parameters of a new thread.
        state.containerised = true;
        handle = co_await launchInContainer(run, state);
    } else {
        // The run's own variables go in first and the credentials over them: if both define K, the
        // agent sees the credentials' value.
        std::map<std::string, std::string> env = run.extraEnv;
        state.cleanup = [] {};
        if (hostGitHub_) {
            ClaudeHostCredentials access = hostGitHub_();
            // Kept in the state before the process starts, so that a launch that throws still
            // cleans up through failRun.
            if (access.cleanup) state.cleanup = std::move(access.cleanup);
            // gh keeps its own login in the user's configuration folder; the token variables
            // are what this run is given.
            access.env.erase("GH_CONFIG_DIR");
            for (auto& [key, value] : access.env)
                env[key] = std::move(value);
        }
        ProcessSpec spec;
        spec.executable = configuration_.executable;
        spec.args = hostArguments(allowsExternalMCP(settings_, run.model));
        spec.cwd = run.worktree;
        spec.env = std::move(env);
        // The JSON-RPC connection needs standard input for the whole run; teardownTurn is what
        // closes it.
        spec.stdinMode = StdinMode::pipe;
        handle = co_await processHost_.launch(std::move(spec));
    }
    checkOnStrand();
    // Once stored, the process is terminated by teardownTurn whatever throws next, be it the start
    // of the connection or the handshake.
    state.handle = handle;

    state.stderrLines = handle->stderrLines();
    state.stderrDone = std::make_shared<OneShotEvent>();
    // The reader gets a strand of its own, so it goes on reading while the run waits for a reply.
    // It shares only the tail and the done event with the run; the stream kept in the state is
    // what the ending cancels.
    asio::co_spawn(asio::make_strand(executor_), readStderr(*state.stderrLines, state.tail, state.stderrDone),
                   asio::detached);

    // Codex app-server messages carry no "jsonrpc" member.
    auto rpc = std::make_shared<JSONRPCConnection>(executor_, handle, false, configuration_.deadlineClock);
    // Stored before start is awaited, so that a start that fails still gets its connection closed.
    state.rpc = rpc;
    // The state owns the connection and the connection is given this handler. Strong pointers here
    // would close a circle that keeps the run alive after its end.
    std::weak_ptr<CodexAppServerBackend> weak = weak_from_this();
    std::weak_ptr<RunState> weakState = state.weak_from_this();
    JSONRPCConnection::RequestHandler handler = [weak, weakState](JSONRPCConnection::InboundRequest request) {
        return handleInboundRequest(weak, weakState, std::move(request));
    };
    co_await rpc->start(std::move(handler));
    checkOnStrand();
}

// The order is container, approval server, token, handlers, and the agent last: its environment
// carries the token, so whatever answers to that token has to be registered before the agent can
// use it.
asio::awaitable<std::shared_ptr<ProcessHandle>> CodexAppServerBackend::launchInContainer(const RunSpec& run,
                                                                                         RunState& state) {
    const ContainerSpec& container = *run.container;
    std::string name = co_await containerManager_->ensureRunning(container);
    checkOnStrand();
    // Recorded directly after the container is up, so that a failure in any later step still
    // reaches finishBookkeeping through teardownTurn.
    state.activeContainerName = name;
    std::map<std::string, std::string> env = container.env();
    // Later writes win: the container's variables come first, the run's replace them, and the hook
    // variables and token below replace both.
    for (const auto& [key, value] : run.extraEnv)
        env[key] = value;

    if (approvalServerRegistry_) {
        std::shared_ptr<MCPApprovalServer> server = approvalServerRegistry_->server(container.name());
        co_await server->startUnixSocket(*container.controlSocketHostPath());
        checkOnStrand();
        // Each run gets a token of its own, so unregistering it at the end removes this run's
        // handlers and no other run's.
        const std::string token = makeUUIDString();
        state.interceptorServer = server;
        state.interceptorToken = token;
        // Made for the first run that needs it and kept for later ones. The callback therefore
        // names no run; it looks up the current one when called.
        if (!commandReports_) {
            CodexAppServerBackend* raw = this;
            commandReports_ = ClaudeCommandReports::create(executor_, std::weak_ptr<void>(weak_from_this()),
                                                           [raw] { return reportTarget(raw); });
        }
        co_await commandReports_->registerHandlers(
            *server, token,
            ClaudeCommandReports::Kinds{.git = true, .gh = true, .command = true, .shell = true});
        checkOnStrand();
        // The agent's own tools ask over JSON-RPC; ours ask the user as in a Claude chat.
        // The tools' events join the run in progress on this backend's own strand.
        std::weak_ptr<CodexAppServerBackend> weakSelf = weak_from_this();
        // The run is looked up when an event arrives, not when the tools are registered. An event
        // that comes after the backend is gone, or while no run is current, is dropped.
        std::function<void(AgentEvent::Kind, std::optional<std::string>)> deliver =
            [weakSelf](AgentEvent::Kind kind, std::optional<std::string> nativeType) {
                std::shared_ptr<CodexAppServerBackend> self = weakSelf.lock();
                if (self && self->run_) self->emit(*self->run_, std::move(kind), std::move(nativeType));
            };
        auto registering =
            registerEmbeddedRunTools(toolRuntime_, strand_, std::move(deliver), server, token, run, name);
        co_await std::move(registering);
        checkOnStrand();
        // The hooks get the same token the handlers were registered under; with another one their
        // reports would match no handler of this run.
        std::map<std::string, std::string> hooks =
            CommandInterceptor::hookEnv("127.0.0.1", ContainerSpec::controlBridgePort, token, run.sessionID,
                                        ContainerServiceSettings::commandTracingEnabled(settings_), "tap",
                                        TolmEnvironment::agent(), settings_);
        for (auto& [key, value] : hooks)
            env[key] = std::move(value);
        env["MORVANE_MCP_TOKEN"] = token;
    }

    // The second argument repeats the test that guarded the block above, so the arguments are
    // built in step with whether a token was put into the environment.
    std::vector<std::string> argv =
        containerArguments(allowsExternalMCP(settings_, run.model), approvalServerRegistry_ != nullptr);
    argv.insert(argv.begin(), configuration_.executable);
    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await containerManager_->exec(name, container.workdir(), std::move(env), std::move(argv),
                                                  container.runAsUID(), container.runAsGID());
    } catch (const std::exception& error) {
        // A start that failed because the image lacks the executable becomes an error that says
        // so.
        if (auto missing =
                BackendError::missingFromImage(error, configuration_.executable, container.image(), "Codex"))
            throw *missing;
        // The bare throw keeps the exception's own type, so a ProcessError is still recognised by
        // its handler in runLoop.
        throw;
    }
    checkOnStrand();
    co_return handle;
}

// Reports may come in off the strand, while run_ may be read only on it, hence the hop.
asio::awaitable<std::optional<ClaudeCommandReports::Target>>
CodexAppServerBackend::reportTarget(CodexAppServerBackend* self) {
    co_return co_await onStrand(self->strand_, &reportTargetOnStrand, self);
}

asio::awaitable<std::optional<ClaudeCommandReports::Target>>
CodexAppServerBackend::reportTargetOnStrand(CodexAppServerBackend* self) {
    self->checkOnStrand();
    std::shared_ptr<RunState> state = self->run_;
    // Without a current run or a conflict coordinator there is nothing to report to, which the
    // empty optional expresses.
    if (!state || !self->conflictCoordinator_) co_return std::nullopt;
    co_return ClaudeCommandReports::Target{state->sessionID, self->conflictCoordinator_};
}

// Each request is answered before the next is sent, since the later ones need the thread id from
// the earlier reply. A request that throws leaves for runLoop and failRun; once the loop below has
// begun, a lost connection is turned into an outcome instead.
asio::awaitable<void> CodexAppServerBackend::converse(const RunSpec& run,
                                                      std::optional<std::string> resumeThreadID,
                                                      RunState& state) {
    // teardownTurn empties state.rpc, so this copy keeps the connection, and the notification
    // stream referred to below, alive until the coroutine is done.
    std::shared_ptr<JSONRPCConnection> rpc = state.rpc;

    // 1 and 2. The handshake.
    JSONValue initializeParams =
        JSONValue::object({{"clientInfo", JSONValue::object({{"name", configuration_.clientName},
                                                             {"title", nullptr},
                                                             {"version", configuration_.clientVersion}})},
                           {"capabilities", nullptr}});
    JSONValue initialized =
        co_await rpc->request("initialize", std::move(initializeParams), requestTimeoutNanos);
    (void)initialized;
    co_await rpc->notify("initialized");
    checkOnStrand();

    // 3 and 4. The thread.
    JSONValue threadResult;
    if (resumeThreadID) {
        JSONValue params = threadResumeParams(*resumeThreadID, run);
        threadResult = co_await rpc->request("thread/resume", std::move(params), requestTimeoutNanos);
    } else {
        JSONValue params = threadStartParams(run, configuration_, state.containerised);
        threadResult = co_await rpc->request("thread/start", std::move(params), requestTimeoutNanos);
    }
    checkOnStrand();
    // Refers into threadResult, which is why that is declared outside the two branches.
    const JSONValue& thread = threadOf(threadResult);
    std::string threadID;
    // The id in the reply wins, and the id asked for stands in when a resumed thread's reply has
    // none.
    if (const std::string* id = replyStringMember(thread, "id"))
        threadID = *id;
    else if (resumeThreadID)
        threadID = *resumeThreadID;
    std::string model;
    if (const std::string* reported = replyStringMember(threadResult, "model"))
        model = *reported;
    else if (run.model)
        model = *run.model;
    std::string cwd = run.worktree;
    // Three sources in falling order: the result, the thread inside it, the run's worktree. With a
    // worktree of /work/a, no "cwd" in the result and /work/b in the thread, the session reports
    // /work/b.
    if (const std::string* reported = replyStringMember(threadResult, "cwd"))
        cwd = *reported;
    else if (const std::string* threadCwd = replyStringMember(thread, "cwd"))
        cwd = *threadCwd;
    std::optional<std::string> transcriptPath;
    if (const std::string* path = replyStringMember(thread, "path")) transcriptPath = *path;
    currentThreadID_ = threadID;
    backendSessionID_ = threadID;

    // 5. The session, under the same native type after a resume as after a start.
    emit(state,
         kind::SessionStarted{SessionStarted{.backendSessionID = threadID,
                                             .model = std::move(model),
                                             .cwd = std::move(cwd),
                                             .toolNames = {},
                                             .nativeTranscriptPath = std::move(transcriptPath)}},
         "thread/start");

    // 6 and 7. Nothing to say: the thread is open and the run is over.
    CodexAppServerDecoder decoder;
    // A prompt without parts still yields SessionStarted followed by RunFinished, just with no
    // turn between them.
    if (run.prompt.parts.empty()) {
        co_await endRun(RunFinished::Outcome::completed, state);
        co_return;
    }

    // 8. The turn.
    JSONValue turnParams = turnStartParams(threadID, run);
    JSONValue turnResult = co_await rpc->request("turn/start", std::move(turnParams), requestTimeoutNanos);
    checkOnStrand();
    const JSONValue* turnMember = turnResult["turn"];
    const JSONValue& turn = turnMember ? *turnMember : turnResult;
    if (const std::string* id = replyStringMember(turn, "id")) state.currentTurnID = *id;

    // 9. Its notifications, those that came during the requests first.
    std::optional<RunFinished::Outcome> outcome;
    EventStream<JSONRPCConnection::Notification>& notifications = rpc->notifications();
    for (;;) {
        std::optional<JSONRPCConnection::Notification> notification;
        try {
            notification = co_await notifications.next();
        } catch (const std::exception&) {
            // A cancelled run: its reader has gone, what follows is the end of its stream.
        }
        checkOnStrand();
        // An exception leaves `notification` empty as well, so a failed read and an ended stream
        // take the same way out.
        if (!notification) break;
        // Paths are kept under the item's id; a later notification for the same item replaces
        // them, and teardownTurn empties the map.
        if (std::optional<CodexAppServerDecoder::FileChangeItemPaths> paths =
                CodexAppServerDecoder::fileChangeItemPaths(notification->method, notification->params))
            state.fileChangePathsByItem[paths->id] = std::move(paths->paths);
        std::vector<CodexAppServerDecoder::Decoded> decoded =
            decoder.decode(notification->method, notification->params, configuration_.now());
        for (auto& value : decoded)
            emit(state, std::move(value.kind), std::move(value.nativeType));
        // The count goes up before the wake-up, so a woken waiter already sees this notification
        // counted. A fresh event is put in place before the old one is set; otherwise the next
        // waiter would find an event that has already fired.
        ++state.notificationsHandled;
        std::exchange(state.notificationHandled, std::make_shared<OneShotEvent>())->set();
        // This method says only that the turn is over, not how; the status inside it decides.
        if (notification->method == "turn/completed") {
            const JSONValue* ended = notification->params["turn"];
            const JSONValue& endedTurn = ended ? *ended : notification->params;
            std::optional<std::string> status;
            if (const std::string* text = replyStringMember(endedTurn, "status")) status = *text;
            outcome = CodexAppServerRequests::outcome(status, state.interruptRequested);
            break;
        }
        if (notification->method == "turn/failed") {
            outcome = RunFinished::Outcome::errored;
            break;
        }
    }

    // 10. The output ended before the turn did.
    if (!outcome) {
        // An end that was asked for, by an interrupt or by the backend's shutdown, is not reported
        // as an error. Only an unexpected one gets the Error event.
        if (state.interruptRequested) {
            outcome = RunFinished::Outcome::interrupted;
        } else if (terminating_) {
            outcome = RunFinished::Outcome::completed;
        } else {
            // The first of the two to finish cancels the other. Without the bound, a child process
            // that inherited standard error and keeps it open could hold the run here for good.
            std::shared_ptr<OneShotEvent> done = state.stderrDone;
            asio::steady_timer bound(strand_, stderrDrainBound);
            co_await (done->waitUnlessCancelled() || bound.async_wait(asio::use_awaitable));
            checkOnStrand();
            emit(state, kind::Error{AgentError{.recoverable = false,
                                               .message = "codex app-server exited mid-turn: " +
                                                          state.tail->joined()}});
            outcome = RunFinished::Outcome::errored;
        }
    }
    co_await endRun(*outcome, state);
}

// The order is fixed: the final event, open approvals, the process, then the end of the stream.
// The reader therefore sees the stream close only after the process has been dealt with, and the
// credentials are cleaned up after that.
asio::awaitable<void> CodexAppServerBackend::endRun(RunFinished::Outcome outcome, RunState& state) {
    checkOnStrand();
    if (!state.sawRunFinished) {
        state.sawRunFinished = true;
        emit(state, kind::RunFinished{RunFinished{.outcome = outcome}});
    }
    if (state.stderrLines) state.stderrLines->cancel();
    // Questions still open are withdrawn, because no agent remains to act on an answer.
    co_await approvals_->cancelOutstanding("Run ended");
    checkOnStrand();
    co_await teardownTurn(state);
    state.channel->finish();
    state.runCleanup();
}

// Decides whether the exception counts as a failure. After an interrupt or during shutdown it is
// an expected effect of stopping, so the stream ends normally with RunFinished. Otherwise the
// error is logged and handed to the channel, without a RunFinished event.
asio::awaitable<void> CodexAppServerBackend::failRun(std::exception_ptr error, RunState& state) {
    checkOnStrand();
    state.runCleanup();
    if (state.stderrLines) state.stderrLines->cancel();
    if (state.interruptRequested || terminating_) {
        if (!state.sawRunFinished) {
            state.sawRunFinished = true;
            emit(state, kind::RunFinished{RunFinished{.outcome = state.interruptRequested
                                                                     ? RunFinished::Outcome::interrupted
                                                                     : RunFinished::Outcome::completed}});
        }
        co_await approvals_->cancelOutstanding("Run interrupted");
        checkOnStrand();
        co_await teardownTurn(state);
        state.channel->finish();
        co_return;
    }
    try {
        // Rethrown only to get at its message; the exception pointer itself stays valid and goes
        // to the channel below.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        logError(LogCategory::backend, std::string("Codex run failed: ") + failure.what());
    } catch (...) {
        logError(LogCategory::backend, "Codex run failed");
    }
    co_await approvals_->cancelOutstanding("Run failed");
    checkOnStrand();
    co_await teardownTurn(state);
    state.channel->finish(error);
}

// May run a second time after a failure part-way: each resource is moved out of the state before
// its await, so the second pass skips it.
asio::awaitable<void> CodexAppServerBackend::teardownTurn(RunState& state) {
    checkOnStrand();
    if (std::shared_ptr<JSONRPCConnection> rpc = std::exchange(state.rpc, nullptr)) {
        co_await rpc->close();
        checkOnStrand();
    }
    if (std::shared_ptr<ProcessHandle> handle = std::exchange(state.handle, nullptr)) {
        // The connection is closed by now, so nothing writes any more. The end of input lets the
        // agent leave by itself before terminate's grace time is used up.
        handle->closeStdin();
        co_await handle->terminate(teardownGraceNanos);
        checkOnStrand();
    }
    state.currentTurnID.reset();
    state.fileChangePathsByItem.clear();
    if (std::optional<std::string> token = std::exchange(state.interceptorToken, std::nullopt)) {
        if (std::shared_ptr<MCPApprovalServer> server = std::exchange(state.interceptorServer, nullptr))
            co_await server->unregister(std::move(*token));
        checkOnStrand();
    }
    if (std::optional<std::string> name = std::exchange(state.activeContainerName, std::nullopt))
        if (containerManager_) containerManager_->finishBookkeeping(*name);
}

// Detached from launch, so it owns its arguments by value and lets no exception out.
asio::awaitable<void> CodexAppServerBackend::readStderr(LineStream lines,
                                                        std::shared_ptr<AgentStderrTail> tail,
                                                        std::shared_ptr<OneShotEvent> done) {
    try {
        for (;;) {
            std::optional<std::string> line = co_await lines.next();
            if (!line) break;
            // The agent may write any bytes, and the tail ends up inside an error message, which
            // has to be valid text.
            std::string text = text::repairedUTF8(*line);
            // Read for every line, so that the echo can be turned on while a run goes; it goes to
            // the application's own standard error only, never to a kept log.
            if (std::getenv("MORVANE_DEBUG_STDERR") != nullptr)
                std::fprintf(stderr, "codex-stderr: %s\n", text.c_str());
            tail->append(std::move(text));
        }
    } catch (...) {
        // A failed or cancelled read ends the tail where it is.
    }
    // Reached after a failed read too; otherwise the wait in converse would use up its whole bound
    // for nothing.
    done->set();
}

} // namespace morvane
