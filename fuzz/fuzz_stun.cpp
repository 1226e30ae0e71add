// A STUN response as it arrives from the network, from anyone: whatever the bytes, the parser
// stays inside them, and an address it returns is one the socket can send to and that parses
// back the same from a response carrying it.
//
// Input: the first byte picks the transaction identifier (odd: the datagram's own bytes 8-19,
// so that the walk over the attributes is reached; even: the next 12 input bytes), then the
// datagram.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneCore/Transport/StunMessage.h"

using namespace morvane;

namespace {

void fuzzStunPut16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A success response holding `endpoint` as its one XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> fuzzStunResponse(const UDPEndpoint& endpoint,
                                           const StunMessage::TransactionID& id) {
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    std::vector<std::uint8_t> address(endpoint.isIPv6() ? 16 : 4);
    ::inet_pton(endpoint.isIPv6() ? AF_INET6 : AF_INET, endpoint.ip().c_str(), address.data());
    std::vector<std::uint8_t> out;
    fuzzStunPut16(out, 0x0101);
    fuzzStunPut16(out, static_cast<std::uint16_t>(4 + 4 + address.size()));
    out.insert(out.end(), mask.begin(), mask.begin() + 4);
    out.insert(out.end(), id.begin(), id.end());
    fuzzStunPut16(out, 0x0020);
    fuzzStunPut16(out, static_cast<std::uint16_t>(4 + address.size()));
    out.push_back(0);
    out.push_back(endpoint.isIPv6() ? 0x02 : 0x01);
    fuzzStunPut16(out, endpoint.port() ^ 0x2112);
    for (std::size_t i = 0; i < address.size(); ++i)
        out.push_back(address[i] ^ mask[i]);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool ownIdentifier = data[0] & 1;
    ++data;
    --size;
    StunMessage::TransactionID id{};
    if (ownIdentifier) {
        if (size >= 20) std::copy(data + 8, data + 20, id.begin());
    } else {
        if (size < id.size()) return 0;
        std::copy(data, data + id.size(), id.begin());
        data += id.size();
        size -= id.size();
    }
    // A copy of exactly the datagram's size, so that a read past it is caught.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const auto mapped = StunMessage::parseMappedAddress(datagram, id);
    if (!mapped) return 0;
    FUZZ_CHECK(datagram.size() >= StunMessage::headerLength, "an address comes only from a whole header");
    FUZZ_CHECK(datagram[0] == 0x01 && datagram[1] == 0x01, "an address comes only from a success response");
    std::array<std::uint8_t, 16> parsed{};
    FUZZ_CHECK(::inet_pton(mapped->isIPv6() ? AF_INET6 : AF_INET, mapped->ip().c_str(), parsed.data()) == 1,
               "the address text parses in its family");
    FUZZ_CHECK(StunMessage::parseMappedAddress(fuzzStunResponse(*mapped, id), id) == mapped,
               "the address reads back the same from a response carrying it");
    return 0;
}
