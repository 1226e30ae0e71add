#pragma once

// The two ends of one relayed connection as the sync host and the peer client would run them,
// cut down to what the direct-path upgrade needs: a multipath channel over the primary, armed
// with a key both ends share; on the host, the dispatch of directOffer and directSelect to one
// upgrader and its three replies; on the client, the reply box fed from the host's messages.
// Messages go as CBOR without a secure session (the upgrade never looks inside a frame), marked
// apart from the test's own data frames by a first byte.
//
// The data frames carry a sequence number and bytes made from it, so the receiving end checks
// that none is lost, repeated, reordered or changed.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Transport/DirectCandidates.h"
#include "MorvaneCore/Transport/DirectClientUpgrader.h"
#include "MorvaneCore/Transport/DirectHostUpgrader.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostMsg.h"

namespace morvane::testing {

// The received data frames of one end, checked as they come.
class DirectFrameCheck {
public:
    // The frame of sequence number `seq`, `size` bytes of content (plus a 9-byte head).
    static std::vector<std::uint8_t> frame(std::uint64_t seq, std::size_t size);

    void receive(std::span<const std::uint8_t> frame);
    // Waits until `count` frames have arrived (true) or `timeoutMs` passed.
    bool waitFor(std::uint64_t count, int timeoutMs);
    std::uint64_t received() const;
    // The first fault seen ("" when none): a gap, a repeat, a frame out of order, changed bytes.
    std::string fault() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::string fault_;
};

// The host's replies, recorded and sent on the host's multipath channel.
class DirectTestReplies final : public DirectHostReplies {
public:
    explicit DirectTestReplies(std::weak_ptr<MultipathFrameChannel> mux) : mux_(std::move(mux)) {}
    boost::asio::awaitable<void> sendAnswer(DirectPunchOffer offer) override;
    boost::asio::awaitable<void> sendGo() override;
    boost::asio::awaitable<void> sendDecline(std::string reason) override;

    // "answer", "go" or "decline: <reason>", in order.
    std::vector<std::string> sent() const;
    bool waitForSent(std::size_t count, int timeoutMs) const;
    std::optional<DirectPunchOffer> lastAnswer() const;

private:
    void send(const HostMsg& message, std::string record);
    std::weak_ptr<MultipathFrameChannel> mux_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::optional<DirectPunchOffer> lastAnswer_;
};

// A frame of the upgrade's messages, or of the test's data.
std::vector<std::uint8_t> upgradeTestMessageFrame(const std::vector<std::uint8_t>& cbor);
constexpr std::uint8_t upgradeTestMessageMark = 'M';
constexpr std::uint8_t upgradeTestDataMark = 'D';

// One fixed key at both ends: what the secure session's handshake hash would give both.
MultipathFrameChannel::BindingKey upgradeTestBindingKey();

MultipathFrameChannel::Timing upgradeTestMultipathTiming();

class DirectTestHostEnd {
public:
    DirectTestHostEnd(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> primary,
                      DirectAttemptGathering gathering);
    ~DirectTestHostEnd();

    std::shared_ptr<MultipathFrameChannel> mux;
    std::shared_ptr<DirectTestReplies> replies;
    std::shared_ptr<DirectFrameCheck> data = std::make_shared<DirectFrameCheck>();
    // The connection's upgrader once an offer made one.
    std::shared_ptr<DirectHostUpgrader> upgrader() const;

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

class DirectTestClientEnd {
public:
    DirectTestClientEnd(boost::asio::any_io_executor executor, std::shared_ptr<FrameChannel> primary);
    ~DirectTestClientEnd();

    std::shared_ptr<MultipathFrameChannel> mux;
    std::shared_ptr<DirectReplyBox> box = DirectReplyBox::make();
    std::shared_ptr<DirectFrameCheck> data = std::make_shared<DirectFrameCheck>();
    // The driver's send: the message goes to the host on the multipath channel.
    DirectClientSend send();
    // The cases the driver sent, in order ("directOffer", "directSelect").
    std::vector<std::string> sent() const;

private:
    struct Sent {
        std::mutex mutex;
        std::vector<std::string> cases;
    };
    std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
    static boost::asio::awaitable<void> sendOn(std::weak_ptr<MultipathFrameChannel> mux,
                                               std::shared_ptr<Sent> sent, ClientMsg message);
};

} // namespace morvane::testing
