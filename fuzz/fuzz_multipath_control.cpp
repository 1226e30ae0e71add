// The multipath channel's control packets arrive from the network in the clear: any bytes must
// either decode under the key or not, and one that decodes is exactly what encoding its fields
// gives. Then the same input drives a live, armed channel as a script of frames on its two
// paths (data, sequenced frames, and control packets made with the right key so that the state
// machine is reached): nothing may crash, and no control packet may ever be delivered as data.
//
// Input: the first bytes are tried as one packet; then, repeatedly, one byte that picks the
// path and the shape of the next frame, followed by that frame's bytes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "FuzzSupport.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"

using namespace morvane;

namespace {

using FuzzBytes = std::vector<std::uint8_t>;

// One end of a path whose frames go nowhere; the script pushes the inbound ones by hand.
class FuzzMultipathPath final : public FrameChannel {
public:
    std::string peerDescription() const override { return "fuzz"; }
    std::shared_ptr<FrameStream> frames() override { return stream; }
    void send(std::span<const std::uint8_t>) override {}
    void close() override { stream->finish(); }
    std::shared_ptr<FrameStream> stream = std::make_shared<FrameStream>();
};

const MultipathFrameChannel::BindingKey& fuzzKey() {
    static const MultipathFrameChannel::BindingKey key = [] {
        FuzzBytes hash(32, 0x5C);
        return MultipathFrameChannel::bindingKey(hash);
    }();
    return key;
}

std::uint64_t fuzzUInt64(const std::uint8_t* data, std::size_t size) {
    std::uint64_t value = 0;
    std::memcpy(&value, data, std::min<std::size_t>(size, 8));
    return value;
}

void fuzzCodec(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto packet = MultipathFrameChannel::Control::decode(bytes, fuzzKey())) {
        const auto again = MultipathFrameChannel::Control::encode(packet->kind, packet->generation,
                                                                  packet->value, fuzzKey());
        FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                   "a packet that decodes is its fields' encoding");
    }
    if (const auto parts = MultipathFrameChannel::desequence(bytes)) {
        FUZZ_CHECK(MultipathFrameChannel::sequenced(parts->seq, parts->payload) ==
                       FuzzBytes(bytes.begin(), bytes.end()),
                   "desequencing is undone by sequencing");
    } else {
        FUZZ_CHECK(size < 8, "only frames under 8 bytes fail to desequence");
    }
}

boost::asio::awaitable<void> fuzzCollect(std::shared_ptr<FrameStream> stream,
                                         std::vector<FuzzBytes>* delivered) {
    while (auto frame = co_await stream->next())
        delivered->push_back(std::move(*frame));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzCodec(data, std::min<std::size_t>(size, MultipathFrameChannel::Control::packetSize));

    boost::asio::io_context context;
    auto primary = std::make_shared<FuzzMultipathPath>();
    auto direct = std::make_shared<FuzzMultipathPath>();
    auto channel = MultipathFrameChannel::make(context.get_executor(), primary, 4096);
    std::vector<FuzzBytes> delivered;
    boost::asio::co_spawn(context, fuzzCollect(channel->frames(), &delivered), boost::asio::detached);
    channel->arm(fuzzKey());
    channel->attachDirect(direct);
    context.poll();

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        // Every shape reads its frame's first byte: an op with none after it ends the script.
        if (at == size) break;
        const std::size_t length = std::min<std::size_t>(size - at, 1 + (op >> 3));
        const std::uint8_t* body = data + at;
        at += length;
        const auto kind = static_cast<MultipathFrameChannel::Control::Kind>(1 + body[0] % 6);
        const std::uint64_t value = length > 1 ? fuzzUInt64(body + 1, length - 1) % 64 : 0;
        switch (op & 7) {
        case 0: // raw bytes on the primary
            primary->stream->push(FuzzBytes(body, body + length));
            break;
        case 1: // a raw direct-path frame
            direct->stream->push(FuzzBytes(body, body + length));
            break;
        case 2: // a valid control packet on the primary
            primary->stream->push(MultipathFrameChannel::Control::encode(kind, 1, value, fuzzKey()));
            break;
        case 3: // a valid control packet on the direct path
            direct->stream->push(MultipathFrameChannel::sequenced(
                MultipathFrameChannel::controlSequence,
                MultipathFrameChannel::Control::encode(kind, 1, value, fuzzKey())));
            break;
        case 4: // a small-numbered data frame on the direct path
            direct->stream->push(MultipathFrameChannel::sequenced(value, FuzzBytes(body, body + length)));
            break;
        case 5: // this side sends
            channel->send(FuzzBytes(body, body + length));
            break;
        case 6: // this side gives up or offers a direct path
            if (body[0] & 1)
                channel->failbackToRelay();
            else if (channel->canAttachDirect()) {
                direct = std::make_shared<FuzzMultipathPath>();
                channel->attachDirect(direct);
            }
            break;
        case 7: // a probe that nobody answers
            boost::asio::co_spawn(context, channel->verifyAndSwitch(std::chrono::milliseconds(0)),
                                  boost::asio::detached);
            break;
        }
        context.poll();
    }
    channel->close();
    context.run_for(std::chrono::milliseconds(5));

    for (const auto& frame : delivered)
        if (frame.size() == MultipathFrameChannel::Control::packetSize)
            FUZZ_CHECK(!MultipathFrameChannel::Control::decode(frame, fuzzKey()),
                       "a control packet is never delivered");
    return 0;
}
