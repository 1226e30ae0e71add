#pragma once

// The bookkeeping of one supervising chat's workers: which run, the question each may have put
// to the supervisor, the events the supervisor has not collected yet, and the supervisor's
// waits for them. `make` gives the actor the store uses; every operation hops onto its strand,
// and the waits of `ask` and `supervise` are spent off it, so that replies, ends and the
// teardown reach the coordinator while they wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Records/OrchestraAskSupervisorResult.h"
#include "MorvaneCore/Records/OrchestraReplyResult.h"
#include "MorvaneCore/Records/OrchestraSuperviseResult.h"
#include "MorvaneCore/Records/OrchestraWorkerEvent.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OrchestraWorkerCoordinator {
public:
    // What a worker is told when its question can no longer be answered.
    static constexpr std::string_view endedText =
        "The supervisor's run has ended; proceed autonomously on your best judgment.";
    static constexpr std::string_view workerEndedText = "The worker ended before a reply arrived.";

    // What the coordinator holds at one moment.
    struct Outstanding {
        std::size_t handles = 0;       // registered workers
        std::size_t pendingEvents = 0; // worker events the supervisor has not collected
        // Moves on with every change of the handles or the pending events, so that two
        // readings with the same revision saw the same state.
        std::uint64_t revision = 0;

        bool any() const { return handles > 0 || pendingEvents > 0; }
    };

    // An empty coordinator, not torn down, on a strand of `executor`.
    static std::shared_ptr<OrchestraWorkerCoordinator> make(boost::asio::any_io_executor executor);

    virtual ~OrchestraWorkerCoordinator();

    // A worker known already runs again, keeping its task and its pending question. Also after
    // the teardown.
    virtual boost::asio::awaitable<void> registerWorker(SessionID workerID, std::string task) = 0;
    // The worker's end, queued for the supervisor with the task it was registered with (empty
    // for a worker never registered); a question it still has pending is answered with
    // `workerEndedText`. Ignored once torn down.
    virtual boost::asio::awaitable<void> complete(SessionID workerID, std::optional<std::string> model,
                                                  std::string output) = 0;
    virtual boost::asio::awaitable<void> fail(SessionID workerID, std::string message) = 0;
    // `complete` or `fail` by the event's case; its task is the registered one, not the event's.
    // A question event is no end and changes nothing.
    boost::asio::awaitable<void> finish(SessionID workerID, OrchestraWorkerEvent event);
    // Queues the question for the supervisor and waits for its reply, the worker's end, the
    // teardown or the cancellation of the asking task (`endedText` for the last two).
    virtual boost::asio::awaitable<OrchestraAskSupervisorResult> ask(SessionID workerID,
                                                                     std::string question) = 0;
    virtual boost::asio::awaitable<OrchestraReplyResult> reply(SessionID workerID, std::string reply) = 0;
    // Waits while nothing is pending, the coordinator is not torn down and a worker runs; then
    // takes every pending event and forgets the workers whose end it reports.
    virtual boost::asio::awaitable<OrchestraSuperviseResult> supervise() = 0;
    virtual boost::asio::awaitable<Outstanding> outstanding() = 0;
    // Whether a worker is still known or an event is still pending.
    boost::asio::awaitable<bool> needsSupervision();
    // Ends the coordination for good: pending questions are answered with `endedText`, the
    // workers are let go and supervise calls woken. Answers the workers it had, whose runs the
    // caller stops.
    virtual boost::asio::awaitable<std::vector<SessionID>> teardown() = 0;
};

} // namespace morvane
