// The agent reaches all of orchestration through the handlers bound here into each controller;
// each hops to the main thread and finds the store gone as an answer, never as a failure.

#include "MorvaneCore/AppStore/Orchestration/Orchestrator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainHop.h"
#include "MorvaneCore/AppStore/State/StoreTextRules.h"
#include "MorvaneCore/AppStore/State/TranscriptPreparation.h"
#include "MorvaneCore/Backends/OrchestraWorkerCoordinator.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

constexpr std::string_view workerFallbackTitle = "Radodedov worker";
// Counted in graphemes, and the three dots of a shortened title are part of the count.
constexpr std::size_t workerTitleLimit = 64;
// Used for workers that run in the background; a blocking subagent takes its parent's effort
// instead.
constexpr std::string_view workerEffort = "xhigh";

constexpr std::string_view spawnStoreGone = "Morvane is no longer available to spawn a worker.";
constexpr std::string_view subagentStoreGone = "Morvane is no longer available to spawn a subagent.";
constexpr std::string_view replyStoreGone = "Morvane is no longer available.";
constexpr std::string_view askStoreGone = "No supervisor is available; proceed autonomously.";
constexpr std::string_view askWithoutSupervisor =
    "No supervisor is available; proceed autonomously on your best judgment.";

// The latest error event's message, recoverable or not.
std::optional<std::string> latestOrchestraError(const std::vector<AgentEvent>& history) {
    // Walks from the newest event back, so the first error met is the latest. A reply that follows
    // the error does not hide it: callers treat a history with an error in it as a failed run.
    for (auto event = history.rbegin(); event != history.rend(); ++event)
        if (const auto* error = event->kind.payloadIf<kind::Error>()) return error->message;
    return std::nullopt;
}

std::string finalOrchestraReply(const std::vector<AgentEvent>& history, std::string_view fallback) {
    // A reply made of white space alone counts as none, so the caller's fallback text is returned
    // for it just as for a history without a reply.
    const std::optional<std::string> reply = lastReply(history);
    std::string trimmed = reply ? text::trimmed(*reply) : std::string();
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The idle chat of a worker or subagent of `parent`, with its controller; or the denial that says
// why there is none, begun with `kind` ("Worker", "Subagent").
struct ChildChat {
    // Test `denied` before using the rest. When it is empty, both id and controller are set; when
    // it is filled, the id may still be set, because the chat can exist without a controller to
    // run it.
    std::optional<SessionID> id;
    std::shared_ptr<SessionController> controller;
    std::optional<OrchestraSubagentResult> denied;
};

// Shared by background workers and blocking subagents. The chat is created with startRun false, so
// nothing runs until runWorkerChat starts it with the prompt; that leaves the caller time to
// register the worker or wait for a slot. `state` and `chats` are references held across a
// suspension, so the caller must keep the store alive meanwhile, as both callers do with `keep`.
asio::awaitable<ChildChat> createChildChat(AppStoreState& state, Chats& chats, Project project,
                                           const Session& parent, std::string title, std::string prompt,
                                           std::optional<std::string> model,
                                           std::optional<std::string> effort, std::string_view kind) {
    // Built before the project is moved into createSession, since useWorktree is worked out from
    // the project.
    app_store::CreateSessionOptions options{
        .title = std::move(title),
        .prompt = std::move(prompt),
        .base = std::nullopt,
        .model = std::move(model),
        .effort = std::move(effort),
        .useWorktree = !project.skerrowActive(isMorvaneControlled(project)),
        .auto_ = true,
        .autoShip = false,
        .attachments = {},
        .ephemeral = false,
        .spawnedBy = parent.id,
        .startRun = false,
        .spanfieldOriginDeviceID = std::nullopt,
    };
    ChildChat made;
    // Kept past the handler so that the denial below can describe why no chat was made.
    std::exception_ptr failure;
    try {
        made.id = co_await chats.createSession(std::move(project), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!made.id) {
        made.denied = OrchestraSubagentResult::denied(std::string(kind) +
                                                      " session could not be created: " + describe(failure));
        co_return made;
    }
    // The controller is looked up only now because the id is not known before creation. A missing
    // entry and a null pointer get the same denial, so a caller that sees no denial can use the
    // controller without a check.
    const auto found = state.controllers().find(*made.id);
    if (found == state.controllers().end() || !found->second) {
        made.denied = OrchestraSubagentResult::denied(
            std::string(kind) + " session was created but its controller is unavailable.");
        co_return made;
    }
    made.controller = found->second;
    co_return made;
}

} // namespace

struct OrchestratorBodies {
    // The store's state while it lives, and the orchestration it owns, which lives as long.
    struct Weak {
        std::weak_ptr<AppStoreState> state;
        Orchestrator* self;
        // The raw pointer is returned only if the state was alive at this moment, and it keeps
        // nothing alive itself. Use it at once, as the cancel hook does; a body that suspends must
        // hold the shared state instead, as the ones below do.
        Orchestrator* lock() const { return state.lock() ? self : nullptr; }
    };

    // Asio hands a default value to a cancelled hop's handler, which these results lack.
    template <class R>
    static asio::awaitable<R> hopToMain(MainHop hop, asio::awaitable<std::optional<R>> work) {
        // Each body handed to this returns a filled optional on every path, including the one
        // where the store is gone. A new body must do the same, since the value is taken out here
        // without a check.
        std::optional<R> answer = co_await runOn(hop.executor, std::move(work));
        co_return std::move(*answer);
    }

    static asio::awaitable<std::optional<OrchestraSubagentResult>>
    spawnOnMain(Weak weak, OrchestraSubagentRequest request, Session parent, Project project) {
        // Held until the body ends, not just for the test: weak.self is a plain pointer, valid
        // across the suspension only while this reference keeps the state alive.
        auto state = weak.state.lock();
        if (!state) co_return OrchestraSubagentResult::denied(std::string(spawnStoreGone));
        co_return co_await weak.self->spawnOrchestraSubagent(std::move(request), std::move(parent),
                                                             std::move(project));
    }

    // The subagent runs as a task of the store's own, so that the caller's cancellation reaches
    // it as the interruption of its chat and the caller still gets its answer.
    static asio::awaitable<void> blockingTask(Weak weak, OrchestraSubagentRequest request, Session parent,
                                              Project project,
                                              std::shared_ptr<std::optional<OrchestraSubagentResult>> out,
                                              TaskHandle self) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto state = weak.state.lock();
        if (!state) co_return;
        // `out` is filled only when the subagent has ended with an answer. If the store was gone
        // above, it stays empty and blockingOnMain turns that into its own denial.
        out->emplace(co_await weak.self->runBlockingSubagent(std::move(request), std::move(parent),
                                                             std::move(project), self));
    }
    // Starts the subagent as a main task, waits for it, and hands back what the task left in
    // `out`. There are two waits: the first can be cut short by the caller's cancellation, the
    // second cannot.
    static asio::awaitable<std::optional<OrchestraSubagentResult>>
    blockingOnMain(Weak weak, OrchestraSubagentRequest request, Session parent, Project project) {
        auto state = weak.state.lock();
        if (!state) co_return OrchestraSubagentResult::denied(std::string(subagentStoreGone));
        auto out = std::make_shared<std::optional<OrchestraSubagentResult>>();
        TaskHandle task =
            state->startMainTask([weak, request = std::move(request), parent = std::move(parent),
                                  project = std::move(project), out](TaskHandle self) {
                // The captures are copied into blockingTask's parameters, which live in its
                // coroutine frame, so the task does not depend on this lambda outliving the call.
                return blockingTask(weak, request, parent, project, out, std::move(self));
            });
        // Let go before the wait, so that this coroutine does not keep the store alive by itself;
        // runBlockingSubagent takes its own hold while it works.
        state.reset();
        co_await task.completion();
        // The wait also returns when the caller is cancelled, so an unfinished task here means
        // cancellation and not an end.
        if (!task.isFinished()) {
            // The caller was cancelled: the subagent is interrupted, and its end still awaited
            // so that it is archived before the caller goes on.
            task.cancel();
            // Without this the caller's cancellation would still be in force and would cut the
            // second wait short as well.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            co_await task.completion();
        }
        if (*out) co_return std::move(**out);
        co_return OrchestraSubagentResult::denied(std::string(subagentStoreGone));
    }

    static asio::awaitable<std::optional<OrchestraSuperviseResult>> superviseOnMain(Weak weak,
                                                                                    SessionID supervisor) {
        // With the store gone the supervisor gets an empty result, the same as when it has no
        // coordinator.
        auto state = weak.state.lock();
        if (!state) co_return OrchestraSuperviseResult{};
        co_return co_await weak.self->superviseOrchestra(std::move(supervisor));
    }

    static asio::awaitable<std::optional<OrchestraReplyResult>> replyOnMain(Weak weak, SessionID supervisor,
                                                                            OrchestraReplyRequest request) {
        auto state = weak.state.lock();
        if (!state) co_return OrchestraReplyResult::unknown(std::string(replyStoreGone));
        co_return co_await weak.self->replyToOrchestraWorker(std::move(supervisor), std::move(request));
    }

    static asio::awaitable<std::optional<OrchestraAskSupervisorResult>>
    askOnMain(Weak weak, SessionID worker, SessionID supervisor, std::string question) {
        auto state = weak.state.lock();
        if (!state) co_return OrchestraAskSupervisorResult::unavailable(std::string(askStoreGone));
        co_return co_await weak.self->askOrchestraSupervisor(std::move(worker), std::move(supervisor),
                                                             std::move(question));
    }

    // Wraps a worker's whole run as a main task: waits one turn of the executor, runs it, then
    // removes the task's own entry from the run table.
    static asio::awaitable<void> runWorker(Weak weak, SessionID workerID,
                                           std::shared_ptr<SessionController> controller,
                                           std::shared_ptr<OrchestraWorkerCoordinator> coordinator,
                                           std::string task, std::string prompt, TaskHandle self) {
        // The task's cancellation is read from `self` at each step the worker's run defines;
        // no wait of it may end early.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // The spawn stores this task's handle once it is started; the body goes on after that.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto state = weak.state.lock();
        if (!state) co_return;
        // Kept until the table has been tidied, then thrown again at the end, so a failed run
        // leaves no stale entry and the task still ends with its error.
        std::exception_ptr failure;
        try {
            co_await weak.self->runOrchestraWorker(workerID, std::move(controller), std::move(coordinator),
                                                   std::move(task), std::move(prompt), self);
        } catch (...) {
            failure = std::current_exception();
        }
        const auto& tasks = weak.self->table_.orchestraWorkerRunTasks();
        // Erases the entry only while it still holds this very task. Teardown may have removed it
        // already, and an entry that holds another handle is not this run's to drop.
        if (auto entry = tasks.find(workerID); entry != tasks.end() && entry->second == self)
            weak.self->table_.modifyOrchestraWorkerRunTasks([&](auto& all) { all.erase(workerID); });
        if (failure) std::rethrow_exception(failure);
    }

    // Runs detached from runWorkerChat's cancel hook, where nobody waits for its result. An error
    // must therefore be caught and logged here, or it would go unnoticed.
    static asio::awaitable<void> interrupt(std::shared_ptr<SessionController> controller) {
        try {
            co_await controller->interrupt();
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not interrupt a worker chat");
        }
    }
};

Orchestrator::Orchestrator(AppStoreState& state, Chats& chats)
    : state_(state), chats_(chats), table_(state.mainExecutor()),
      mainAsio_(state.mainExecutor()->asioExecutor()) {}

// Trims the task, joins its words with single spaces and shortens the result. For example, a
// collapsed task of 70 graphemes keeps its first 61 and gains three dots, 64 in all, while one of
// exactly 64 is returned whole. A blank task gets the fallback title.
std::string Orchestrator::orchestraWorkerTitle(std::string_view task) {
    std::string settled = text::trimmed(task);
    if (settled.empty()) settled = workerFallbackTitle;
    const std::string collapsed = text::joined(StoreTextRules::whiteSpaceSplit(settled), " ");
    if (text::graphemeCount(collapsed) <= workerTitleLimit) return collapsed;
    return text::prefixCharacters(collapsed, workerTitleLimit - 3) + "...";
}

// Binds a chat's handlers. They capture a weak reference to the state, so a controller that holds
// them does not keep the store alive, and a call made after the store has gone still gets an
// answer.
Orchestrator::Handlers Orchestrator::orchestraHandlers(const Session& session, const Project& project) {
    using Bodies = OrchestratorBodies;
    MainHop hop{state_.mainExecutor(), mainAsio_};
    Bodies::Weak weak{state_.weakState(), this};
    Handlers handlers;
    // Every chat gets these at start-up and few ever spawn a worker: both spawners share one copy
    // of the chat and its project rather than each holding its own.
    auto parent = std::make_shared<const Session>(session);
    auto home = std::make_shared<const Project>(project);
    // Each call copies the shared chat and project into the body. They are the values from when
    // the handlers were bound, so a model changed on the chat since then is not what a new worker
    // inherits.
    handlers.spawner = [hop, weak, parent, home](OrchestraSubagentRequest request) {
        return Bodies::hopToMain<OrchestraSubagentResult>(
            hop, Bodies::spawnOnMain(weak, std::move(request), *parent, *home));
    };
    handlers.blockingSpawner = [hop, weak, parent, home](OrchestraSubagentRequest request) {
        return Bodies::hopToMain<OrchestraSubagentResult>(
            hop, Bodies::blockingOnMain(weak, std::move(request), *parent, *home));
    };
    handlers.supervise = [hop, weak, id = session.id]() {
        return Bodies::hopToMain<OrchestraSuperviseResult>(hop, Bodies::superviseOnMain(weak, id));
    };
    handlers.replyToWorker = [hop, weak, id = session.id](OrchestraReplyRequest request) {
        return Bodies::hopToMain<OrchestraReplyResult>(hop,
                                                       Bodies::replyOnMain(weak, id, std::move(request)));
    };
    // A chat that no other chat spawned has no one to ask, so its askSupervisor is left unset.
    if (session.spawnedBySessionID) {
        handlers.askSupervisor = [hop, weak, id = session.id,
                                  supervisor = *session.spawnedBySessionID](std::string question) {
            return Bodies::hopToMain<OrchestraAskSupervisorResult>(
                hop, Bodies::askOnMain(weak, id, supervisor, std::move(question)));
        };
    }
    return handlers;
}

// Returns the supervisor's coordinator, making it on first use, so there is at most one in the
// table for each supervisor. Spawning comes through here; supervise, reply and ask only look in
// the table, so those calls never create one.
std::shared_ptr<OrchestraWorkerCoordinator> Orchestrator::orchestraCoordinator(const SessionID& supervisor) {
    if (auto found = table_.orchestraCoordinators().find(supervisor);
        found != table_.orchestraCoordinators().end())
        return found->second;
    std::shared_ptr<OrchestraWorkerCoordinator> made =
        OrchestraWorkerCoordinator::make(state_.engineExecutor());
    table_.modifyOrchestraCoordinators([&](auto& all) { all[supervisor] = made; });
    return made;
}

// Creates a worker chat, registers it and starts its run in the background. The answer comes back
// as soon as the run task is recorded, perhaps long before the worker gets a slot; the outcome
// reaches the supervisor later through the coordinator.
asio::awaitable<OrchestraSubagentResult>
Orchestrator::spawnOrchestraSubagent(OrchestraSubagentRequest request, Session parent, Project project) {
    // Keeps the state, and with it this orchestrator, alive across every suspension below.
    auto keep = state_.sharedState();
    std::string prompt = text::trimmed(request.prompt);
    // Refused before a chat is made, so an empty prompt leaves nothing behind.
    if (prompt.empty()) co_return OrchestraSubagentResult::denied("Worker prompt is required.");
    // The store's default worker model wins over the parent's. If neither is set the model stays
    // empty and is passed on that way.
    const std::optional<std::string> model =
        state_.defaultOrchestraWorkerModel() ? state_.defaultOrchestraWorkerModel() : parent.model;
    const std::string title = orchestraWorkerTitle(request.task);
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = orchestraCoordinator(parent.id);

    ChildChat child = co_await createChildChat(state_, chats_, std::move(project), parent, title, prompt,
                                               model, std::string(workerEffort), "Worker");
    if (child.denied) co_return std::move(*child.denied);
    const std::optional<SessionID>& id = child.id;
    std::shared_ptr<SessionController> controller = child.controller;

    // Registered before the run is started, so the coordinator already knows the worker when the
    // run reports its end, even if that end comes at once.
    co_await coordinator->registerWorker(*id, request.task);
    TaskHandle run =
        state_.startMainTask([weak = OrchestratorBodies::Weak{state_.weakState(), this}, worker = *id,
                              controller, coordinator, task = request.task, prompt](TaskHandle handle) {
            return OrchestratorBodies::runWorker(weak, worker, controller, coordinator, task, prompt,
                                                 std::move(handle));
        });
    // Teardown finds the run through this entry in order to cancel it. runWorker yields once
    // before doing anything, so the entry is in place before the body can try to erase it.
    table_.modifyOrchestraWorkerRunTasks([&](auto& all) { all.insert_or_assign(*id, run); });
    co_return OrchestraSubagentResult::spawned(*id, title, model);
}

// Waits until fewer workers run than the limit allows, then counts this one in and returns true;
// returns false without counting if the task is cancelled. A limit below 1 means no limit. With a
// limit of 2 and two running, a third waits; when one ends the count falls to 1, the waiter passes
// the test and the count is 2 again.
asio::awaitable<bool> Orchestrator::acquireOrchestraWorkerSlot(TaskHandle self) {
    // Read once, so a caller that is already waiting keeps the limit it started with.
    const std::int64_t limit = state_.defaultOrchestraMaxConcurrentWorkers();
    if (limit >= 1) {
        // Tested again after each wake, because another caller may have taken the freed slot
        // before this one resumed.
        while (table_.orchestraWorkersRunning() >= limit) {
            // A cancelled waiter comes back here once it is woken. It need not wake anyone, as the
            // count still stands at the limit and no slot is being given up.
            if (self.isCancelled()) co_return false;
            const std::string waiterID = makeUUIDString();
            // Shared with the continuation, so resuming it is still valid if this coroutine's
            // frame has gone by then.
            auto woken = std::make_shared<OneShotEvent>();
            app_store::OrchestraWorkerWaiter waiter{waiterID, Continuation<>([woken] { woken->set(); })};
            // Queued before the cancel hook is added, because the hook finds the waiter by its id
            // in this list.
            table_.modifyOrchestraWorkerWaiters([&](auto& all) { all.push_back(std::move(waiter)); });
            self.onCancel(
                [weak = OrchestratorBodies::Weak{state_.weakState(), this}, main = mainAsio_, waiterID] {
                    // The waiter list is changed on the main thread, so the hook posts there
                    // rather than touching it directly. A hook left from an earlier round finds no
                    // entry with its id and does nothing.
                    asio::post(main, [weak, waiterID] {
                        if (Orchestrator* self = weak.lock()) self->cancelOrchestraWorkerWaiter(waiterID);
                    });
                });
            co_await woken->waitUnlessCancelled();
            // A wait ended by Asio's own cancellation leaves its entry behind; it goes here, so
            // no one resumes it later.
            cancelOrchestraWorkerWaiter(waiterID);
        }
    }
    if (self.isCancelled()) {
        // The slot this caller found free is the next waiter's.
        wakeNextOrchestraWorkerWaiter();
        co_return false;
    }
    // Nothing suspends between the last test of the count and this step, so two callers on the
    // main thread cannot both take the last slot.
    table_.setOrchestraWorkersRunning(table_.orchestraWorkersRunning() + 1);
    co_return true;
}

// Removes one waiter and wakes it, wherever it stands in the queue. An unknown id is ignored,
// which lets the cancel hook and the waiter's own clean-up both call this in either order.
void Orchestrator::cancelOrchestraWorkerWaiter(const std::string& waiterID) {
    const auto& waiters = table_.orchestraWorkerWaiters();
    const auto found =
        std::find_if(waiters.begin(), waiters.end(),
                     [&](const app_store::OrchestraWorkerWaiter& waiter) { return waiter.id == waiterID; });
    if (found == waiters.end()) return;
    // The search runs over a const view of the list, so the position is carried into the modifying
    // call as an index.
    const auto at = found - waiters.begin();
    Continuation<> continuation = found->continuation;
    table_.modifyOrchestraWorkerWaiters([&](auto& all) { all.erase(all.begin() + at); });
    // Resumed after the entry has gone, so whatever it wakes sees a list without it; the
    // continuation was copied out first because the erase destroys the original.
    continuation.resume();
}

// Wakes the waiter that has queued longest, as new ones join at the back. The running count is
// left alone: the woken caller tests it and adds itself.
void Orchestrator::wakeNextOrchestraWorkerWaiter() {
    if (table_.orchestraWorkerWaiters().empty()) return;
    Continuation<> continuation = table_.orchestraWorkerWaiters().front().continuation;
    table_.modifyOrchestraWorkerWaiters([&](auto& all) { all.erase(all.begin()); });
    continuation.resume();
}

// Starts the chat, waits for its run to end, and returns the session's model with the full
// history. An exception from the start reaches the caller, which turns it into a failed or denied
// result.
asio::awaitable<std::pair<std::optional<std::string>, std::vector<AgentEvent>>>
Orchestrator::runWorkerChat(SessionID id, std::shared_ptr<SessionController> controller, std::string prompt,
                            std::optional<TaskHandle> self) {
    auto keep = state_.sharedState();
    co_await controller->start(AgentInput::ofText(std::move(prompt)));
    // Only the wait for this run may be interrupted: a cancellation after it ended leaves the
    // chat alone.
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    if (self) {
        // The hook holds its own share of the controller and the flag, so a cancellation that
        // comes after this coroutine has ended still reads a valid flag and finds it false.
        self->onCancel([controller, waiting, engine = state_.engineExecutor()] {
            if (waiting->load())
                asio::co_spawn(engine, OrchestratorBodies::interrupt(controller), asio::detached);
        });
    }
    // An interruption does not skip this wait; it makes the run end sooner, and the history is
    // then read as usual.
    co_await controller->join();
    waiting->store(false);

    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    // A chat that is open on screen is not archived from under the user. Elsewhere a failed
    // archive is only logged, so the worker's result is still returned.
    if (state_.openSessionID() != id) {
        try {
            co_await chats_.setSessionArchived(id, true);
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not archive a finished worker chat");
        }
    }
    co_return std::make_pair(snapshot.session.model, std::move(history));
}

// Takes a worker from waiting for a slot to reporting its end. The running count goes up in
// acquireOrchestraWorkerSlot and must come down exactly once here, so both the run and the report
// catch their errors before the release at the end.
asio::awaitable<void>
Orchestrator::runOrchestraWorker(SessionID workerID, std::shared_ptr<SessionController> controller,
                                 std::shared_ptr<OrchestraWorkerCoordinator> coordinator, std::string task,
                                 std::string prompt, TaskHandle self) {
    (void)task; // the coordinator reports the task it registered
    auto keep = state_.sharedState();
    if (!co_await acquireOrchestraWorkerSlot(self)) {
        // No slot was taken on this path, so it reports and returns without lowering the count or
        // waking anyone.
        co_await coordinator->fail(workerID,
                                   "Worker cancelled: the supervisor's run ended before a slot freed.");
        if (state_.openSessionID() != workerID) {
            try {
                co_await chats_.setSessionArchived(workerID, true);
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not archive a cancelled worker chat");
            }
        }
        co_return;
    }

    // From here on the slot is released whatever happens, or no later worker would start.
    OrchestraWorkerEvent outcome = OrchestraWorkerEvent::failed(workerID, {}, {});
    try {
        auto [model, history] = co_await runWorkerChat(workerID, controller, std::move(prompt), self);
        // Cancellation is tested first, so whatever an interrupted run left in its history is not
        // reported as the worker's own error or reply. An error in turn outranks a reply.
        if (self.isCancelled()) {
            outcome = OrchestraWorkerEvent::failed(workerID, {},
                                                   "The supervisor's run ended; the worker was interrupted.");
        } else if (std::optional<std::string> error = latestOrchestraError(history)) {
            outcome = OrchestraWorkerEvent::failed(workerID, {}, std::move(*error));
        } else {
            outcome = OrchestraWorkerEvent::completed(
                workerID, {}, std::move(model),
                finalOrchestraReply(history, "Worker completed without a final reply."));
        }
    } catch (...) {
        // A turn that could not even start must not read as a finished worker.
        outcome = OrchestraWorkerEvent::failed(workerID, {}, describe(std::current_exception()));
    }
    // A report that fails is logged and goes no further, since an exception escaping here would
    // skip the release of the slot.
    try {
        co_await coordinator->finish(workerID, std::move(outcome));
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not report a worker's end to its supervisor");
    }
    // Lowered before the wake: a waiter that ran against the old count would find the limit still
    // reached and queue again, with this release already spent.
    table_.setOrchestraWorkersRunning(table_.orchestraWorkersRunning() - 1);
    wakeNextOrchestraWorkerWaiter();
}

// Runs a subagent to its end and returns its final reply as the result. Unlike a background worker
// it has no coordinator and takes no slot, so it neither waits for the worker limit nor counts
// towards it.
asio::awaitable<OrchestraSubagentResult> Orchestrator::runBlockingSubagent(OrchestraSubagentRequest request,
                                                                           Session parent, Project project,
                                                                           std::optional<TaskHandle> self) {
    auto keep = state_.sharedState();
    std::string prompt = text::trimmed(request.prompt);
    if (prompt.empty()) co_return OrchestraSubagentResult::denied("Subagent prompt is required.");
    const std::optional<std::string> model =
        state_.defaultOrchestraWorkerModel() ? state_.defaultOrchestraWorkerModel() : parent.model;
    const std::string title = orchestraWorkerTitle(request.task);

    ChildChat child = co_await createChildChat(state_, chats_, std::move(project), parent, title, prompt,
                                               model, parent.effort, "Subagent");
    if (child.denied) co_return std::move(*child.denied);
    const std::optional<SessionID>& id = child.id;

    std::optional<std::string> sessionModel;
    std::vector<AgentEvent> history;
    try {
        std::tie(sessionModel, history) =
            co_await runWorkerChat(*id, child.controller, std::move(prompt), self);
    } catch (...) {
        co_return OrchestraSubagentResult::denied(describe(std::current_exception()));
    }
    // Tested before the errors in the history, so that an interrupted subagent is denied with the
    // reason for the interruption.
    if (self && self->isCancelled())
        co_return OrchestraSubagentResult::denied("The parent run ended; the subagent was interrupted.");
    if (std::optional<std::string> error = latestOrchestraError(history))
        co_return OrchestraSubagentResult::denied(std::move(*error));
    co_return OrchestraSubagentResult::completed(
        *id, title, std::move(sessionModel),
        finalOrchestraReply(history, "Subagent completed without a final reply."));
}

// Waits on the supervisor's coordinator for what it has to report. A chat without one, because it
// has spawned no worker or has been torn down, gets an empty result at once.
asio::awaitable<OrchestraSuperviseResult> Orchestrator::superviseOrchestra(SessionID supervisor) {
    auto keep = state_.sharedState();
    const auto found = table_.orchestraCoordinators().find(supervisor);
    if (found == table_.orchestraCoordinators().end()) co_return OrchestraSuperviseResult{};
    // Copied out of the table, as teardown may erase the entry while this call is suspended.
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = found->second;
    co_return co_await coordinator->supervise();
}

asio::awaitable<OrchestraReplyResult> Orchestrator::replyToOrchestraWorker(SessionID supervisor,
                                                                           OrchestraReplyRequest request) {
    auto keep = state_.sharedState();
    const auto found = table_.orchestraCoordinators().find(supervisor);
    if (found == table_.orchestraCoordinators().end())
        co_return OrchestraReplyResult::unknown("No active supervision for this session.");
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = found->second;
    co_return co_await coordinator->reply(std::move(request.workerID), std::move(request.reply));
}

asio::awaitable<OrchestraAskSupervisorResult>
Orchestrator::askOrchestraSupervisor(SessionID worker, SessionID supervisor, std::string question) {
    auto keep = state_.sharedState();
    const auto found = table_.orchestraCoordinators().find(supervisor);
    // The supervisor may have been torn down since it spawned this worker. The worker is then told
    // to go on alone instead of waiting for a reply.
    if (found == table_.orchestraCoordinators().end())
        co_return OrchestraAskSupervisorResult::unavailable(std::string(askWithoutSupervisor));
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = found->second;
    co_return co_await coordinator->ask(std::move(worker), std::move(question));
}

// Decides what follows a finished run of a supervisor: tear down if the run did not complete or
// nothing is outstanding, otherwise prompt the chat to go on with its workers. The prompts are
// limited, so a supervisor that makes no progress is not continued forever.
asio::awaitable<void> Orchestrator::superviseAfterRun(SessionID id,
                                                      std::shared_ptr<SessionController> controller,
                                                      RunFinished::Outcome outcome) {
    auto found = table_.orchestraCoordinators().find(id);
    if (found == table_.orchestraCoordinators().end()) co_return;
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = found->second;
    if (outcome != RunFinished::Outcome::completed) {
        co_await teardownOrchestra(id);
        co_return;
    }
    const OrchestraWorkerCoordinator::Outstanding state = co_await coordinator->outstanding();
    if (!state.any()) {
        co_await teardownOrchestra(id);
        co_return;
    }

    // The count belongs to one revision of the coordinator's outstanding work. When the revision
    // has changed, the count and the stopped flag start afresh; when it has not, this prompt adds
    // to the earlier ones.
    AutomaticContinuations& counted = automaticContinuations_[id];
    if (counted.revision != state.revision) counted = AutomaticContinuations{state.revision};
    if (counted.sent >= maxAutomaticContinuations) {
        // The note is written once for a revision; later runs that end in the same state return
        // silently. The coordinator is kept, so workers still running are not cancelled by
        // reaching the limit.
        if (counted.stopped) co_return;
        counted.stopped = true;
        std::string note(automaticContinuationStoppedNote);
        try {
            co_await controller->note(std::move(note));
        } catch (...) {
            logDroppedError(LogCategory::store,
                            "Could not tell a supervisor's chat that it is no longer continued");
        }
        co_return;
    }
    // Counted before the prompt is sent, so a failed send uses up a try too. `counted` must not be
    // used after a suspension either, as userWrote or a teardown may erase the entry it refers to.
    ++counted.sent;
    AgentInput prompt = AgentInput::ofText(std::string(automaticContinuationPrompt));
    try {
        co_await controller->sendInput(std::move(prompt), std::nullopt, false);
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not prompt a supervisor to go on with its workers");
    }
}

// Ends a supervisor's orchestration and cancels its workers' runs. It does not wait for them: each
// run notices the cancellation itself, then reports and archives its chat in its own time.
asio::awaitable<void> Orchestrator::teardownOrchestra(SessionID supervisor) {
    auto found = table_.orchestraCoordinators().find(supervisor);
    if (found == table_.orchestraCoordinators().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<OrchestraWorkerCoordinator> coordinator = found->second;
    // Erased before the first suspension, so a second teardown finds nothing to do and a spawn
    // made meanwhile gets a new coordinator instead of the one being closed.
    table_.modifyOrchestraCoordinators([&](auto& all) { all.erase(supervisor); });
    automaticContinuations_.erase(supervisor);
    std::vector<SessionID> workers = co_await coordinator->teardown();
    for (const SessionID& worker : workers) {
        auto run = table_.orchestraWorkerRunTasks().find(worker);
        // A worker whose run has already ended removed its own entry, so there is nothing left to
        // cancel.
        if (run == table_.orchestraWorkerRunTasks().end()) continue;
        // Copied because the erase on the next line destroys the table's handle.
        TaskHandle task = run->second;
        table_.modifyOrchestraWorkerRunTasks([&](auto& all) { all.erase(worker); });
        task.cancel();
    }
}

void Orchestrator::userWrote(const SessionID& id) {
    // Drops both the count and the stopped flag, so after a message from the user the chat may be
    // continued automatically again, up to the full limit.
    automaticContinuations_.erase(id);
}

} // namespace morvane
