#pragma once

// The gate in front of a language model. Many parts of the engine ask for the model at once
// (titles, digests, turn classification, command summaries, triage, keywords); the queue admits
// them in priority order up to a concurrency limit, lets a newer request with the same coalesce
// key replace an older waiting one, can be frozen so that nothing new starts, and remembers the
// last 50 finished requests for the queue monitor. It runs no model itself and reports no errors.
//
// An actor: its state lives on a strand of the executor given at creation. A body runs off that
// strand, on the caller's coroutine, so the queue keeps serving others while a body runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Intelligence/AFMSessionRef.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

class AFMRequestQueue : public std::enable_shared_from_this<AFMRequestQueue> {
public:
    // Higher is more urgent.
    enum class Priority : int {
        background = 0,
        completion = 1,
        bashSummary = 2,
        turnClassification = 3,
        interactive = 4
    };
    // None outside 0 to 4.
    static std::optional<Priority> priority(int raw);
    // "Background", "Completion", "Bash", "Turn status", "Interactive".
    static std::string_view label(Priority priority);

    // One request as the monitor shows it.
    struct Request {
        std::uint64_t id = 0;
        Priority priority = Priority::background;
        std::string label;
        std::string detail;
        Date enqueuedAt;
        std::optional<Date> startedAt;
        std::optional<Date> finishedAt;
        std::optional<std::string> result;
        bool isCloud = false;
        std::optional<AFMSessionRef> session;

        // "afm:<id>" on a local queue, "pcc:<id>" on the cloud one: unique across the two
        // process-wide queues although their ids overlap.
        std::string traceID() const;
        double queuedFor(Date now) const;
        std::optional<double> runningFor(Date now) const;
        std::optional<double> ranFor() const;
    };

    struct Snapshot {
        std::vector<Request> running; // in admission order
        std::vector<Request> waiting; // in the order they will be admitted
        std::vector<Request> history; // newest first
        bool frozen = false;
        // The history does not count.
        bool isEmpty() const { return running.empty() && waiting.empty(); }
    };

    // A limit below 2 means 1. `now` reads the wall clock (tests pass their own).
    static std::shared_ptr<AFMRequestQueue> create(boost::asio::any_io_executor executor,
                                                   std::int64_t maxConcurrent, bool isCloud,
                                                   std::function<Date()> now = {});
    ~AFMRequestQueue();

    std::int64_t maxConcurrent() const;
    bool isCloud() const;

    // Waits for a slot, runs `body`, releases the slot with `resultText(value)` as the recorded
    // result, and returns the body's value. A body that throws frees its slot all the same and its
    // error reaches the caller. A caller cancelled while it waits (a frozen queue included) leaves
    // the queue at once, and the call throws operation_aborted without running the body, which
    // would otherwise run beside the admitted ones.
    template <class T>
    boost::asio::awaitable<T> run(Priority priority, std::string label, std::string detail,
                                  std::optional<AFMSessionRef> session,
                                  std::function<std::optional<std::string>(const T&)> resultText,
                                  std::function<boost::asio::awaitable<T>()> body);

    // As `run`, first dropping every older waiting request with `coalesceKey`; none when this
    // request was itself superseded or cancelled before admission, and then the body never ran.
    template <class T>
    boost::asio::awaitable<std::optional<T>>
    runCoalescing(Priority priority, std::string coalesceKey, std::string label, std::string detail,
                  std::optional<AFMSessionRef> session,
                  std::function<std::optional<std::string>(const T&)> resultText,
                  std::function<boost::asio::awaitable<T>()> body);

    boost::asio::awaitable<void> setFrozen(bool frozen);
    boost::asio::awaitable<bool> isFrozen();
    boost::asio::awaitable<Snapshot> snapshot();

    // The type-free steps `run` and `runCoalescing` are made of. `acquire` answers the ticket of an
    // admitted request, or none for one superseded or cancelled while waiting.
    boost::asio::awaitable<std::optional<std::uint64_t>> acquire(Priority priority, std::string label,
                                                                 std::string detail,
                                                                 std::optional<std::string> coalesceKey,
                                                                 std::optional<AFMSessionRef> session);
    boost::asio::awaitable<void> release(std::uint64_t ticket, std::optional<std::string> result);

    struct State;

private:
    AFMRequestQueue(boost::asio::any_io_executor executor, std::int64_t maxConcurrent, bool isCloud,
                    std::function<Date()> now);
    std::unique_ptr<State> state_;
};

// The two process-wide queues: `shared` serves the local model one request at a time, `sharedCloud`
// the remote one with no bound. Made once by the application's engine and handed to whoever
// queues model work or shows it.
struct ModelRequestQueues {
    std::shared_ptr<AFMRequestQueue> shared;
    std::shared_ptr<AFMRequestQueue> sharedCloud;
    static ModelRequestQueues create(boost::asio::any_io_executor executor, std::function<Date()> now = {});

    // Both queues' states, the local queue's read first; a queue that is not there reads empty.
    struct Snapshots {
        AFMRequestQueue::Snapshot local;
        AFMRequestQueue::Snapshot cloud;
    };
    static boost::asio::awaitable<Snapshots> snapshots(ModelRequestQueues queues);
};

} // namespace morvane

#include "MorvaneCore/Intelligence/AFMRequestQueueRun.h"
