#pragma once

// Runs one hole-punching attempt in real time: fires the session's punches at the peer's
// candidates every `cadence`, reads the attempt's sockets, answers the peer's punches and
// reports every remote endpoint the session proves reachable on a stream of updates, until the
// budget runs out or the consumer stops listening. It neither picks a winner nor opens the
// reliable channel, and never closes the sockets: they belong to the attempt, and the channel of
// the winning path goes on using them.
//
// An actor: its state is touched only on its own strand. All times are on BootClock.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneCore/Transport/PunchSession.h"

namespace morvane {

class PunchEngine : public std::enable_shared_from_this<PunchEngine> {
public:
    struct Update {
        UDPEndpoint endpoint;
        // True when the endpoint acknowledged one of this side's punches (both directions work);
        // false when one of the peer's punches arrived from it (at least the inbound one does).
        bool roundTrip = false;
        friend bool operator==(const Update&, const Update&) = default;
    };

    // The attempt's updates, unbounded (it holds at most two per remote endpoint). One consumer;
    // `next()` gives nothing once the attempt has ended and the updates are taken. Dropping the
    // stream ends the attempt: no punch or ack is sent once that has reached the engine.
    class UpdateStream {
    public:
        ~UpdateStream();
        UpdateStream(const UpdateStream&) = delete;
        UpdateStream& operator=(const UpdateStream&) = delete;

        boost::asio::awaitable<std::optional<Update>> next();

    private:
        friend class PunchEngine;
        struct Waiter;
        explicit UpdateStream(std::function<void()> onTerminate);
        void push(Update update);
        void finish();
        void wake();

        std::mutex mutex_;
        std::deque<Update> updates_;
        bool finished_ = false;
        std::unique_ptr<Waiter> waiter_;
        std::function<void()> onTerminate_;
    };

    static constexpr BootClock::duration defaultCadence = std::chrono::milliseconds(200);
    static constexpr BootClock::duration defaultBudget = std::chrono::seconds(10);

    // An idle engine; the sockets are borrowed. The v4 socket is required.
    static std::shared_ptr<PunchEngine> make(boost::asio::any_io_executor executor,
                                             DirectCandidateGatherer::Sockets sockets,
                                             const PunchToken& localToken, const PunchToken& remoteToken,
                                             const std::vector<DirectCandidate>& remoteCandidates);
    ~PunchEngine();

    // Starts the attempt and returns its updates; once per engine (a second run returns a stream
    // that has ended already). The first punches leave at once, then one set every `cadence`;
    // the attempt ends at `budget`, when no socket is left to read, or on `stop`.
    boost::asio::awaitable<std::shared_ptr<UpdateStream>> run(BootClock::duration cadence = defaultCadence,
                                                              BootClock::duration budget = defaultBudget);
    // Ends the running attempt, if any; the stream then finishes. Idempotent.
    boost::asio::awaitable<void> stop();
    // Endpoints that acknowledged a punch, in order of first acknowledgement; kept after the run.
    boost::asio::awaitable<std::vector<UDPEndpoint>> validated();

    PunchEngine(boost::asio::any_io_executor executor, DirectCandidateGatherer::Sockets sockets,
                const PunchToken& localToken, const PunchToken& remoteToken,
                const std::vector<DirectCandidate>& remoteCandidates);

private:
    struct Run;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    DirectCandidateGatherer::Sockets sockets_;
    PunchSession session_;
    std::shared_ptr<Run> pump_; // the current run, until it is stopped
    bool ran_ = false;

    static boost::asio::awaitable<std::shared_ptr<UpdateStream>>
    runBody(std::shared_ptr<PunchEngine> self, BootClock::duration cadence, BootClock::duration budget);
    static boost::asio::awaitable<void> stopBody(std::shared_ptr<PunchEngine> self);
    static boost::asio::awaitable<std::vector<UDPEndpoint>> validatedBody(std::shared_ptr<PunchEngine> self);
    void stopOnStrand();
    void apply(const std::vector<PunchSession::Output>& outputs, Run& run);
    static boost::asio::awaitable<void> ticker(std::weak_ptr<PunchEngine> weak, std::shared_ptr<Run> run,
                                               BootClock::duration cadence);
    static boost::asio::awaitable<void> receiver(std::weak_ptr<PunchEngine> weak, std::shared_ptr<Run> run,
                                                 std::shared_ptr<UDPSocket> socket);
    static void receiverEnded(const std::shared_ptr<Run>& run);
};

} // namespace morvane
