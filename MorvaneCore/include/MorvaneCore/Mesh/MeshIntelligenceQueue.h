#pragma once

// Hands model jobs to the devices of the mesh that offer to run them (its workers) and waits for
// their answers. The most urgent job goes to the strongest idle worker that may take it; a job
// ends by its deadline at the latest, which runs from submission and covers waiting, the time on
// a worker and a second attempt; a job whose worker goes away goes back to the queue while it
// has been sent fewer than `maxAttempts` times; a result is taken only from the device that holds
// its job, and one for a job that has ended is dropped.
//
// An actor on a strand of its own: every operation hops onto it and resumes its caller on the
// caller's executor. Jobs are sent from tasks off the strand, so a stuck link never holds the
// queue up; whether a send arrived is never observed. Deadline tasks hold the queue weakly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {

class MonotonicClock;

class MeshIntelligenceQueue {
public:
    // Delivers a job to a worker over its link; callable from any thread.
    using SendRequest = std::function<boost::asio::awaitable<void>(WireIntelligenceRequest)>;

    // The strand is made on `executor` (an I/O executor: deadlines are timers on it). Deadlines
    // are measured on `clock`, by default one that keeps counting while the machine sleeps.
    MeshIntelligenceQueue(boost::asio::any_io_executor executor, std::int64_t perWorkerCap = 1,
                          std::int64_t maxAttempts = 2, double defaultDeadlineSeconds = 60,
                          std::shared_ptr<MonotonicClock> clock = nullptr);
    // A queue whose strand is made on the executor of the first caller of any operation.
    MeshIntelligenceQueue(std::int64_t perWorkerCap, std::int64_t maxAttempts, double defaultDeadlineSeconds);
    virtual ~MeshIntelligenceQueue();
    MeshIntelligenceQueue(const MeshIntelligenceQueue&) = delete;
    MeshIntelligenceQueue& operator=(const MeshIntelligenceQueue&) = delete;

    std::int64_t perWorkerCap() const { return perWorkerCap_; }
    std::int64_t maxAttempts() const { return maxAttempts_; }
    double defaultDeadline() const { return defaultDeadline_; }

    // A device offers work over a link. A device registered already, under whatever link, is
    // withdrawn first (its jobs released as by `unregisterWorker`).
    boost::asio::awaitable<void> registerWorker(std::string deviceID, std::string connectionID,
                                                IntelligenceWorkerProfile profile, SendRequest send);
    // That link ended: the worker goes only when it registered over this very link, so a late end
    // of an old link leaves the newer registration alone. Its jobs in flight go back to the queue,
    // or end without a result once they have had their last attempt.
    boost::asio::awaitable<void> unregisterWorker(std::string deviceID, std::string connectionID);

    // Whether a registered worker, busy or idle, may take work of the priority (none counts as
    // `background`): work of a priority that may not run on a phone needs a desktop.
    virtual boost::asio::awaitable<bool> hasEligibleWorker(std::optional<IntelligencePriority> priority);

    // Queues the job and waits for its result, under the request's deadline (`defaultDeadline`
    // when it names none). None at once when no worker may take it; none when the deadline
    // passes, the job's last worker goes away or the result carries an error. The request's `id`
    // must be fresh: a job whose `id` is still live gets none at once. Cancelling the caller
    // does not end the job: it still waits for one of those ends.
    boost::asio::awaitable<std::optional<WireIntelligenceResult>> submit(WireIntelligenceRequest request);
    // The same under an explicit deadline, in seconds.
    virtual boost::asio::awaitable<std::optional<WireIntelligenceResult>>
    submit(WireIntelligenceRequest request, double deadlineSeconds);

    // A device sent a result back; one for a job that device does not hold is dropped.
    boost::asio::awaitable<void> receiveResult(WireIntelligenceResult result, std::string from);

    boost::asio::awaitable<std::size_t> workerCount();

    struct State;

private:
    boost::asio::awaitable<std::shared_ptr<State>> state();

    std::int64_t perWorkerCap_;
    std::int64_t maxAttempts_;
    double defaultDeadline_;
    std::shared_ptr<State> state_;
};

} // namespace morvane
