#pragma once

// The client's side of the direct-path upgrade of one relayed link: the loop of attempts
// (DirectUpgradeDriver) and the client's half of one attempt (DirectClientUpgrader): gathering,
// punching towards the host's candidates, and attaching and verifying the direct channel. The
// host's replies come in through a DirectReplyBox that the peer client feeds. Nothing on this
// side raises or reports an error: every failure gives up the attempt.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneCore/Transport/DirectReplyBox.h"
#include "MorvaneProtocol/ClientMsg.h"

namespace morvane {

class MultipathFrameChannel;
class PunchEngine;

// An actor: its state is touched only on its own strand. The driver makes a new one for every
// attempt.
class DirectClientUpgrader : public std::enable_shared_from_this<DirectClientUpgrader> {
public:
    static constexpr auto punchCadence = std::chrono::milliseconds(200);
    static constexpr auto verifyTimeout = std::chrono::seconds(5);

    static std::shared_ptr<DirectClientUpgrader>
    make(boost::asio::any_io_executor executor, std::shared_ptr<MultipathFrameChannel> mux,
         DirectAttemptGathering gathering = standardAttemptGathering());
    DirectClientUpgrader(boost::asio::any_io_executor executor, std::shared_ptr<MultipathFrameChannel> mux,
                         DirectAttemptGathering gathering);
    ~DirectClientUpgrader();

    // The client's offer, or nothing (the channel cannot take a direct path, nothing gathered,
    // or the upgrader is past its offer).
    boost::asio::awaitable<std::optional<DirectPunchOffer>> makeOffer();
    // Punches towards the host's candidates for at most `budget` and gives the selection of the
    // first host endpoint that answered one of this side's punches, or nothing (the attempt is
    // then given up).
    boost::asio::awaitable<std::optional<DirectSelect>> answer(DirectPunchOffer offer,
                                                               BootClock::duration budget);
    // Builds the direct channel towards the selected endpoint, attaches and verifies it: true
    // when the client's outbound traffic now goes direct.
    boost::asio::awaitable<bool> go();
    // Ends the attempt; nothing is sent to the host.
    boost::asio::awaitable<void> abandon();

private:
    struct Bodies;

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<MultipathFrameChannel> mux_;
    DirectAttemptGathering gathering_;
    std::optional<DirectAttemptState> state_;
    std::optional<PunchToken> hostToken_;
    std::shared_ptr<PunchEngine> engine_;
    std::optional<UDPEndpoint> winner_;
    bool finished_ = false;
};

// The peer client's send for the driver: seals the message with the link's secure session and
// sends it as one frame on the link's channel, or sends nothing without a session. Raises nothing.
using DirectClientSend = std::function<boost::asio::awaitable<void>(ClientMsg)>;

struct DirectUpgradeDriver {
    // What the peer client passes: 3 attempts, 60 s apart, 20 s for each host reply.
    static constexpr int standardAttempts = 3;
    static constexpr auto standardRetryDelay = std::chrono::seconds(60);
    static constexpr auto standardReplyTimeout = std::chrono::seconds(20);
    // How long the client punches from the host's answer.
    static constexpr auto punchBudget = std::chrono::seconds(12);

    // Runs up to `attempts` attempts, each followed by a pause of `retryDelay` unless it
    // switched the link to a direct path; true once one did. Ends early, with false, when the
    // task is cancelled, the channel cannot take a direct path or nothing could be gathered.
    // Replies are taken from the box in arrival order, not matched to the attempt that asked.
    static boost::asio::awaitable<bool> run(boost::asio::any_io_executor executor,
                                            std::shared_ptr<MultipathFrameChannel> mux, int attempts,
                                            BootClock::duration retryDelay, BootClock::duration replyTimeout,
                                            std::shared_ptr<DirectReplyBox> replies, DirectClientSend send,
                                            DirectAttemptGathering gathering = standardAttemptGathering());
};

} // namespace morvane
