#pragma once

// The host's side of one direct-path attempt on one relayed connection: it answers the client's
// offer with its own, punches towards the client for up to 20 seconds, and on the client's
// selection builds a reliable-UDP channel on its attempt socket, attaches it to the
// connection's multipath channel, sends directGo and verifies and switches its own outbound
// traffic (5 seconds). Every refusal goes to the client as a directDecline with a fixed text;
// nothing raises. The sync host owns one upgrader per connection for the connection's life.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneProtocol/DirectPunchOffer.h"

namespace morvane {

class MultipathFrameChannel;
class PunchEngine;

// How the host's three replies of an attempt reach the client. The sync host gives each
// upgrader one: it holds the connection's handler weakly, seals the host message (directAnswer
// with the offer, directGo, directDecline with the reason) with the connection's secure session
// and sends it as one frame on the connection's own multipath channel, so a reply travels on
// the path in use. Without a handler or a session nothing is sent; nothing is reported either
// way. Callable from any task.
class DirectHostReplies {
public:
    virtual ~DirectHostReplies() = default;
    virtual boost::asio::awaitable<void> sendAnswer(DirectPunchOffer offer) = 0;
    virtual boost::asio::awaitable<void> sendGo() = 0;
    virtual boost::asio::awaitable<void> sendDecline(std::string reason) = 0;
};

// An actor: its state is touched only on its own strand, and callers reach it through the
// awaitable operations, which the sync host starts each in a task of its own, so they may
// interleave at every wait.
class DirectHostUpgrader : public std::enable_shared_from_this<DirectHostUpgrader> {
public:
    // The host's punching lasts this long from its answer.
    static constexpr auto punchBudget = std::chrono::seconds(20);
    static constexpr auto punchCadence = std::chrono::milliseconds(200);
    static constexpr auto verifyTimeout = std::chrono::seconds(5);

    static std::shared_ptr<DirectHostUpgrader>
    make(boost::asio::any_io_executor executor, std::shared_ptr<MultipathFrameChannel> mux,
         std::shared_ptr<DirectHostReplies> replies,
         DirectAttemptGathering gathering = standardAttemptGathering());
    ~DirectHostUpgrader();

    // Returns once the answer has been sent and punching has begun, or once a decline has been
    // sent: "direct attempt already in flight" (an attempt is held, or the upgrader finished),
    // "no direct candidates on this host", "both ends behind symmetric NAT" or "invalid direct
    // offer" (a punch token that is not 16 bytes). A refused start leaves the upgrader idle.
    // An upgrader cancelled while it gathers closes what it gathered and sends nothing.
    boost::asio::awaitable<void> start(DirectPunchOffer remoteOffer);
    // Uses the client endpoint the punching proved in the selection's family, else in the
    // other family, else the selection itself; sends directGo, then verifies. Declines with
    // "no direct attempt to select" or "direct path failed verification". Returns once the path
    // has been verified or given up.
    boost::asio::awaitable<void> select(DirectSelect selection);
    // Ends the attempt without a message to the client.
    boost::asio::awaitable<void> cancel();

    DirectHostUpgrader(boost::asio::any_io_executor executor, std::shared_ptr<MultipathFrameChannel> mux,
                       std::shared_ptr<DirectHostReplies> replies, DirectAttemptGathering gathering);

private:
    struct Bodies;

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<MultipathFrameChannel> mux_;
    std::shared_ptr<DirectHostReplies> replies_;
    DirectAttemptGathering gathering_;
    std::optional<DirectAttemptState> state_;
    std::optional<PunchToken> clientToken_;
    // The first client endpoint the punching proved in each family.
    std::optional<UDPEndpoint> validatedV4_;
    std::optional<UDPEndpoint> validatedV6_;
    // The running engine; the task that reads its updates ends when it is stopped.
    std::shared_ptr<PunchEngine> engine_;
    bool finished_ = false;
};

} // namespace morvane
