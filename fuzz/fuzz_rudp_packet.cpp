// Reliable-UDP packets are read from a socket that anyone can send to: any bytes either decode to
// a packet whose payload lies inside them and that encodes back to the bytes it was read from
// (trailing bytes aside), or to nothing.
//
// Input: one received datagram.

#include "FuzzSupport.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto packet = RUDPFrameChannel::decode(bytes);
    if (!packet) return 0;
    FUZZ_CHECK(size >= RUDPFrameChannel::headerSize, "a packet has its header");
    FUZZ_CHECK(packet->payload.data() == data + RUDPFrameChannel::headerSize,
               "the payload follows the header");
    FUZZ_CHECK(RUDPFrameChannel::headerSize + packet->payload.size() <= size,
               "the payload lies inside the datagram");
    const auto kind = static_cast<std::uint8_t>(packet->kind);
    FUZZ_CHECK(kind >= 1 && kind <= 3, "a known kind");
    const auto again = RUDPFrameChannel::encode(packet->kind, packet->token, packet->seq, packet->payload);
    FUZZ_CHECK(again.size() <= size && std::equal(again.begin(), again.end(), bytes.begin()),
               "a packet encodes back to what it was read from");
    return 0;
}
