/*
 * Hands the jobs of submitters to registered workers and resumes each submitter with a result or
 * with nothing. The public methods bind the queue to an executor and then run their bodies on one
 * strand, which takes the place of a lock for the job and worker tables. A job waits in `pending`,
 * moves to `inFlight` when it is sent, and ends by a result, by its deadline or by the loss of its
 * last permitted worker. Whatever frees a worker or adds a job must be followed by a dispatch, or
 * waiting jobs stay put.
 */
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// CLOCK_BOOTTIME: a deadline keeps running while the machine sleeps, so a job given up on
// before a suspend is not waited for again after it.
struct MeshIntelligenceQueueBootTime {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<MeshIntelligenceQueueBootTime>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

class MeshIntelligenceQueueBootClock final : public MonotonicClock {
public:
    std::uint64_t nowNanos() const override {
        return static_cast<std::uint64_t>(MeshIntelligenceQueueBootTime::now().time_since_epoch().count());
    }
    // A cancelled wait returns normally, since as_tuple turns the timer's error into a value. The
    // caller has to tell cancellation from a deadline reached, as deadlineTask does with its flag.
    asio::awaitable<void> sleepUntil(std::uint64_t deadline) override {
        if (deadline <= nowNanos()) co_return;
        auto executor = co_await asio::this_coro::executor;
        asio::basic_waitable_timer<MeshIntelligenceQueueBootTime> timer(executor);
        // The time point counts in signed 64 bits: a larger deadline would turn negative and be
        // due at once.
        const auto at = std::min<std::uint64_t>(deadline, std::numeric_limits<std::int64_t>::max());
        timer.expires_at(MeshIntelligenceQueueBootTime::time_point(std::chrono::nanoseconds(at)));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

// Seconds from a submitter, as nanoseconds: anything not above zero (NaN included) is due at
// once, anything beyond a century saturates.
std::uint64_t meshIntelligenceQueueNanos(double seconds) {
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) return 0;
    // 2.5 seconds gives 2,500,000,000. The cap of a hundred years is about 3.15e18 nanoseconds,
    // which still fits a signed 64-bit count.
    return static_cast<std::uint64_t>(std::min(seconds, longest) * 1e9);
}

IntelligencePriority meshIntelligenceQueuePriority(const std::optional<IntelligencePriority>& priority) {
    return priority.value_or(IntelligencePriority::background());
}

} // namespace

// Shared, so that a call under way keeps it alive while a sleeping deadline holds it only weakly.
// The tables and `nextSeq` are touched on the strand alone.
struct MeshIntelligenceQueue::State : std::enable_shared_from_this<MeshIntelligenceQueue::State> {
    using Resume = asio::any_completion_handler<void(std::optional<WireIntelligenceResult>)>;

    // The one-shot resumption of a waiting submitter, on the submitter's executor.
    struct Continuation {
        asio::any_io_executor executor;
        Resume handler;
    };
    struct Worker {
        std::string deviceID;
        std::string connectionID;
        IntelligenceWorkerProfile profile;
        SendRequest send;
        // The ids of the jobs sent to this worker. It must match `State::inFlight`: an id left
        // behind here would take up one of the worker's places for good.
        std::set<std::string> inFlight;
    };
    struct Job {
        WireIntelligenceRequest request;
        // Given once at submission and kept through a retry, so a returned job goes ahead of later
        // ones of the same priority.
        std::uint64_t seq = 0;
        // Counts the times the job was handed to a worker, not the failures.
        std::int64_t attempts = 0;
        // Held by pointer: Asio's type-erased handler must never be copied, and the job lists
        // would copy what they cannot move without throwing.
        std::unique_ptr<Continuation> continuation;
    };
    struct Sent {
        Job job;
        // The only device whose result is accepted for this job.
        std::string deviceID;
    };
    // A deadline task's handle: the flag is what keeps a cancelled task from expiring anything,
    // the signal only wakes it early.
    struct Deadline {
        bool cancelled = false;
        asio::cancellation_signal signal;
    };

    // A worker takes new jobs while it has fewer than this in flight.
    std::int64_t perWorkerCap = 1;
    std::int64_t maxAttempts = 2;
    double defaultDeadline = 60;
    std::shared_ptr<MonotonicClock> clock;

    std::mutex bindMutex; // guards `executor` and `strand` until they are set
    asio::any_io_executor executor;
    asio::any_io_executor strand;

    std::map<std::string, Worker> workers; // ordered by device ID: the tie-break of equal strength
    // In no fixed order between dispatches, which sort it first.
    std::vector<Job> pending;
    std::map<std::string, Sent> inFlight;
    // By request id, from submission until the job ends, whether it waits or is in flight. A retry
    // does not restart the time.
    std::map<std::string, std::shared_ptr<Deadline>> deadlines;
    std::uint64_t nextSeq = 0;
};

struct MeshIntelligenceQueueBodies {
    using State = MeshIntelligenceQueue::State;
    using Job = State::Job;
    using SendRequest = MeshIntelligenceQueue::SendRequest;
    using Worker = State::Worker;

    static void checkOnStrand(const State& s) { MORVANE_CHECK_ON_STRAND(HeldStrand{s.strand}); }

    static void resume(Job& job, std::optional<WireIntelligenceResult> value) {
        // Never inline: the submitter resumes once this step on the strand is done.
        std::unique_ptr<State::Continuation> continuation = std::move(job.continuation);
        // The continuation has been moved out of the job, so resuming the same job again does
        // nothing.
        if (!continuation) return;
        asio::any_io_executor executor = continuation->executor;
        asio::post(executor, [continuation = std::shared_ptr<State::Continuation>(std::move(continuation)),
                              value = std::move(value)]() mutable {
            std::move(continuation->handler)(std::move(value));
        });
    }

    // Desktops may take any job, other devices only those whose priority allows mobile execution.
    static bool eligible(const Worker& worker, const IntelligencePriority& priority) {
        return priority.allowsMobileExecution() ||
               worker.profile.deviceClass == IntelligenceDeviceClass::desktop();
    }

    // Busy workers count too: a job may be queued to wait for one of them.
    static bool anyEligible(const State& s, const std::optional<IntelligencePriority>& priority) {
        const IntelligencePriority wanted = meshIntelligenceQueuePriority(priority);
        return std::any_of(s.workers.begin(), s.workers.end(),
                           [&](const auto& entry) { return eligible(entry.second, wanted); });
    }

    // Ids key the tables, so a second job under a live id would overwrite the first one's entries.
    static bool isLive(const State& s, const std::string& id) {
        return s.deadlines.contains(id) || s.inFlight.contains(id) ||
               std::any_of(s.pending.begin(), s.pending.end(),
                           [&](const Job& job) { return job.request.id == id; });
    }

    static void cancelDeadline(State& s, const std::string& id) {
        auto found = s.deadlines.find(id);
        if (found == s.deadlines.end()) return;
        std::shared_ptr<State::Deadline> deadline = std::move(found->second);
        s.deadlines.erase(found);
        // The flag goes up before the signal: a task whose timer has already fired, but which has
        // not yet run on, then still finds itself cancelled. The local pointer keeps the signal
        // alive while it is emitted.
        deadline->cancelled = true;
        deadline->signal.emit(asio::cancellation_type::terminal);
    }

    // The strongest idle worker that may take the priority; of equal strength the smallest
    // device ID, which the map's order gives as the first found.
    static Worker* bestIdleWorker(State& s, const IntelligencePriority& priority) {
        Worker* best = nullptr;
        std::int64_t bestRank = 0;
        for (auto& [deviceID, worker] : s.workers) {
            if (!eligible(worker, priority)) continue;
            if (static_cast<std::int64_t>(worker.inFlight.size()) >= s.perWorkerCap) continue;
            const std::int64_t rank = worker.profile.powerRank();
            // The first idle worker is taken whatever its rank, even zero or below; after that
            // only a higher rank wins. With ranks a=2, b=3 and c=3, all idle, the choice is b.
            if (!best || rank > bestRank) {
                best = &worker;
                bestRank = rank;
            }
        }
        return best;
    }

    // Takes its arguments by value, because it runs on after dispatch has returned, when the
    // worker may already be gone.
    static asio::awaitable<void> deliver(SendRequest send, WireIntelligenceRequest request) {
        if (!send) co_return;
        try {
            auto operation = send(std::move(request));
            co_await std::move(operation);
        } catch (const std::exception&) {
            // An unsent job shows up as its deadline passing.
            logDroppedError(LogCategory::mesh, "An intelligence job could not be sent to its worker");
        }
    }

    static void dispatch(State& s) {
        if (s.pending.empty()) return;
        // Higher priority first, then the earlier submission: rank 2 with seq 7 goes before rank 1
        // with seq 3.
        std::stable_sort(s.pending.begin(), s.pending.end(), [](const Job& a, const Job& b) {
            const std::int64_t rankA = meshIntelligenceQueuePriority(a.request.priority).rank();
            const std::int64_t rankB = meshIntelligenceQueuePriority(b.request.priority).rank();
            if (rankA != rankB) return rankA > rankB;
            return a.seq < b.seq;
        });
        std::size_t index = 0;
        while (index < s.pending.size()) {
            Worker* worker =
                bestIdleWorker(s, meshIntelligenceQueuePriority(s.pending[index].request.priority));
            // A job without a free worker does not hold up the rest: while the only desktop is
            // busy, a later job that allows mobile execution can still go to an idle phone.
            if (!worker) {
                ++index;
                continue;
            }
            // The index stays where it is after the removal, since the next job moves into this
            // position.
            Job job = std::move(s.pending[index]);
            s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(index));
            ++job.attempts;
            const std::string id = job.request.id;
            // A copy is sent, and the original stays with the job in case it has to go to another
            // worker.
            WireIntelligenceRequest request = job.request;
            // Both records are in place before the send starts, so an answer finds its job however
            // soon it comes. The send runs on the plain executor, and a slow one does not occupy
            // the strand.
            worker->inFlight.insert(id);
            s.inFlight.insert_or_assign(id, State::Sent{std::move(job), worker->deviceID});
            asio::co_spawn(s.executor, deliver(worker->send, std::move(request)), asio::detached);
        }
    }

    // The jobs of a worker that has just been taken out of `workers`.
    static void release(State& s, const Worker& removed) {
        // The worker must already be out of the map, or the dispatch that the callers make
        // afterwards could hand the jobs straight back to it.
        for (const std::string& id : removed.inFlight) {
            auto found = s.inFlight.find(id);
            if (found == s.inFlight.end()) continue;
            Job job = std::move(found->second.job);
            s.inFlight.erase(found);
            // With a maximum of 2, the loss of the first worker puts the job back in the queue,
            // and the loss of the second ends it without a result.
            if (job.attempts < s.maxAttempts) {
                // Its deadline keeps running, and its `seq` puts it back in its place.
                s.pending.push_back(std::move(job));
                continue;
            }
            cancelDeadline(s, id);
            resume(job, std::nullopt);
        }
    }

    // Holds the state weakly, so that a long deadline does not keep an abandoned queue alive, and
    // the clock strongly, because it sleeps on it.
    static asio::awaitable<void> deadlineTask(std::weak_ptr<State> weak,
                                              std::shared_ptr<MonotonicClock> clock, std::string id,
                                              std::uint64_t nanos,
                                              std::shared_ptr<State::Deadline> deadline) {
        co_await sleepFor(*clock, nanos);
        if (deadline->cancelled) co_return;
        std::shared_ptr<State> s = weak.lock();
        if (!s) co_return;
        expire(*s, id, deadline);
    }

    // The task is spawned on the strand, because expiry changes the tables directly.
    static void armDeadline(State& s, const std::string& id, double seconds) {
        auto deadline = std::make_shared<State::Deadline>();
        s.deadlines[id] = deadline;
        auto task =
            deadlineTask(s.weak_from_this(), s.clock, id, meshIntelligenceQueueNanos(seconds), deadline);
        // The completion holds the deadline, so the signal outlives every use of its slot.
        asio::co_spawn(
            s.strand, std::move(task),
            asio::bind_cancellation_slot(deadline->signal.slot(), [deadline](std::exception_ptr) {}));
    }

    static void expire(State& s, const std::string& id, const std::shared_ptr<State::Deadline>& deadline) {
        checkOnStrand(s);
        auto entry = s.deadlines.find(id);
        // An id may be used again once its job has ended. Comparing the handle itself keeps the
        // deadline of an earlier job from ending a later one of the same name.
        if (entry == s.deadlines.end() || entry->second != deadline) return;
        s.deadlines.erase(entry);
        auto waiting = std::find_if(s.pending.begin(), s.pending.end(),
                                    [&](const Job& job) { return job.request.id == id; });
        if (waiting != s.pending.end()) {
            Job job = std::move(*waiting);
            s.pending.erase(waiting);
            // No dispatch is needed here: a job that was still waiting held no worker.
            resume(job, std::nullopt);
            return;
        }
        auto sent = s.inFlight.find(id);
        if (sent == s.inFlight.end()) return;
        Job job = std::move(sent->second.job);
        const std::string deviceID = std::move(sent->second.deviceID);
        s.inFlight.erase(sent);
        // The worker stays registered and its place is free again. Should its answer still arrive,
        // receiveResult finds no job for it and drops it.
        if (auto worker = s.workers.find(deviceID); worker != s.workers.end())
            worker->second.inFlight.erase(id);
        resume(job, std::nullopt);
        dispatch(s);
    }

    static asio::awaitable<void> registerWorker(std::shared_ptr<State> s, std::string deviceID,
                                                std::string connectionID, IntelligenceWorkerProfile profile,
                                                SendRequest send) {
        checkOnStrand(*s);
        // A device that registers again replaces its former connection. Jobs sent over the old one
        // are requeued or ended first, and the new entry starts with nothing in flight.
        if (auto found = s->workers.find(deviceID); found != s->workers.end()) {
            Worker previous = std::move(found->second);
            s->workers.erase(found);
            release(*s, previous);
        }
        s->workers.insert_or_assign(
            deviceID, Worker{deviceID, std::move(connectionID), std::move(profile), std::move(send), {}});
        dispatch(*s);
        co_return;
    }

    static asio::awaitable<void> unregisterWorker(std::shared_ptr<State> s, std::string deviceID,
                                                  std::string connectionID) {
        checkOnStrand(*s);
        auto found = s->workers.find(deviceID);
        // Only the connection that registered the device can remove it: if a device has moved from
        // connection 1 to connection 2, a late goodbye from 1 changes nothing.
        if (found == s->workers.end() || found->second.connectionID != connectionID) co_return;
        Worker removed = std::move(found->second);
        s->workers.erase(found);
        release(*s, removed);
        dispatch(*s);
    }

    static asio::awaitable<bool> hasEligibleWorker(std::shared_ptr<State> s,
                                                   std::optional<IntelligencePriority> priority) {
        checkOnStrand(*s);
        co_return anyEligible(*s, priority);
    }

    static asio::awaitable<std::size_t> workerCount(std::shared_ptr<State> s) {
        checkOnStrand(*s);
        co_return s->workers.size();
    }

    static void enqueue(State& s, WireIntelligenceRequest request, double deadlineSeconds,
                        std::unique_ptr<State::Continuation> continuation) {
        checkOnStrand(s);
        const std::string id = request.id;
        s.pending.push_back(Job{std::move(request), s.nextSeq++, 0, std::move(continuation)});
        // Armed before the dispatch, so the time spent waiting for a worker counts towards the
        // deadline.
        armDeadline(s, id, deadlineSeconds);
        dispatch(s);
    }

    static asio::awaitable<std::optional<WireIntelligenceResult>>
    submit(std::shared_ptr<State> s, WireIntelligenceRequest request, double deadlineSeconds) {
        checkOnStrand(*s);
        // Refused at once, without queueing, when no registered worker could ever take the job or
        // when its id is already in use.
        if (!anyEligible(*s, request.priority) || isLive(*s, request.id)) co_return std::nullopt;
        // The job is queued in the same step on the strand as the submitter suspends.
        auto initiation = [&s, &request, deadlineSeconds](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            // Built in place: Asio 1.81's handler recurses when it is move-assigned.
            auto continuation = std::unique_ptr<State::Continuation>(
                new State::Continuation{std::move(executor), State::Resume(std::move(handler))});
            enqueue(*s, std::move(request), deadlineSeconds, std::move(continuation));
        };
        auto wait =
            asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<WireIntelligenceResult>)>(
                initiation, asio::use_awaitable);
        std::optional<WireIntelligenceResult> result = co_await std::move(wait);
        // A worker's error ends the job without a retry, and the submitter sees the same empty
        // answer as for a missed deadline.
        if (!result || result->error) co_return std::nullopt;
        co_return result;
    }

    static asio::awaitable<void> receiveResult(std::shared_ptr<State> s, WireIntelligenceResult result,
                                               std::string from) {
        checkOnStrand(*s);
        auto sent = s->inFlight.find(result.id);
        // Late answers end here: if the job has expired, or has been given to another device after
        // its first worker was lost, the first worker's result is ignored.
        if (sent == s->inFlight.end() || sent->second.deviceID != from) co_return;
        Job job = std::move(sent->second.job);
        s->inFlight.erase(sent);
        // The id is read from the result several times, so the result is moved away only in the
        // resumption below.
        cancelDeadline(*s, result.id);
        if (auto worker = s->workers.find(from); worker != s->workers.end())
            worker->second.inFlight.erase(result.id);
        resume(job, std::move(result));
        dispatch(*s);
    }
};

MeshIntelligenceQueue::MeshIntelligenceQueue(asio::any_io_executor executor, std::int64_t perWorkerCap,
                                             std::int64_t maxAttempts, double defaultDeadlineSeconds,
                                             std::shared_ptr<MonotonicClock> clock)
    : perWorkerCap_(perWorkerCap), maxAttempts_(maxAttempts), defaultDeadline_(defaultDeadlineSeconds),
      state_(std::make_shared<State>()) {
    state_->perWorkerCap = perWorkerCap;
    state_->maxAttempts = maxAttempts;
    state_->defaultDeadline = defaultDeadlineSeconds;
    state_->clock = clock ? std::move(clock) : std::make_shared<MeshIntelligenceQueueBootClock>();
    // Without an executor the queue stays unbound until its first call.
    if (executor) {
        state_->executor = executor;
        state_->strand = asio::make_strand(executor);
    }
}

MeshIntelligenceQueue::MeshIntelligenceQueue(std::int64_t perWorkerCap, std::int64_t maxAttempts,
                                             double defaultDeadlineSeconds)
    : MeshIntelligenceQueue(asio::any_io_executor(), perWorkerCap, maxAttempts, defaultDeadlineSeconds) {}

// Drops only the queue's own hold on the state; calls still running keep theirs and can finish.
MeshIntelligenceQueue::~MeshIntelligenceQueue() = default;

// The first call binds an unbound queue to its caller's executor, and later calls keep that one
// even if they come from another. The mutex is needed because first calls may arrive on different
// threads, before there is a strand to order them.
asio::awaitable<std::shared_ptr<MeshIntelligenceQueue::State>> MeshIntelligenceQueue::state() {
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    std::lock_guard guard(state_->bindMutex);
    if (!state_->strand) {
        state_->executor = caller;
        state_->strand = asio::make_strand(caller);
    }
    co_return state_;
}

asio::awaitable<void> MeshIntelligenceQueue::registerWorker(std::string deviceID, std::string connectionID,
                                                            IntelligenceWorkerProfile profile,
                                                            SendRequest send) {
    std::shared_ptr<State> s = co_await state();
    auto work = MeshIntelligenceQueueBodies::registerWorker(s, std::move(deviceID), std::move(connectionID),
                                                            std::move(profile), std::move(send));
    co_await runOn(s->strand, std::move(work));
}

asio::awaitable<void> MeshIntelligenceQueue::unregisterWorker(std::string deviceID,
                                                              std::string connectionID) {
    std::shared_ptr<State> s = co_await state();
    auto work =
        MeshIntelligenceQueueBodies::unregisterWorker(s, std::move(deviceID), std::move(connectionID));
    co_await runOn(s->strand, std::move(work));
}

asio::awaitable<bool> MeshIntelligenceQueue::hasEligibleWorker(std::optional<IntelligencePriority> priority) {
    std::shared_ptr<State> s = co_await state();
    auto work = MeshIntelligenceQueueBodies::hasEligibleWorker(s, std::move(priority));
    co_return co_await runOn(s->strand, std::move(work));
}

asio::awaitable<std::optional<WireIntelligenceResult>>
MeshIntelligenceQueue::submit(WireIntelligenceRequest request) {
    // Read before the request is moved into the call below. A deadline in the request goes before
    // the queue's default.
    const double deadline = request.deadlineSeconds.value_or(defaultDeadline_);
    auto operation = submit(std::move(request), deadline);
    co_return co_await std::move(operation);
}

asio::awaitable<std::optional<WireIntelligenceResult>>
MeshIntelligenceQueue::submit(WireIntelligenceRequest request, double deadlineSeconds) {
    std::shared_ptr<State> s = co_await state();
    auto work = MeshIntelligenceQueueBodies::submit(s, std::move(request), deadlineSeconds);
    co_return co_await runOn(s->strand, std::move(work));
}

asio::awaitable<void> MeshIntelligenceQueue::receiveResult(WireIntelligenceResult result, std::string from) {
    std::shared_ptr<State> s = co_await state();
    auto work = MeshIntelligenceQueueBodies::receiveResult(s, std::move(result), std::move(from));
    co_await runOn(s->strand, std::move(work));
}

asio::awaitable<std::size_t> MeshIntelligenceQueue::workerCount() {
    std::shared_ptr<State> s = co_await state();
    auto work = MeshIntelligenceQueueBodies::workerCount(s);
    co_return co_await runOn(s->strand, std::move(work));
}

} // namespace morvane
