#include "MorvaneCore/Transport/PunchWire.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace morvane {

namespace PunchWire {

PunchToken makeToken() {
    PunchToken token{};
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1)
        throw std::runtime_error("the secure random generator failed");
    return token;
}

std::optional<PunchToken> token(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != tokenLength) return std::nullopt;
    PunchToken token{};
    std::copy(bytes.begin(), bytes.end(), token.begin());
    return token;
}

std::array<std::uint8_t, datagramLength> encode(Kind kind, const PunchToken& token) {
    std::array<std::uint8_t, datagramLength> out{};
    auto at = std::copy(magic.begin(), magic.end(), out.begin());
    *at++ = static_cast<std::uint8_t>(kind);
    std::copy(token.begin(), token.end(), at);
    return out;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != datagramLength) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) return std::nullopt;
    const std::uint8_t kind = bytes[magic.size()];
    if (kind != static_cast<std::uint8_t>(Kind::punch) && kind != static_cast<std::uint8_t>(Kind::ack))
        return std::nullopt;
    Decoded decoded{static_cast<Kind>(kind), {}};
    std::copy(bytes.begin() + magic.size() + 1, bytes.end(), decoded.token.begin());
    return decoded;
}

} // namespace PunchWire

bool punchWorthAttempting(NATClass local, NATClass remote) {
    return !(local == NATClass::symmetric && remote == NATClass::symmetric);
}

} // namespace morvane
