#include "MorvaneCore/Transport/StunMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "UDPAddressConversion.h"

namespace morvane {

namespace {

constexpr std::uint16_t stunBindingRequest = 0x0001;
constexpr std::uint16_t stunBindingSuccess = 0x0101;
constexpr std::uint16_t stunMappedAddress = 0x0001;
constexpr std::uint16_t stunXorMappedAddress = 0x0020;
constexpr std::array<std::uint8_t, 4> stunCookieBytes{0x21, 0x12, 0xA4, 0x42};

std::uint16_t stunRead16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::optional<UDPEndpoint> stunDecodeAddress(std::span<const std::uint8_t> value, bool xored,
                                             const StunMessage::TransactionID& transactionID) {
    if (value.size() < 8) return std::nullopt;
    const std::uint8_t family = value[1];
    std::uint16_t port = stunRead16(value, 2);
    if (xored) port ^= static_cast<std::uint16_t>(StunMessage::magicCookie >> 16);
    if (family == 0x01) {
        std::array<std::uint8_t, 4> address{};
        for (std::size_t i = 0; i < 4; ++i)
            address[i] = value[4 + i] ^ (xored ? stunCookieBytes[i] : 0);
        return UDPEndpoint::v4(std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                                   std::to_string(address[2]) + "." + std::to_string(address[3]),
                               port);
    }
    if (family == 0x02) {
        if (value.size() < 20) return std::nullopt;
        std::array<std::uint8_t, 16> mask{};
        std::copy(stunCookieBytes.begin(), stunCookieBytes.end(), mask.begin());
        std::copy(transactionID.begin(), transactionID.end(), mask.begin() + 4);
        in6_addr address{};
        for (std::size_t i = 0; i < 16; ++i)
            address.s6_addr[i] = value[4 + i] ^ (xored ? mask[i] : 0);
        char text[46] = {};
        if (!::inet_ntop(AF_INET6, &address, text, sizeof text)) return std::nullopt;
        return UDPEndpoint::v6(udpTextFromBuffer(text, sizeof text), port);
    }
    return std::nullopt;
}

} // namespace

StunMessage::TransactionID StunMessage::makeTransactionID() {
    TransactionID id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    return id;
}

std::array<std::uint8_t, StunMessage::headerLength>
StunMessage::bindingRequest(const TransactionID& transactionID) {
    std::array<std::uint8_t, headerLength> request{};
    request[0] = stunBindingRequest >> 8;
    request[1] = stunBindingRequest & 0xFF;
    std::copy(stunCookieBytes.begin(), stunCookieBytes.end(), request.begin() + 4);
    std::copy(transactionID.begin(), transactionID.end(), request.begin() + 8);
    return request;
}

std::optional<UDPEndpoint> StunMessage::parseMappedAddress(std::span<const std::uint8_t> datagram,
                                                           const TransactionID& transactionID) {
    if (datagram.size() < headerLength) return std::nullopt;
    if (stunRead16(datagram, 0) != stunBindingSuccess) return std::nullopt;
    if (!std::equal(stunCookieBytes.begin(), stunCookieBytes.end(), datagram.begin() + 4))
        return std::nullopt;
    if (!std::equal(transactionID.begin(), transactionID.end(), datagram.begin() + 8)) return std::nullopt;
    const std::size_t end = headerLength + stunRead16(datagram, 2);
    if (datagram.size() < end) return std::nullopt;

    std::optional<UDPEndpoint> fallback;
    std::size_t at = headerLength;
    while (end - at >= 4) {
        const std::uint16_t type = stunRead16(datagram, at);
        const std::size_t length = stunRead16(datagram, at + 2);
        const std::size_t valueStart = at + 4;
        if (length > end - valueStart) break;
        const auto value = datagram.subspan(valueStart, length);
        if (type == stunXorMappedAddress) {
            if (auto address = stunDecodeAddress(value, true, transactionID)) return address;
        } else if (type == stunMappedAddress && !fallback) {
            fallback = stunDecodeAddress(value, false, transactionID);
        }
        // Values are padded to a multiple of 4; the padding may run past `end` on the last one.
        at = (valueStart + length + 3) & ~std::size_t(3);
        if (at > end) break;
    }
    return fallback;
}

} // namespace morvane
