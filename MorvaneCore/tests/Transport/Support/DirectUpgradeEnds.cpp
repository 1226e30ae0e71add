#include "DirectUpgradeEnds.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneProtocol/CBORCoding.h"

namespace morvane::testing {

namespace {

std::uint64_t upgradeTestMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void upgradeTestFill(std::uint64_t seq, std::span<std::uint8_t> out) {
    std::uint64_t state = seq * 7919 + 1;
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t word = upgradeTestMix(state);
        for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b)
            out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

} // namespace

std::vector<std::uint8_t> DirectFrameCheck::frame(std::uint64_t seq, std::size_t size) {
    std::vector<std::uint8_t> bytes(9 + size);
    bytes[0] = upgradeTestDataMark;
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    upgradeTestFill(seq, std::span(bytes).subspan(9));
    return bytes;
}

void DirectFrameCheck::receive(std::span<const std::uint8_t> frame) {
    std::lock_guard guard(mutex_);
    if (frame.size() < 9) {
        if (fault_.empty()) fault_ = "a data frame of " + std::to_string(frame.size()) + " bytes";
        return;
    }
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i)
        seq = (seq << 8) | frame[1 + i];
    if (seq != next_ && fault_.empty())
        fault_ = "frame " + std::to_string(seq) + " where " + std::to_string(next_) + " was due";
    std::vector<std::uint8_t> expected(frame.size() - 9);
    upgradeTestFill(seq, expected);
    if (!std::equal(expected.begin(), expected.end(), frame.begin() + 9) && fault_.empty())
        fault_ = "frame " + std::to_string(seq) + " changed on the way";
    next_ = seq + 1;
    changed_.notify_all();
}

bool DirectFrameCheck::waitFor(std::uint64_t count, int timeoutMs) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return next_ >= count; });
}

std::uint64_t DirectFrameCheck::received() const {
    std::lock_guard guard(mutex_);
    return next_;
}

std::string DirectFrameCheck::fault() const {
    std::lock_guard guard(mutex_);
    return fault_;
}

std::vector<std::uint8_t> upgradeTestMessageFrame(const std::vector<std::uint8_t>& cbor) {
    std::vector<std::uint8_t> frame{upgradeTestMessageMark};
    frame.insert(frame.end(), cbor.begin(), cbor.end());
    return frame;
}

MultipathFrameChannel::BindingKey upgradeTestBindingKey() {
    const std::vector<std::uint8_t> handshakeHash(32, 0x5A);
    return MultipathFrameChannel::bindingKey(handshakeHash);
}

MultipathFrameChannel::Timing upgradeTestMultipathTiming() {
    using namespace std::chrono_literals;
    return {500ms, 3s, 3s};
}

void DirectTestReplies::send(const HostMsg& message, std::string record) {
    if (const auto mux = mux_.lock()) mux->send(upgradeTestMessageFrame(CBOREncoder().encode(message)));
    std::lock_guard guard(mutex_);
    sent_.push_back(std::move(record));
    changed_.notify_all();
}

boost::asio::awaitable<void> DirectTestReplies::sendAnswer(DirectPunchOffer offer) {
    {
        std::lock_guard guard(mutex_);
        lastAnswer_ = offer;
    }
    send(HostMsg::directAnswer(std::move(offer)), "answer");
    co_return;
}

boost::asio::awaitable<void> DirectTestReplies::sendGo() {
    send(HostMsg::directGo(), "go");
    co_return;
}

boost::asio::awaitable<void> DirectTestReplies::sendDecline(std::string reason) {
    send(HostMsg::directDecline(reason), "decline: " + reason);
    co_return;
}

std::optional<DirectPunchOffer> DirectTestReplies::lastAnswer() const {
    std::lock_guard guard(mutex_);
    return lastAnswer_;
}

std::vector<std::string> DirectTestReplies::sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
}

bool DirectTestReplies::waitForSent(std::size_t count, int timeoutMs) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return sent_.size() >= count; });
}

struct DirectTestHostEnd::Loop {
    boost::asio::any_io_executor executor;
    std::weak_ptr<MultipathFrameChannel> mux;
    std::shared_ptr<DirectTestReplies> replies;
    std::shared_ptr<DirectFrameCheck> data;
    DirectAttemptGathering gathering;
    mutable std::mutex mutex;
    std::shared_ptr<DirectHostUpgrader> upgrader;

    // What the sync host's connection handler does with the two client messages.
    void handle(const ClientMsg& message) {
        if (const auto* offer = message.payloadIf<ClientMsg::DirectOffer>()) {
            std::shared_ptr<DirectHostUpgrader> made;
            {
                std::lock_guard guard(mutex);
                const auto channel = mux.lock();
                if (!upgrader && channel && channel->canAttachDirect())
                    made = upgrader = DirectHostUpgrader::make(executor, channel, replies, gathering);
            }
            if (made)
                boost::asio::co_spawn(executor, made->start(offer->direct), boost::asio::detached);
            else
                boost::asio::co_spawn(executor, replies->sendDecline("direct upgrade unavailable"),
                                      boost::asio::detached);
        } else if (const auto* selection = message.payloadIf<ClientMsg::DirectSelectCase>()) {
            std::shared_ptr<DirectHostUpgrader> current;
            {
                std::lock_guard guard(mutex);
                current = upgrader;
            }
            if (current)
                boost::asio::co_spawn(executor, current->select(selection->direct), boost::asio::detached);
            else
                boost::asio::co_spawn(executor, replies->sendDecline("no direct attempt in flight"),
                                      boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> run(std::shared_ptr<Loop> loop, std::shared_ptr<FrameStream> frames) {
        while (auto frame = co_await frames->next()) {
            if (frame->empty()) continue;
            if ((*frame)[0] == upgradeTestDataMark) {
                loop->data->receive(*frame);
                continue;
            }
            try {
                loop->handle(CBORDecoder().decode<ClientMsg>(std::span(*frame).subspan(1)));
            } catch (const std::exception&) {
                // Not a message of the upgrade.
            }
        }
        std::shared_ptr<DirectHostUpgrader> upgrader;
        {
            std::lock_guard guard(loop->mutex);
            upgrader = loop->upgrader;
        }
        if (upgrader) co_await upgrader->cancel();
    }
};

DirectTestHostEnd::DirectTestHostEnd(boost::asio::any_io_executor executor,
                                     std::shared_ptr<FrameChannel> primary, DirectAttemptGathering gathering)
    : mux(MultipathFrameChannel::make(executor, std::move(primary),
                                      MultipathFrameChannel::standardRetransmitCap,
                                      upgradeTestMultipathTiming())),
      replies(std::make_shared<DirectTestReplies>(mux)) {
    mux->arm(upgradeTestBindingKey());
    loop_ = std::make_shared<Loop>();
    loop_->executor = executor;
    loop_->mux = mux;
    loop_->replies = replies;
    loop_->data = data;
    loop_->gathering = std::move(gathering);
    boost::asio::co_spawn(executor, Loop::run(loop_, mux->frames()), boost::asio::detached);
}

DirectTestHostEnd::~DirectTestHostEnd() {
    mux->close();
}

std::shared_ptr<DirectHostUpgrader> DirectTestHostEnd::upgrader() const {
    std::lock_guard guard(loop_->mutex);
    return loop_->upgrader;
}

namespace {

boost::asio::awaitable<void> upgradeTestClientLoop(std::shared_ptr<FrameStream> frames,
                                                   std::shared_ptr<DirectReplyBox> box,
                                                   std::shared_ptr<DirectFrameCheck> data) {
    while (auto frame = co_await frames->next()) {
        if (frame->empty()) continue;
        if ((*frame)[0] == upgradeTestDataMark) {
            data->receive(*frame);
            continue;
        }
        try {
            const auto message = CBORDecoder().decode<HostMsg>(std::span(*frame).subspan(1));
            if (const auto* answer = message.payloadIf<HostMsg::DirectAnswer>())
                box->deliver(DirectReplyBox::Answer{answer->direct});
            else if (const auto* decline = message.payloadIf<HostMsg::DirectDecline>())
                box->deliver(DirectReplyBox::Decline{decline->reason});
            else if (message.is<HostMsg::DirectGo>())
                box->deliver(DirectReplyBox::Go{});
        } catch (const std::exception&) {
            // Not a message of the upgrade.
        }
    }
    box->finish();
}

} // namespace

DirectTestClientEnd::DirectTestClientEnd(boost::asio::any_io_executor executor,
                                         std::shared_ptr<FrameChannel> primary)
    : mux(MultipathFrameChannel::make(executor, std::move(primary),
                                      MultipathFrameChannel::standardRetransmitCap,
                                      upgradeTestMultipathTiming())) {
    mux->arm(upgradeTestBindingKey());
    boost::asio::co_spawn(executor, upgradeTestClientLoop(mux->frames(), box, data), boost::asio::detached);
}

DirectTestClientEnd::~DirectTestClientEnd() {
    mux->close();
}

DirectClientSend DirectTestClientEnd::send() {
    return [weak = std::weak_ptr<MultipathFrameChannel>(mux), sent = sent_](ClientMsg message) {
        return sendOn(weak, sent, std::move(message));
    };
}

boost::asio::awaitable<void> DirectTestClientEnd::sendOn(std::weak_ptr<MultipathFrameChannel> mux,
                                                         std::shared_ptr<Sent> sent, ClientMsg message) {
    {
        std::lock_guard guard(sent->mutex);
        sent->cases.emplace_back(message.is<ClientMsg::DirectOffer>() ? "directOffer" : "directSelect");
    }
    if (const auto channel = mux.lock())
        channel->send(upgradeTestMessageFrame(CBOREncoder().encode(message)));
    co_return;
}

std::vector<std::string> DirectTestClientEnd::sent() const {
    std::lock_guard guard(sent_->mutex);
    return sent_->cases;
}

} // namespace morvane::testing
