/*
 * Drives one chat from its prompts to its end: it starts or resumes the backend's agent, reads the
 * agent's event stream, and turns an event into a transcript record, an updated session record and
 * news for subscribers. The public methods hop onto the controller's strand and run a static body
 * there, so the record, queue and run flags change without locks, while file, store and git work
 * goes to a blocking executor. A run passes from `start`, `resume` or `sendInput` through
 * container preparation to `launch`, whose `consume` loop feeds `ingest` and ends in `finishRun`,
 * which may begin a queued turn. Other bodies can run at a co_await, so flags are set before it
 * and looked at again after it.
 */
#include "MorvaneCore/Session/SessionController.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ClaudeNativeTranscript.h"
#include "MorvaneCore/Backends/AgentEventChannel.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Backends/OrchestrationMode.h"
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Git/WorktreeManaging.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/AgentLoginCopyBack.h"
#include "MorvaneCore/Session/SandboxContainerSpec.h"
#include "MorvaneCore/Session/SessionInputQueue.h"
#include "MorvaneCore/Session/SessionRunPolicy.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Text.h"
#include "SessionControllerState.h"

namespace morvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One wake-up of a coroutine parked on the strand. A cancelled wait ends as a woken one would.
using Wakeup = std::shared_ptr<OneShotEvent>;

// Takes the pointer by value, so the event stays alive in this frame while the coroutine is
// parked, even when the state that held it lets go of it in the meantime.
asio::awaitable<void> waitFor(Wakeup wakeup) {
    co_await wakeup->waitUnlessCancelled();
}

// The next event, or the stream's failure as a value: `||` waits for an operand that succeeds,
// so a throwing read would leave the race waiting on the cancel timer for ever.
struct NextEvent {
    // Empty together with a null `failure` means that the stream ended normally; `consume`
    // therefore looks at `failure` first.
    std::optional<AgentEvent> event;
    std::exception_ptr failure;
};

// Borrows the stream by reference, so the caller has to keep it alive until the read has ended or
// been cancelled. A read cancelled because it lost its race also ends here as a value, which the
// race then discards.
asio::awaitable<NextEvent> nextEvent(AgentEventStream& stream) {
    NextEvent result;
    try {
        result.event = co_await stream.next();
    } catch (...) {
        result.failure = std::current_exception();
    }
    co_return result;
}

// The broker's answer in a record of its own: raced with `||`, a variant would be flattened
// into the race's own result.
struct BoxedPreparation {
    ClaudeCredentialBroker::Preparation preparation;
};

asio::awaitable<BoxedPreparation> boxed(asio::awaitable<ClaudeCredentialBroker::Preparation> preparing) {
    // Awaited into a variable first: g++ 12 destroys the awaited value twice when it initialises
    // the returned record in place.
    ClaudeCredentialBroker::Preparation preparation = co_await std::move(preparing);
    co_return BoxedPreparation{std::move(preparation)};
}

// The broker's preparation, or nothing when `stop` was set first.
asio::awaitable<std::optional<ClaudeCredentialBroker::Preparation>>
preparedUnlessStopped(std::shared_ptr<ClaudeCredentialBroker> broker, ContainerSpec spec,
                      ClaudeCredentialBroker::SignInWait waiting, std::shared_ptr<OneShotEvent> stop) {
    // The broker pointer is a parameter of this coroutine, which keeps the broker alive for as
    // long as its preparation runs. When `stop` wins, `||` cancels the preparation and resumes
    // here after it has wound down.
    auto raced = co_await (boxed(broker->prepare(std::move(spec), std::move(waiting))) || stop->wait());
    // Index 1 is the stop event. Boxed, the broker's answer takes up index 0 alone, whichever
    // alternative it holds, so this test does not depend on how many kinds of answer there are.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced).preparation);
}

// Gives a plain function the shape of a coroutine, so that `runOn` can run it on the blocking
// executor. Nothing suspends inside, so the work holds its thread from start to end, and what it
// throws leaves through the awaitable; closures whose failure must not end the caller catch it
// themselves.
asio::awaitable<void> runBlocking(std::function<void()> work) {
    work();
    co_return;
}

// How a setting's rule changed the record: not at all, without touching `updatedAt`, or with.
enum class SettingChange { none, silent, stamped };

} // namespace

using SettingRule = std::function<SettingChange(SessionController::State&)>;

namespace {} // namespace

// ---------------------------------------------------------------------------------------------
// Operations. A public operation runs its body on the strand through `onStrand`; bodies are static
// and take the controller as a parameter instead of capturing it.

using Ptr = std::shared_ptr<SessionController>;
using RunTask = SessionController::State::RunTask;

// Coroutine parameters are copied into the coroutine's frame, whereas a lambda's captures die with
// the lambda. Passing `self` by value thus keeps the controller, and with it the `State&` a body
// holds, alive across its suspensions.
struct SessionControllerBodies {
    // The check stops a caller that is on the wrong executor instead of letting it race. Bodies
    // that call this again after blocking work also confirm that they are back on the strand.
    static SessionController::State& st(const Ptr& self) {
        MORVANE_CHECK_ON_STRAND(self->state_->strand);
        return *self->state_;
    }

    // ----- ingestion

    static asio::awaitable<void> acquireIngest(Ptr self) {
        // A first-come, first-served lock for coroutines. While A holds the turn, B and then C
        // park on events of their own in `ingestWaiters`; A's release wakes B, and B's wakes C. A
        // caller owes one `releaseIngest` for its turn.
        auto& s = st(self);
        if (!s.ingesting) {
            // Nothing suspends between the test and this line, so two ingestions on the strand
            // cannot both find the turn free.
            s.ingesting = true;
            co_return;
        }
        Wakeup turn = std::make_shared<OneShotEvent>();
        s.ingestWaiters.push_back(turn);
        co_await waitFor(turn); // the releasing ingestion hands its turn over
    }

    // Passes the turn to the longest waiting ingestion, or frees it when nobody waits. On a
    // handover `ingesting` stays true, so a newcomer that runs between `set()` and the waiter's
    // resumption queues up instead of slipping in ahead.
    static void releaseIngest(SessionController::State& s) {
        MORVANE_CHECK(s.ingesting, "an ingestion turn released twice");
        if (s.ingestWaiters.empty()) {
            s.ingesting = false;
            return;
        }
        Wakeup next = std::move(s.ingestWaiters.front());
        s.ingestWaiters.pop_front();
        next->set();
    }

    // The way in for agent events, echoes, notes and the events the controller makes itself. The
    // release stands after the handler, so it is reached whether the event went through or threw;
    // a turn kept by a failed event would park the later ones for good.
    static asio::awaitable<void> ingest(Ptr self, AgentEvent event) {
        co_await acquireIngest(self);
        try {
            co_await ingestInTurn(self, std::move(event));
        } catch (...) {
            // Ingestion never fails its caller: the event is dropped from this chat's live view.
            logDroppedError(LogCategory::session, "Could not ingest an event");
        }
        releaseIngest(st(self));
    }

    // Works in a fixed order: the transcript gives the event its number, the record and approvals
    // follow, then they are persisted, and history and subscribers come last. Readers thus see an
    // event with its final number, after the attempt to write it down.
    static asio::awaitable<void> ingestInTurn(Ptr self, AgentEvent event) {
        auto& s = st(self);
        MORVANE_CHECK(s.ingesting, "an event ingested outside its turn");
        std::shared_ptr<TranscriptWriter> writer = s.transcript;

        // Starts as the event as it came in and is replaced by the writer's numbered version when
        // the append succeeds. The rest of the method works with this one.
        AgentEvent numbered = event;
        bool appended = false;
        // The writer's last number on either side of a failed append. With 7 before and 8 after,
        // the failed record used up a number; with 7 and 7 it did not.
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        // The closure borrows locals of this frame. That holds because the co_await below keeps
        // the frame suspended until the blocking work is done.
        std::function<void()> append = [&] {
            before = writer->lastSeq();
            try {
                numbered = writer->append(event);
                appended = true;
            } catch (...) {
                logDroppedError(LogCategory::transcript, "Could not append an event to the transcript");
                after = writer->lastSeq();
            }
        };
        co_await runOn(s.blocking, runBlocking(std::move(append)));
        if (!appended) {
            // The writer used a number up for the failed record, or none at all: the event
            // takes that number, or 0 (no number), never one a recorded event already has or
            // the backend's own provisional count.
            numbered.seq = SessionRunPolicy::unrecordedSeq(before, after);
        }

        // Read after the append, not before it: the ingestion turn keeps other events out, but
        // other bodies may have changed the status while this one was suspended.
        const SessionStatus old = s.session.status;
        s.session.status = SessionRunPolicy::derivedStatus(old, numbered.kind, s.conversational);
        // An event without a number has seq 0, and the maximum keeps it from pulling the record
        // back: with 12 recorded, max(12, 0) stays 12.
        s.session.lastSeq = std::max(s.session.lastSeq, numbered.seq);
        if (SessionRunPolicy::movesUpdateTime(numbered.kind, old, s.session.status))
            s.session.updatedAt = s.now();
        const NoteEvent* note = numbered.kind.payloadIf<kind::Note>();
        // Describes the latest event alone. A note that reports a shipped change sets it, and the
        // next event of another kind clears it again.
        s.session.lastEventWasAutoship = note && note->autoshipShipped;

        // Copies for the blocking step below. The branches exclude one another, so at most one of
        // the two is set for an event.
        std::optional<ApprovalRequest> requested;
        std::optional<ApprovalResolved> resolved;
        if (const auto* request = numbered.kind.payloadIf<kind::ApprovalRequested>()) {
            // A request that comes again under the same id replaces the earlier one, so it is
            // listed and answered once.
            s.pendingApprovals.insert_or_assign(request->id, *request);
            requested = *request;
        } else if (const auto* resolution = numbered.kind.payloadIf<kind::ApprovalResolved>()) {
            s.pendingApprovals.erase(resolution->id);
            resolved = *resolution;
        } else if (const auto* started = numbered.kind.payloadIf<kind::SessionStarted>()) {
            // This id decides how the next conversational turn begins: with it the agent is
            // resumed, without it a new one starts. The reported model fills an empty field but
            // does not override a model already chosen for the chat.
            s.session.backendSessionID = started->backendSessionID;
            if (!s.session.model) s.session.model = started->model;
            s.session.nativeTranscriptPath = started->nativeTranscriptPath;
        }
        const SessionRunPolicy::Persistence persistence = SessionRunPolicy::persistenceFor(numbered.kind);
        const bool saveSession = persistence.saveSession;
        const bool flush = persistence.flushTranscript;

        std::shared_ptr<SessionMetadataStore> store = s.metadataStore;
        // The approval writes sit inside this block too, so they reach the store when the policy
        // asks for a flush or a save for the event's kind. Without a store, a flush is the one
        // thing left to do.
        if (flush || (store && saveSession)) {
            // Copied on the strand, because other bodies may change `s.session` while the blocking
            // thread is saving this one.
            Session record = s.session;
            std::function<void()> persist = [&] {
                // Each step's failure is ignored: the record in memory stays authoritative
                // until the next save succeeds.
                if (flush) {
                    try {
                        writer->sync();
                    } catch (...) {
                        logDroppedError(LogCategory::transcript, "Could not flush the transcript");
                    }
                }
                if (!store) return;
                try {
                    if (requested) store->saveApproval(*requested);
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not save an approval request");
                }
                try {
                    if (resolved) store->resolveApproval(*resolved);
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not save the answer to an approval");
                }
                try {
                    if (saveSession) store->saveSession(record);
                } catch (...) {
                    logDroppedError(LogCategory::store, "Could not save the chat's record");
                }
            };
            co_await runOn(s.blocking, runBlocking(std::move(persist)));
        }

        // Adding to the history and telling the subscribers happen without a suspension in
        // between, so another body cannot find the event in one and not yet in the other. The
        // stored event is const and shared, which lets `displayState` and `revert` pass it on
        // without copying it.
        s.history.push_back(std::make_shared<const AgentEvent>(numbered));
        for (auto& [id, channel] : s.subscribers)
            channel->yield(numbered);
    }

    // With `close` false the writer stays open, as at the end of a run, since later turns and
    // notes still append to it; `shutdown` passes true. A failed flush is logged and does not keep
    // the file from being closed.
    static asio::awaitable<void> syncTranscript(Ptr self, bool close) {
        std::shared_ptr<TranscriptWriter> writer = st(self).transcript;
        std::function<void()> work = [writer, close] {
            try {
                writer->sync();
            } catch (...) {
                logDroppedError(LogCategory::transcript, "Could not flush the transcript");
            }
            if (!close) return;
            try {
                writer->close();
            } catch (...) {
                logDroppedError(LogCategory::transcript, "Could not close the transcript");
            }
        };
        co_await runOn(st(self).blocking, runBlocking(std::move(work)));
    }

    // ----- runs

    // A sandboxed chat whose container could not be described fails at once rather than
    // falling back to the host.
    static bool sandboxUnavailable(const Ptr& self, const std::optional<ContainerSpec>& container) {
        // A missing container is no failure by itself: `preparedContainerSpec` also returns
        // nothing for a chat that runs on the host.
        return !container && st(self).isSandboxed();
    }

    // Returns a stream that is already over and holds a failure. The first read throws, and
    // `consume` turns that into an error event and an errored finish, so a turn refused before its
    // agent started is recorded the way a broken run is.
    static std::unique_ptr<AgentEventStream> failedStream(std::string message) {
        auto channel = std::make_shared<AgentEventChannel>();
        channel->finish(std::make_exception_ptr(std::runtime_error(std::move(message))));
        return AgentEventChannel::reader(std::move(channel));
    }

    // The run of a turn stopped before its agent started: it ends as a stopped run does.
    static std::unique_ptr<AgentEventStream> stoppedBeforeStart(const SessionController::State& s) {
        // One finishing event marked interrupted, then a normal end. `consume` finds no failure in
        // it and therefore adds no error event.
        auto channel = std::make_shared<AgentEventChannel>();
        channel->yield(s.makeEvent(SessionRunPolicy::runFinishedKind(RunFinished::Outcome::interrupted)));
        channel->finish();
        return AgentEventChannel::reader(std::move(channel));
    }

    static std::unique_ptr<AgentEventStream> sandboxFailure() {
        return failedStream("This chat runs in a Linux-container sandbox, and its container could not be "
                            "described; the run does not fall back to the host.");
    }

    // Registers the run before its coroutine is spawned, so the next body on the strand already
    // sees the chat as busy. Nobody awaits the detached coroutine; its end is announced through
    // `task->ended`, and its copy of `self` keeps the controller alive until then. `injectedText`
    // is the user's text still to be echoed, or nothing when the caller has done that.
    static void launch(const Ptr& self, std::unique_ptr<AgentEventStream> stream,
                       std::optional<std::string> injectedText) {
        auto& s = st(self);
        MORVANE_CHECK(!s.runTask, "a second run task for one chat");
        auto task = std::make_shared<RunTask>();
        // Two events for two directions: `shutdown` sets `cancel` to break the run's wait for its
        // stream, and the run sets `ended` to release whoever is in `join`.
        task->cancel = std::make_shared<OneShotEvent>();
        task->ended = std::make_shared<OneShotEvent>();
        s.runTask = task;
        asio::co_spawn(s.strand, consume(self, std::move(stream), std::move(injectedText), task),
                       asio::detached);
    }

    static asio::awaitable<void> consume(Ptr self, std::unique_ptr<AgentEventStream> stream,
                                         std::optional<std::string> injectedText,
                                         std::shared_ptr<RunTask> task) {
        // Reads one run's stream to its end, its failure or its cancellation, and passes the
        // events on one at a time. The task comes as a parameter of its own because `finishRun`
        // clears `s.runTask` and may put the next turn's task in its place.
        auto& s = st(self);
        if (injectedText && !injectedText->empty()) {
            AgentEvent echo = s.nextUserTextEvent(std::move(*injectedText));
            co_await ingest(self, std::move(echo));
        }
        std::optional<std::string> failure;
        // The flag catches a cancel that came while the loop was inside `ingest`; the race below
        // catches one that comes during a read.
        while (!task->cancelled) {
            auto reading = nextEvent(*stream);
            auto cancelled = waitFor(task->cancel);
            auto raced = co_await (std::move(reading) || std::move(cancelled));
            // Index 1 is the cancel event. The loop ends without an error, and what is left to
            // settle falls to `finishRun`.
            if (raced.index() == 1) break;
            NextEvent& next = std::get<0>(raced);
            if (next.failure) {
                failure = describe(next.failure);
                break;
            }
            if (!next.event) break;
            co_await ingest(self, std::move(*next.event));
        }
        // Let go of before the closing work, because `finishRun` may prepare and launch the next
        // turn from within this frame, which would otherwise hold the old stream all through it.
        stream.reset();
        if (failure) {
            // The error comes first and the errored finish after it. Both go through `ingest`, so
            // the transcript, the status and the subscribers learn of a broken stream as they
            // would of events from the agent.
            AgentEvent error =
                s.makeEvent(kind::Error{AgentError{.recoverable = false, .message = *failure}});
            co_await ingest(self, std::move(error));
            AgentEvent finished =
                s.makeEvent(SessionRunPolicy::runFinishedKind(RunFinished::Outcome::errored));
            co_await ingest(self, std::move(finished));
        }
        co_await finishRun(self);
        // Set after `finishRun`, so whoever waits in `join` resumes once orphaned approvals are
        // answered and logins copied back. It stands for this run; a queued turn launched by
        // `finishRun` has an event of its own.
        task->ended->set();
    }

    // Closes a run's books: open approvals are answered, a sandbox's logins copied back, and then
    // a conversational chat either takes its queue as the next turn or goes back to waiting, while
    // a chat with a single run is brought to its end.
    static asio::awaitable<void> finishRun(Ptr self) {
        auto& s = st(self);
        // Cleared first, since `mayStart` refuses and `launch` checks while a task is registered,
        // and the queued turn further down has to pass both.
        s.runTask.reset();

        if (!s.pendingApprovals.empty()) {
            // A sorted copy, because ingesting an answer erases its request from
            // `pendingApprovals`, and a loop over the map itself would lose its footing.
            const std::vector<ApprovalRequest> orphans =
                SessionRunPolicy::sortedByCreation(s.pendingApprovals);
            for (const auto& request : orphans) {
                ApprovalResolved answer = SessionRunPolicy::orphanedAnswer(request.id, s.now());
                AgentEvent event = s.makeEvent(kind::ApprovalResolved{std::move(answer)});
                co_await ingest(self, std::move(event));
            }
        }
        // begin: sandbox logins
        co_await syncLoginsBack(self);
        // end: sandbox logins

        if (s.conversational) {
            // A conversational chat keeps its subscribers at this point: their streams span the
            // turns and are finished by `shutdown`, or when the controller goes away.
            if (!SessionRunPolicy::startsQueuedTurn(s.queue.empty(), s.session.status, s.shutDown)) {
                // Input that arrived for a chat that can no longer take it stays queued and
                // visible instead of vanishing; the next turn takes it first.
                s.refreshQueuedState();
                if (SessionRunPolicy::returnsToAwaitingInput(s.session.status)) {
                    s.session.status = SessionStatus::awaitingInput;
                    s.session.updatedAt = s.now();
                }
                co_await syncTranscript(self, false);
                co_return;
            }
            // What was queued during the run goes out as one turn: three waiting messages make one
            // combined input and one echo text. The echo is empty when the entries were silent,
            // and then nothing is ingested for it.
            auto [combined, echoText] = takeQueue(s, std::nullopt, false);
            if (!echoText.empty()) {
                AgentEvent echo = s.nextUserTextEvent(std::move(echoText));
                co_await ingest(self, std::move(echo));
            }
            // The result is not looked at: when the chat is shut down during the preparation,
            // there is no caller here to be told.
            co_await startConversationalTurn(self, std::move(combined));
            co_return;
        }

        // The stream ended without bringing the chat to a terminal status, for instance after a
        // cancel, so an interrupted finish is recorded on its behalf.
        if (!isTerminal(s.session.status)) {
            AgentEvent finished =
                s.makeEvent(SessionRunPolicy::runFinishedKind(RunFinished::Outcome::interrupted));
            co_await ingest(self, std::move(finished));
        }
        co_await syncTranscript(self, false);
        // A chat with a single run has nothing more to report, so its readers get their end here
        // instead of waiting on.
        s.finishSubscribers();
    }

    // The whole queue and then `extra` for the next turn (SessionInputQueue::take).
    static std::pair<AgentInput, std::string> takeQueue(SessionController::State& s,
                                                        std::optional<AgentInput> extra, bool echoExtra) {
        // The queue is emptied in one go and the record's queued state refreshed right after, so a
        // message is not still shown as waiting while it is being sent.
        SessionInputQueue::Taken taken = s.queue.take(std::move(extra), echoExtra);
        s.refreshQueuedState();
        return {std::move(taken.combined), std::move(taken.echo)};
    }

    // begin: sandbox container
    // The container of a sandboxed chat, its agent home prepared on the blocking executor, with
    // the Claude login's token when the broker has one. A missing login does not stop the run:
    // the container starts without the token and the agent says it must sign in. When the CLI's
    // own login is all the user has, the turn ends before the container with what to do instead:
    // the user sees themselves signed in, and the agent's "Not logged in" would not say why.
    static asio::awaitable<std::optional<ContainerSpec>> preparedContainerSpec(Ptr self) {
        // An empty result has several meanings: the chat runs on the host, its container could not
        // be described, the turn was refused, or the user stopped it. `preparationRefusal` and
        // `preparationStopped` tell them apart, and `preparedOrEnded` reads them.
        auto& s = st(self);
        // A refusal may be left over from a preparation whose turn gave up before
        // `preparedOrEnded` read it; it must not end this turn as well.
        s.preparationRefusal.reset();
        if (!s.isSandboxed()) co_return std::nullopt;
        // Gathered on the strand, so that the build on the blocking executor works from this
        // request and not from state that other bodies may be changing.
        SandboxContainerSpec::Request request{.sessionID = s.session.id,
                                              .backend = s.session.backend,
                                              .model = s.session.model,
                                              .project = s.project,
                                              .controlProject = s.isControlProject(),
                                              .workdir = s.worktreeDirectory(),
                                              .transcriptPath = s.transcript->url(),
                                              .secrets = s.secrets};
        std::optional<ContainerSpec> spec;
        std::optional<std::string> refusal;
        const SettingsStore& settings = s.settings;
        std::function<void()> work = [&] {
            try {
                spec =
                    SandboxContainerSpec::build(settings, request, SandboxContainerSpec::processEnvironment);
            } catch (const std::runtime_error& error) {
                // The text of a `runtime_error` becomes the message the run fails with. Another
                // kind of exception leaves just an empty `spec`, and the run then fails with the
                // general message of `sandboxFailure`.
                refusal = error.what();
                logDroppedError(LogCategory::session, "Could not describe the chat's container");
            } catch (...) {
                logDroppedError(LogCategory::session, "Could not describe the chat's container");
            }
        };
        co_await runOn(s.blocking, runBlocking(std::move(work)));
        if (refusal) st(self).preparationRefusal = std::move(refusal);
        std::shared_ptr<ClaudeCredentialBroker> broker = st(self).claudeCredentialBroker;
        // Only the Claude backend takes a token from the broker; for another backend, or without a
        // broker, the description is used as it was built.
        if (!spec || st(self).session.backend != BackendID::claudeCode || !broker) co_return spec;
        // Behind a sign-in that waits for the user this may take as long as the user does: the
        // chat's window hears why it waits and when the wait is over, and a Stop ends the wait at
        // once.
        auto told = std::make_shared<SignInWaitTold>();
        // `told` is shared, so the `end` below speaks for the same announcement that the callback
        // made, however long the broker keeps its copy of the callback.
        ClaudeCredentialBroker::SignInWait waiting = [told, news = st(self).signInWaitNews] {
            told->tell(news);
        };
        auto stop = std::make_shared<OneShotEvent>();
        // Put into the state so that `stopPreparation`, a separate operation on the strand, can
        // reach this wait. It is taken out again once the race is over, so a later Stop does not
        // act on a preparation that has finished.
        st(self).preparationStop = stop;
        st(self).preparationStopped = false;
        std::optional<ClaudeCredentialBroker::Preparation> answer =
            co_await preparedUnlessStopped(broker, *spec, std::move(waiting), stop);
        // Called before the answer is looked at, so the end of the wait is announced for a stopped
        // turn just as for one that goes on.
        told->end();
        st(self).preparationStop.reset();
        if (!answer) {
            // Without this mark `preparedOrEnded` would take the empty container for one that
            // could not be described and report a failure instead of an interruption.
            st(self).preparationStopped = true;
            co_return std::nullopt;
        }
        const ClaudeCredentialBroker::Preparation prepared = std::move(*answer);
        if (std::holds_alternative<ClaudeCredentialBroker::LoginRequired>(prepared)) {
            // Stays false when HOME is unset or empty or no CLI login is found there. The chat
            // then starts its container without a token.
            bool cliLoginOnly = false;
            std::function<void()> look = [&cliLoginOnly] {
                const std::optional<std::string> home = SandboxContainerSpec::processEnvironment("HOME");
                cliLoginOnly = home && !home->empty() && ClaudeLoginKeychain::cliLogin(*home).has_value();
            };
            co_await runOn(st(self).blocking, runBlocking(std::move(look)));
            if (cliLoginOnly) {
                st(self).preparationRefusal = std::string(SessionRunPolicy::cliLoginOnlySandboxRefusal);
                co_return std::nullopt;
            }
        }
        // Filled from either of the two answers that carry a token. With another answer it stays
        // empty and the description is returned unchanged.
        std::optional<std::string> token;
        if (const auto* ready = std::get_if<ClaudeCredentialBroker::Ready>(&prepared))
            token = ready->accessToken;
        if (const auto* refreshed = std::get_if<ClaudeCredentialBroker::Refreshed>(&prepared))
            token = refreshed->accessToken;
        if (token) co_return spec->mergingEnvironment({{"CLAUDE_CODE_OAUTH_TOKEN", *token}});
        co_return spec;
    }

    static asio::awaitable<void> stopPreparation(Ptr self) {
        // The event is there just while the broker is being asked. Outside that time the pointer
        // is empty, this does nothing, and `interrupt` goes on to the backend.
        if (Wakeup stop = st(self).preparationStop) stop->set();
        co_return;
    }

    // The stream of a turn whose preparation is over: the agent's, or the end of a turn the
    // user stopped, that its preparation refused, or whose sandbox could not be described.
    static std::unique_ptr<AgentEventStream> preparedOrEnded(const Ptr& self,
                                                             const std::optional<ContainerSpec>& container) {
        // Null means that the turn may go ahead and the caller asks the backend for its stream.
        // Stop and refusal are tested first, because both also leave the container empty and would
        // otherwise be reported as a failed description. Each `exchange` uses its mark up, so the
        // next turn does not inherit it.
        auto& s = st(self);
        if (std::exchange(s.preparationStopped, false)) return stoppedBeforeStart(s);
        if (std::optional<std::string> refusal = std::exchange(s.preparationRefusal, std::nullopt))
            return failedStream(std::move(*refusal));
        if (sandboxUnavailable(self, container)) return sandboxFailure();
        return nullptr;
    }

    static asio::awaitable<void> syncLoginsBack(Ptr self) {
        // For sandboxed chats alone: takes the logins in the agent's home, whose path is derived
        // from the transcript's, back to where the user's logins are kept. What the work needs is
        // collected on the strand, and the copying runs on the blocking executor.
        auto& s = st(self);
        if (!s.isSandboxed()) co_return;
        const BackendID backend = s.session.backend;
        const std::filesystem::path home = SandboxContainerSpec::agentHomePath(s.transcript->url());
        // Without a broker this is null, and the copy back is called with null.
        std::shared_ptr<ClaudeLoginKeychain> logins =
            s.claudeCredentialBroker ? s.claudeCredentialBroker->logins() : nullptr;
        const SettingsStore& settings = s.settings;
        std::function<void()> work = [backend, home, logins, &settings, secrets = s.secrets] {
            AgentLoginCopyBack::syncClaudeLoginBack(backend, home, logins);
            AgentLoginCopyBack::syncCodexLoginBack(
                backend, home,
                SandboxContainerSpec::codexControlUsesAPIKey(settings, CodexControlAPIKeyStore(secrets)));
        };
        co_await runOn(s.blocking, runBlocking(std::move(work)));
    }
    // end: sandbox container

    static bool mayStart(const Ptr& self) {
        // Asked again after a preparation, because a preparation suspends and the chat may have
        // been shut down or have ended in the meantime.
        const auto& s = st(self);
        return !s.runTask && !isTerminal(s.session.status) && !s.shutDown;
    }

    // False when the chat was shut down meanwhile and the input went nowhere.
    static asio::awaitable<bool> startConversationalTurn(Ptr self, AgentInput input) {
        // `preparingTurn` goes up before the first suspension, so that input arriving during the
        // preparation is queued instead of starting a second turn. From where it comes down until
        // `launch` registers the run nothing suspends, so there is no moment at which the chat
        // looks idle in between.
        auto& s = st(self);
        s.preparingTurn = true;
        s.session.status = SessionStatus::running;
        s.session.updatedAt = s.now();
        std::optional<ContainerSpec> container = co_await preparedContainerSpec(self);
        s.preparingTurn = false;
        // Reported to the caller as false; `sendInput` turns it into an error, so its caller
        // learns that the input was not sent.
        if (s.shutDown) co_return false;
        if (!mayStart(self)) {
            // Already echoed, so it goes back as a silent entry: it is still sent with the next
            // turn, and the transcript does not show it twice.
            if (!input.parts.empty()) {
                QueuedMessage display{makeUUIDString(), input.plainText().value_or(""), {}};
                // Put at the front, so the input keeps its place ahead of messages that were
                // queued during the preparation: with B waiting and A returned, the next turn
                // takes A and then B.
                s.queue.pushFront({std::move(input), std::move(display), true});
                s.refreshQueuedState();
            }
            co_return true;
        }
        std::unique_ptr<AgentEventStream> stream = preparedOrEnded(self, container);
        // With a session id from an earlier run the agent's conversation is continued; without
        // one, as on the first turn or after a revert to the beginning, a new agent is started.
        // When the preparation already supplied an ending, neither call is made.
        if (!stream && s.session.backendSessionID)
            stream = s.backend->resume(s.resumeSpec(std::move(input), true, std::move(container)));
        else if (!stream)
            stream = s.backend->start(s.runSpec(std::move(input), std::move(container)));
        // No text is handed over, because the callers ingest the echo before they come here.
        launch(self, std::move(stream), std::nullopt);
        co_return true;
    }

    static asio::awaitable<void> start(Ptr self, AgentInput prompt) {
        // Begins a chat with its first prompt. A call while a run exists or is being prepared, or
        // after a shutdown, returns without effect; later input goes through `sendInput`, which
        // can queue it.
        auto& s = st(self);
        if (s.runTask || s.preparingTurn || s.shutDown) co_return;
        s.preparingTurn = true;
        s.session.status = SessionStatus::running;
        s.session.lastTurnDisposition = std::nullopt;
        s.session.updatedAt = s.now();
        const std::optional<std::string> text = prompt.plainText();
        if (text && !text->empty()) s.session.lastUserMessageAt = s.now();
        std::optional<ContainerSpec> container = co_await preparedContainerSpec(self);
        s.preparingTurn = false;
        if (!mayStart(self)) co_return;
        std::unique_ptr<AgentEventStream> stream = preparedOrEnded(self, container);
        if (!stream) stream = s.backend->start(s.runSpec(std::move(prompt), container));
        // `consume` ingests this text before it reads the stream, so the prompt gets a lower
        // number in the transcript than the first event of the answer.
        launch(self, std::move(stream), text);
    }

    static asio::awaitable<void> resume(Ptr self) {
        // Picks up the agent's earlier conversation without new input, so there is no text to
        // echo. Without a recorded backend session there is nothing to pick up, and the call
        // returns without effect.
        auto& s = st(self);
        if (s.runTask || s.preparingTurn || !s.session.backendSessionID || s.shutDown) co_return;
        s.preparingTurn = true;
        s.session.status = SessionStatus::running;
        s.session.lastTurnDisposition = std::nullopt;
        s.session.updatedAt = s.now();
        std::optional<ContainerSpec> container = co_await preparedContainerSpec(self);
        s.preparingTurn = false;
        if (!mayStart(self)) co_return;
        std::unique_ptr<AgentEventStream> stream = preparedOrEnded(self, container);
        if (!stream) stream = s.backend->resume(s.resumeSpec(std::nullopt, false, std::move(container)));
        launch(self, std::move(stream), std::nullopt);
    }

    static asio::awaitable<void> sendInput(Ptr self, AgentInput input, std::optional<QueuedMessage> display,
                                           bool echoToTranscript) {
        // A conversational chat has one run for a turn, so its input either joins the queue behind
        // a busy turn or begins a turn of its own. In another chat the input is handed to the
        // backend with `send`.
        auto& s = st(self);
        // A chat that was shut down takes nothing more; the caller learns it was not sent.
        if (s.shutDown) throw BackendError::notRunning();
        s.session.lastTurnDisposition = std::nullopt;
        const std::optional<std::string> text = input.plainText();
        // Needs both the caller's wish and some plain text. Input that consists of other parts is
        // still sent, but it leaves no user message in the transcript.
        const bool echoed = echoToTranscript && text && !text->empty();
        if (echoed) s.session.lastUserMessageAt = s.now();

        if (s.conversational) {
            if (s.runTask || s.preparingTurn) {
                QueuedMessage shown =
                    display ? std::move(*display) : QueuedMessage{makeUUIDString(), text.value_or(""), {}};
                // The last field marks the entry as silent, hence the negation. The echo is not
                // ingested now but when the queue is taken, so the transcript shows the message
                // where the agent got it.
                s.queue.push({std::move(input), std::move(shown), !echoToTranscript});
                s.refreshQueuedState();
                s.session.status = SessionStatus::running;
                s.session.updatedAt = s.now();
                co_return;
            }
            // Entries kept from a turn that could not take them go first.
            auto [combined, echoText] = takeQueue(s, std::move(input), echoToTranscript);
            if (!echoText.empty()) {
                AgentEvent echo = s.nextUserTextEvent(std::move(echoText));
                co_await ingest(self, std::move(echo));
            }
            const bool started = co_await startConversationalTurn(self, std::move(combined));
            // A shutdown during the preparation is reported with the same error as one before the
            // call.
            if (!started) throw BackendError::notRunning();
            co_return;
        }

        // Ingested before `send`, so the user's text is recorded ahead of the events it sets off.
        if (echoed) {
            AgentEvent echo = s.nextUserTextEvent(*text);
            co_await ingest(self, std::move(echo));
        }
        std::shared_ptr<AgentBackend> backend = s.backend;
        co_await backend->send(std::move(input));
        // The chat may have ended while `send` was suspended, and a terminal status must not be
        // turned back into running.
        if (!isTerminal(s.session.status)) {
            s.session.status = SessionStatus::running;
            s.session.updatedAt = s.now();
        }
    }

    static asio::awaitable<std::optional<std::string>> cancelQueuedInput(Ptr self) {
        auto& s = st(self);
        if (s.queue.empty()) co_return std::nullopt;
        // Copied before the queue is cleared, so the caller gets back the text that was shown,
        // whatever settling does to the record afterwards.
        std::optional<std::string> shown = s.session.queuedMessage;
        s.queue.clear();
        s.settleAfterQueueChange();
        co_return shown;
    }

    static asio::awaitable<std::optional<QueuedMessage>> cancelQueuedMessage(Ptr self, std::string id) {
        auto& s = st(self);
        // An id that is no longer queued, such as one a starting turn has just taken, gives
        // nothing and leaves the status alone.
        std::optional<QueuedMessage> removed = s.queue.remove(id);
        if (!removed) co_return std::nullopt;
        s.settleAfterQueueChange();
        co_return removed;
    }

    static asio::awaitable<void> note(Ptr self, NoteEvent payload) {
        // A note takes the same way as the agent's events: it waits for the ingestion turn, gets a
        // number from the transcript and reaches the subscribers. It needs no run to be under way.
        AgentEvent event = st(self).makeEvent(kind::Note{std::move(payload)});
        co_await ingest(self, std::move(event));
    }

    static asio::awaitable<void> join(Ptr self) {
        auto& s = st(self);
        if (!s.runTask) co_return;
        // Copied out first, because `finishRun` lets go of the task before the event is set.
        // Without a run the call returns at once, and the wait covers the current run, not a
        // queued turn that follows it.
        Wakeup done = s.runTask->ended;
        co_await waitFor(done);
    }

    static asio::awaitable<void> shutdown(Ptr self) {
        // Raises the flag before the first suspension, so that `sendInput` refuses and `finishRun`
        // starts no queued turn while the rest goes on. The run is then cancelled, the backend
        // shut down and the run awaited, and after that the transcript is closed. A second call
        // returns at once, even while the first is still at work.
        auto& s = st(self);
        if (s.shutDown) co_return;
        s.shutDown = true;
        std::shared_ptr<RunTask> task = s.runTask;
        if (task) {
            // Both are needed: the flag stops a run that is busy ingesting, the event wakes one
            // that waits for its stream.
            task->cancelled = true;
            task->cancel->set();
        }
        std::shared_ptr<AgentBackend> backend = s.backend;
        co_await backend->shutdown();
        // The cancelled run answers its orphaned approvals before the transcript closes.
        if (s.runTask) co_await join(self);
        // A chat that reached an end of its own keeps that status; one that was still open becomes
        // finished.
        if (!isTerminal(s.session.status)) {
            s.session.status = SessionStatus::finished;
            s.session.updatedAt = s.now();
        }
        co_await syncTranscript(self, true);
        s.finishSubscribers();
    }

    // ----- revert

    static asio::awaitable<std::optional<std::string>> revert(Ptr self, std::uint64_t seq) {
        // Cuts the chat back to just before the user message numbered `seq` and returns that
        // message's text. It returns nothing, and changes nothing, when a turn is running or being
        // prepared, when no event has that number, or when the event is not a user message.
        auto& s = st(self);
        if (s.runTask || s.preparingTurn) co_return std::nullopt;
        const auto target = std::find_if(s.history.begin(), s.history.end(),
                                         [seq](const SharedAgentEvent& e) { return e->seq == seq; });
        if (target == s.history.end()) co_return std::nullopt;
        const auto* message = (*target)->kind.payloadIf<kind::UserText>();
        if (!message) co_return std::nullopt;
        // Copied, because `message` points into an event of the history, which is replaced further
        // down.
        const std::string text = message->text;

        // The rewrite must not interleave with an event being appended (a note of the store's),
        // so it takes the ingestion turn; a run that began meanwhile still refuses it.
        co_await acquireIngest(self);
        if (s.runTask || s.preparingTurn) {
            // The turn is not tied to a scope, so this early way out has to hand it back itself.
            releaseIngest(s);
            co_return std::nullopt;
        }
        // The same events in two forms: the shared pointers become the new history, and the plain
        // copies are what the transcript is rewritten from.
        std::vector<SharedAgentEvent> keptShared;
        std::vector<AgentEvent> kept;
        std::int64_t userMessages = 0;
        // A turn given without an echo (a monitor's batch, a nudge) is a prompt in the CLI's own
        // memory all the same: a run that began with no user message since the last one had one.
        std::int64_t silentPrompts = 0;
        // Tells an echoed prompt from a silent one. For user text, run, run, user text, run, the
        // second run finds no text since the last one: that makes 2 user messages and 1 silent
        // prompt, and 3 is the count handed to the cut of the agent's own transcript.
        bool echoedSinceRun = false;
        for (const auto& e : s.history) {
            if (e->seq >= seq) continue;
            if (e->kind.payloadIf<kind::UserText>()) {
                ++userMessages;
                echoedSinceRun = true;
            } else if (e->kind.payloadIf<kind::SessionStarted>()) {
                if (!echoedSinceRun) ++silentPrompts;
                echoedSinceRun = false;
            }
            keptShared.push_back(e);
            kept.push_back(*e);
        }

        // Filled on the strand while user messages remain. In the other case it stays at its
        // defaults, and the closure below does not look at the agent's transcript.
        detail::NativeTranscriptQuery native;
        if (userMessages > 0)
            native = nativeTranscriptQuery(s);
        else
            // Nothing of the conversation is left: the next run starts the agent afresh rather
            // than resuming what it remembers.
            s.session.backendSessionID = std::nullopt;
        // Counts the reverts of this chat. The same number goes into the record and into the
        // transcript's header, so the two agree on it.
        s.session.revertEpoch += 1;

        std::shared_ptr<TranscriptWriter> writer = s.transcript;
        const std::filesystem::path transcriptPath = s.session.transcriptPath;
        const std::uint64_t epoch = s.session.revertEpoch;
        // Cuts both files back on the blocking executor while the ingestion turn is held. The
        // agent's own transcript comes first and is left out when it cannot be found.
        std::function<void()> rewrite = [&] {
            if (userMessages > 0) {
                if (std::optional<std::filesystem::path> found = detail::locateNativeTranscript(native))
                    SessionController::truncateNativeTranscript(*found, userMessages + silentPrompts);
            }
            std::optional<SessionHeader> header;
            try {
                header = TranscriptReader(transcriptPath).readHeader();
                header->revertEpoch = epoch;
            } catch (...) {
                logDroppedError(LogCategory::transcript,
                                "Could not read the transcript's header for a revert");
                // An unreadable header does not stop the cut: the writer is then called without
                // one, and the kept events are still written.
                header = std::nullopt;
            }
            try {
                writer->truncate(kept, header);
            } catch (...) {
                logDroppedError(LogCategory::transcript, "Could not cut the transcript back");
            }
        };
        co_await runOn(s.blocking, runBlocking(std::move(rewrite)));

        // The state follows once the file work is done and before the turn is released, so a
        // waiting event finds the cut history and its last number. With no event left the count
        // starts from 0.
        s.session.lastSeq = kept.empty() ? 0 : kept.back().seq;
        s.history = std::move(keptShared);
        // Counts the echoed messages alone, unlike the number given to the agent's transcript,
        // which includes the silent prompts.
        s.userTurnCount = userMessages;
        s.pendingApprovals.clear();
        s.session.lastTurnDisposition = std::nullopt;
        s.session.status = SessionStatus::awaitingInput;
        s.session.updatedAt = s.now();
        // Released before the save, which works on a copy of the record and does not touch the
        // transcript, so waiting events need not wait for the store.
        releaseIngest(s);
        co_await saveSession(self);
        co_return text;
    }

    // ----- settings

    static asio::awaitable<void> saveSession(Ptr self) {
        // Writes a copy of the record as it is now; changes made during the save go in with the
        // next one. Without a store this does nothing, and a failure is logged and not passed on.
        auto& s = st(self);
        std::shared_ptr<SessionMetadataStore> store = s.metadataStore;
        if (!store) co_return;
        Session record = s.session;
        std::function<void()> save = [store, record] {
            try {
                store->saveSession(record);
            } catch (...) {
                logDroppedError(LogCategory::store, "Could not save the chat's record");
            }
        };
        co_await runOn(s.blocking, runBlocking(std::move(save)));
    }

    static asio::awaitable<void> applySetting(Ptr self, SettingRule rule) {
        auto& s = st(self);
        // Compared with the record after the rule has run and before the time stamp is set, since
        // a new `updatedAt` would make two otherwise equal records differ. Marking a favourite
        // chat as favourite again thus moves no time and writes nothing.
        const Session before = s.session;
        const SettingChange change = rule(s);
        // Writing a value the record already holds is no change either.
        if (change == SettingChange::none || s.session == before) co_return;
        if (change == SettingChange::stamped) s.session.updatedAt = s.now();
        co_await saveSession(self);
    }

    static asio::awaitable<Session> adoptArchived(Ptr self, Date at) {
        // Stamps the record with the caller's time instead of the clock's and keeps an archive
        // date that is already there. Nothing is saved here; the caller gets the changed record.
        auto& s = st(self);
        s.session.archived = true;
        if (!s.session.archivedAt) s.session.archivedAt = at;
        s.session.updatedAt = at;
        co_return s.session;
    }

    // ----- git figures

    static asio::awaitable<WorktreeStatus> refreshStatus(Ptr self) {
        // Asks git on the blocking executor and copies the figures into the record. They change in
        // memory here and go to the store with a later save.
        auto& s = st(self);
        if (!s.worktreeManager || !s.worktree)
            throw BackendError::unsupported("SessionController has no git context");
        if (!s.project) throw BackendError::unsupported("no project configured");
        std::shared_ptr<WorktreeManaging> manager = s.worktreeManager;
        const Worktree worktree = *s.worktree;
        const Project project = *s.project;
        WorktreeStatus status;
        std::exception_ptr failure;
        std::function<void()> work = [&] {
            try {
                status = manager->status(worktree, project);
            } catch (...) {
                // Carried back as a value and rethrown on the strand, before the record is
                // touched, so a failed query leaves the old figures in place.
                failure = std::current_exception();
            }
        };
        co_await runOn(s.blocking, runBlocking(std::move(work)));
        if (failure) std::rethrow_exception(failure);
        s.session.diffStat = status.diffStat;
        s.session.ahead = status.ahead;
        s.session.behind = status.behind;
        s.session.updatedAt = s.now();
        co_return status;
    }

    static asio::awaitable<void> setLiveDiffStat(Ptr self, DiffStat stat) {
        auto& s = st(self);
        // Replaces the diff figures alone; `ahead` and `behind` keep what the last `refreshStatus`
        // found.
        s.session.diffStat = std::move(stat);
        s.session.updatedAt = s.now();
        co_return;
    }

    // ----- the agent tool's own transcript

    static asio::awaitable<std::optional<std::filesystem::path>> locateNative(Ptr self) {
        auto& s = st(self);
        detail::NativeTranscriptQuery query = nativeTranscriptQuery(s);
        std::optional<std::filesystem::path> found;
        std::function<void()> look = [&] { found = detail::locateNativeTranscript(query); };
        co_await runOn(s.blocking, runBlocking(std::move(look)));
        co_return found;
    }

    // What finding the transcript needs of the state, gathered on the strand so that the
    // search itself can run on the blocking executor.
    static detail::NativeTranscriptQuery nativeTranscriptQuery(const SessionController::State& s) {
        detail::NativeTranscriptQuery query;
        query.backendSessionID = s.session.backendSessionID.value_or("");
        // Before the agent has reported a session id there is nothing to search by, so the query
        // goes back with its other fields at their defaults.
        if (query.backendSessionID.empty()) return query;
        query.transcriptPath = s.session.transcriptPath;
        query.sandboxed = s.isSandboxed();
        query.workingDirectory = s.worktreeDirectory();
        return query;
    }

    static asio::awaitable<std::unique_ptr<AgentEventStream>> subscribe(Ptr self) {
        // The stream carries events ingested from now on; earlier ones are not replayed and come
        // from the history operations. After a shutdown the reader gets a stream that has already
        // ended, as nothing would come to wake it.
        auto& s = st(self);
        auto channel = std::make_shared<AgentEventChannel>();
        if (s.shutDown) {
            channel->finish();
            co_return AgentEventChannel::reader(std::move(channel));
        }
        const std::string id = makeUUIDString();
        s.subscribers.emplace(id, channel);
        // Weak, because the state owns the channel and the channel keeps this callback: a strong
        // pointer would close a circle and keep the controller alive for as long as the subscriber
        // is registered.
        std::weak_ptr<SessionController> weak = self;
        auto strand = s.strand;
        channel->onReaderGone([weak, id, strand] {
            // Posted to the strand, since the reader may go away on another thread, and erasing
            // directly could also change the map while an ingestion is walking through it.
            asio::post(strand, [weak, id] {
                if (auto controller = weak.lock()) controller->state_->subscribers.erase(id);
            });
        });
        co_return AgentEventChannel::reader(std::move(channel));
    }

    static asio::awaitable<SessionController::Snapshot> snapshot(Ptr self) {
        auto& s = st(self);
        // The record and the approvals are copied in one step on the strand, so they belong to the
        // same moment.
        co_return SessionController::Snapshot{s.session,
                                              SessionRunPolicy::sortedByCreation(s.pendingApprovals)};
    }

    static asio::awaitable<std::vector<AgentEvent>> history(Ptr self) {
        std::vector<AgentEvent> copy;
        copy.reserve(st(self).history.size());
        for (const auto& e : st(self).history)
            copy.push_back(*e);
        co_return copy;
    }

    static asio::awaitable<std::vector<AgentEvent>> tail(Ptr self, std::size_t count) {
        const auto& history = st(self).history;
        // Limited to what is there: of 5 events a count of 2 gives the last two, oldest first, and
        // a count of 20 gives all five. The subtraction below thus stays within the history.
        const std::size_t keep = std::min(count, history.size());
        std::vector<AgentEvent> copy;
        copy.reserve(keep);
        for (auto e = history.end() - static_cast<std::ptrdiff_t>(keep); e != history.end(); ++e)
            copy.push_back(**e);
        co_return copy;
    }

    // `known` is how many events the caller already has. With 10 in the history and 7 known, the
    // three from index 7 on are returned, as shared pointers and not copies. When `known` is at or
    // past the end no events are returned, and the size sent along shows a caller that a revert
    // has made the history shorter.
    static asio::awaitable<SessionController::DisplayState> displayState(Ptr self, std::size_t known) {
        auto& s = st(self);
        SessionController::DisplayState state{
            {s.session, SessionRunPolicy::sortedByCreation(s.pendingApprovals)}, s.history.size(), {}};
        if (known < s.history.size())
            state.newEvents.assign(s.history.begin() + static_cast<std::ptrdiff_t>(known), s.history.end());
        co_return state;
    }

    static asio::awaitable<std::shared_ptr<WorktreeManaging>> worktreeManager(Ptr self) {
        co_return st(self).worktreeManager;
    }
    static asio::awaitable<std::optional<Worktree>> worktree(Ptr self) { co_return st(self).worktree; }
    static asio::awaitable<std::optional<Project>> project(Ptr self) { co_return st(self).project; }
};

// ---------------------------------------------------------------------------------------------
// The public face.

using Bodies = SessionControllerBodies;

bool operator==(const SessionController::Snapshot& a, const SessionController::Snapshot& b) {
    return a.session == b.session && a.pendingApprovals == b.pendingApprovals;
}

// `hasWorktree_` is read from the arguments in the initialiser list, before the body moves them
// into the state.
SessionController::SessionController(asio::any_io_executor executor, asio::any_io_executor blockingExecutor,
                                     const SettingsStore& settings, Arguments arguments)
    : hasWorktree_(arguments.worktree.has_value()) {
    state_ = std::make_unique<State>(std::move(executor), std::move(blockingExecutor), settings,
                                     std::move(arguments));
}

SessionController::~SessionController() {
    // A reader still waiting learns that nothing more comes.
    if (state_) state_->finishSubscribers();
}

// The controller has to be owned by a shared pointer from the start, because its operations call
// `shared_from_this`, which throws for an object that no shared pointer owns.
std::shared_ptr<SessionController> SessionController::create(asio::any_io_executor executor,
                                                             asio::any_io_executor blockingExecutor,
                                                             const SettingsStore& settings,
                                                             Arguments arguments) {
    return std::shared_ptr<SessionController>(new SessionController(
        std::move(executor), std::move(blockingExecutor), settings, std::move(arguments)));
}

SessionStatus SessionController::derivedStatus(SessionStatus current, const AgentEvent::Kind& kind,
                                               bool conversational) {
    return SessionRunPolicy::derivedStatus(current, kind, conversational);
}

std::int64_t SessionController::userTurnCount(const std::vector<AgentEvent>& history) {
    return SessionRunPolicy::userTurnCount(history);
}

// The pattern of the operations below: the body's address and its arguments go to `onStrand`, and
// the shared pointer among them keeps the controller alive until the body is done, even if the
// caller lets go. Being a coroutine, the method does nothing until it is awaited, so the
// controller must still exist at that point.
asio::awaitable<SessionController::Snapshot> SessionController::snapshot() {
    co_return co_await onStrand(state_->strand, &Bodies::snapshot, shared_from_this());
}

asio::awaitable<std::shared_ptr<WorktreeManaging>> SessionController::worktreeManager() {
    co_return co_await onStrand(state_->strand, &Bodies::worktreeManager, shared_from_this());
}

asio::awaitable<std::optional<Worktree>> SessionController::worktree() {
    co_return co_await onStrand(state_->strand, &Bodies::worktree, shared_from_this());
}

asio::awaitable<std::optional<Project>> SessionController::project() {
    co_return co_await onStrand(state_->strand, &Bodies::project, shared_from_this());
}

asio::awaitable<std::vector<AgentEvent>> SessionController::transcriptSoFar() {
    co_return co_await onStrand(state_->strand, &Bodies::history, shared_from_this());
}

asio::awaitable<std::vector<AgentEvent>> SessionController::transcriptTail(std::size_t count) {
    co_return co_await onStrand(state_->strand, &Bodies::tail, shared_from_this(), count);
}

asio::awaitable<SessionController::DisplayState> SessionController::displayState(std::size_t knownCount) {
    co_return co_await onStrand(state_->strand, &Bodies::displayState, shared_from_this(), knownCount);
}

asio::awaitable<std::unique_ptr<AgentEventStream>> SessionController::subscribe() {
    co_return co_await onStrand(state_->strand, &Bodies::subscribe, shared_from_this());
}

asio::awaitable<void> SessionController::join() {
    co_await onStrand(state_->strand, &Bodies::join, shared_from_this());
}

asio::awaitable<void> SessionController::start(AgentInput prompt) {
    co_await onStrand(state_->strand, &Bodies::start, shared_from_this(), std::move(prompt));
}

asio::awaitable<void> SessionController::resume() {
    co_await onStrand(state_->strand, &Bodies::resume, shared_from_this());
}

asio::awaitable<void> SessionController::sendInput(AgentInput input, std::optional<QueuedMessage> display,
                                                   bool echoToTranscript) {
    co_await onStrand(state_->strand, &Bodies::sendInput, shared_from_this(), std::move(input),
                      std::move(display), echoToTranscript);
}

asio::awaitable<std::optional<std::string>> SessionController::cancelQueuedInput() {
    co_return co_await onStrand(state_->strand, &Bodies::cancelQueuedInput, shared_from_this());
}

asio::awaitable<std::optional<QueuedMessage>> SessionController::cancelQueuedMessage(std::string id) {
    co_return co_await onStrand(state_->strand, &Bodies::cancelQueuedMessage, shared_from_this(),
                                std::move(id));
}

asio::awaitable<void> SessionController::note(std::string text, std::optional<std::string> icon,
                                              bool autoshipShipped, bool lockEvent,
                                              std::optional<NoteLock> lock,
                                              std::optional<std::string> toolCallID) {
    // The last three fields have fixed values here and are not open to callers of this method.
    // `autoshipShipped` is the one that ingestion copies into the record as
    // `lastEventWasAutoship`.
    NoteEvent payload{.text = std::move(text),
                      .icon = std::move(icon),
                      .autoshipShipped = autoshipShipped,
                      .lockEvent = lockEvent,
                      .lock = std::move(lock),
                      .toolCallID = std::move(toolCallID),
                      .vmMonitor = false,
                      .narratesTool = false,
                      .processStall = std::nullopt};
    co_await onStrand(state_->strand, &Bodies::note, shared_from_this(), std::move(payload));
}

// Hands the decision to the backend and records nothing itself. The request leaves
// `pendingApprovals` when an event that resolves it is ingested, or when `finishRun` answers it as
// an orphan.
asio::awaitable<void> SessionController::respondToApproval(ApprovalID id, Decision decision,
                                                           std::string decidedBy) {
    std::shared_ptr<AgentBackend> backend = state_->backend;
    co_await backend->respond(std::move(id), std::move(decision), std::move(decidedBy));
}

asio::awaitable<void> SessionController::interrupt() {
    // A turn still preparing has no agent to interrupt yet: its wait ends instead.
    co_await onStrand(state_->strand, &Bodies::stopPreparation, shared_from_this());
    // The backend is told in either case, whether or not a preparation was waiting. A run under
    // way then ends through its own stream, not here.
    std::shared_ptr<AgentBackend> backend = state_->backend;
    co_await backend->interrupt();
}

asio::awaitable<void> SessionController::skipToolCall(ToolCall call) {
    std::shared_ptr<AgentBackend> backend = state_->backend;
    co_await backend->skipToolCall(std::move(call));
}

asio::awaitable<void> SessionController::resolveProcessStall(std::string stallID, bool kill) {
    std::shared_ptr<AgentBackend> backend = state_->backend;
    co_await backend->resolveProcessStall(std::move(stallID), kill);
}

asio::awaitable<std::optional<std::string>> SessionController::revert(std::uint64_t seq) {
    co_return co_await onStrand(state_->strand, &Bodies::revert, shared_from_this(), seq);
}

// ----- settings: each rule says what it changed; the body stamps and saves accordingly.

namespace {

// Outside a Control project's orchestration chat, clearing is always allowed and ordinary
// efforts come and go freely; orchestration is entered only from orchestration, and a Control
// project's orchestration chat never leaves it.
bool acceptsEffort(const SessionController::State& s, const std::optional<std::string>& effort) {
    // The Control project is tested ahead of the missing effort: clearing the effort would
    // otherwise be accepted by the next line and take the chat out of orchestration.
    const bool current = OrchestrationMode::isOrchestra(s.session.effort);
    const bool wanted = OrchestrationMode::isOrchestra(effort);
    if (current && s.isControlProject()) return wanted;
    if (!effort) return true;
    if (wanted) return current;
    return true;
}

} // namespace

asio::awaitable<void> SessionController::rename(std::string title) {
    // Trimmed before the rule is made, so a title of nothing but blanks counts as empty and the
    // old one stays.
    SettingRule rule = [title = text::trimmed(title)](State& s) {
        if (title.empty()) return SettingChange::none;
        s.session.title = title;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setModel(std::optional<std::string> model) {
    // Changes the record and does not tell a run under way; the next container preparation reads
    // the model from there. Once it is cleared, the next session start fills in the model the
    // agent reports.
    SettingRule rule = [model = std::move(model)](State& s) {
        s.session.model = model;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setEffort(std::optional<std::string> effort) {
    SettingRule rule = [effort = std::move(effort)](State& s) {
        // A refused effort is dropped without an error: the record stays as it is and nothing is
        // saved.
        if (!acceptsEffort(s, effort)) return SettingChange::none;
        s.session.effort = effort;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setSummary(std::string summary) {
    SettingRule rule = [summary = std::move(summary)](State& s) {
        s.session.summary = summary;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setKeywords(std::string keywords) {
    SettingRule rule = [keywords = std::move(keywords)](State& s) {
        if (s.session.keywords == keywords) return SettingChange::none;
        s.session.keywords = keywords;
        // Saved without moving `updatedAt`, so new keywords do not make the chat look recently
        // used.
        return SettingChange::silent;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setDisposition(TurnDisposition disposition) {
    SettingRule rule = [disposition](State& s) {
        // Accepted just while the chat waits for input. A verdict that arrives after the next turn
        // has begun would describe the wrong turn, and `start`, `resume` and `sendInput` have
        // cleared the old one by then.
        if (s.session.status != SessionStatus::awaitingInput || s.session.lastTurnDisposition == disposition)
            return SettingChange::none;
        s.session.lastTurnDisposition = disposition;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setAuto(bool enabled) {
    SettingRule rule = [enabled](State& s) {
        s.session.auto_ = enabled;
        // Shipping on its own needs the approvals to be automatic too.
        if (!enabled) s.session.autoShip = false;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setAutoShip(bool enabled) {
    // Switching on is limited to a Control project; it turns automatic approval on as well and
    // clears the marks of an earlier failure or conflict. Switching off works in other projects
    // too and leaves `auto_` as it is.
    SettingRule rule = [enabled](State& s) {
        if (!enabled) {
            s.session.autoShip = false;
            return SettingChange::stamped;
        }
        if (!s.isControlProject()) return SettingChange::none;
        s.session.autoShip = true;
        s.session.auto_ = true;
        s.session.autoShipFailed = false;
        s.session.autoShipConflict = false;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setShipBranch(std::optional<std::string> branch) {
    // A blank name counts as none: " main " is stored as "main", while a name of spaces clears the
    // setting just as a missing one does.
    std::optional<std::string> stored;
    if (branch) {
        std::string trimmedBranch = text::trimmed(*branch);
        if (!trimmedBranch.empty()) stored = std::move(trimmedBranch);
    }
    SettingRule rule = [stored = std::move(stored)](State& s) {
        s.session.shipBranch = stored;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::markAutoShipFailed() {
    // Turns shipping off along with setting the mark, so it stays off until `setAutoShip(true)`,
    // which also removes the mark.
    SettingRule rule = [](State& s) {
        s.session.autoShip = false;
        s.session.autoShipFailed = true;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::clearAutoShipFailed() {
    SettingRule rule = [](State& s) {
        // Removes the mark alone, without switching shipping back on. With no mark set there is
        // nothing to save.
        if (!s.session.autoShipFailed) return SettingChange::none;
        s.session.autoShipFailed = false;
        return SettingChange::silent;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::markAutoShipConflict() {
    // Unlike a failure, a conflict leaves `autoShip` as it is.
    SettingRule rule = [](State& s) {
        s.session.autoShipConflict = true;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::clearAutoShipConflict() {
    SettingRule rule = [](State& s) {
        if (!s.session.autoShipConflict) return SettingChange::none;
        s.session.autoShipConflict = false;
        return SettingChange::silent;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setUnseenCompletion(bool unseen) {
    SettingRule rule = [unseen](State& s) {
        // Saved silently, so that looking at a chat does not change its `updatedAt`.
        if (s.session.unseenCompletion == unseen) return SettingChange::none;
        s.session.unseenCompletion = unseen;
        return SettingChange::silent;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setFavorite(bool favorite) {
    SettingRule rule = [favorite](State& s) {
        s.session.favorite = favorite;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<void> SessionController::setArchived(bool archived) {
    // Archiving a chat that is already archived keeps the first date. Taking it out clears the
    // date, so the next archiving gets a new one.
    SettingRule rule = [archived](State& s) {
        s.session.archived = archived;
        if (!archived)
            s.session.archivedAt = std::nullopt;
        else if (!s.session.archivedAt)
            s.session.archivedAt = s.now();
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<Session> SessionController::adoptArchived(Date at) {
    co_return co_await onStrand(state_->strand, &Bodies::adoptArchived, shared_from_this(), at);
}

asio::awaitable<void> SessionController::setParent(std::optional<std::string> ref,
                                                   std::optional<SessionID> sessionID) {
    // Both references are written together, so a call with neither detaches the chat from its
    // parent.
    SettingRule rule = [ref = std::move(ref), sessionID = std::move(sessionID)](State& s) {
        s.session.parentRef = ref;
        s.session.parentSessionID = sessionID;
        return SettingChange::stamped;
    };
    co_await onStrand(state_->strand, &Bodies::applySetting, shared_from_this(), std::move(rule));
}

asio::awaitable<WorktreeStatus> SessionController::refreshStatus() {
    co_return co_await onStrand(state_->strand, &Bodies::refreshStatus, shared_from_this());
}

asio::awaitable<void> SessionController::setLiveDiffStat(DiffStat stat) {
    co_await onStrand(state_->strand, &Bodies::setLiveDiffStat, shared_from_this(), std::move(stat));
}

asio::awaitable<std::optional<std::filesystem::path>> SessionController::locateNativeTranscript() {
    co_return co_await onStrand(state_->strand, &Bodies::locateNative, shared_from_this());
}

asio::awaitable<std::optional<std::string>> SessionController::nativeTranscriptURL() {
    // The search hops onto the strand by itself; turning the path into a URL needs no state and
    // happens outside it.
    std::optional<std::filesystem::path> path = co_await locateNativeTranscript();
    if (!path) co_return std::nullopt;
    co_return detail::fileURL(*path);
}

asio::awaitable<void> SessionController::shutdown() {
    co_await onStrand(state_->strand, &Bodies::shutdown, shared_from_this());
}

} // namespace morvane
