#include "MorvaneCore/Transport/RelayEnvelope.h"

#include <openssl/sha.h>

#include <algorithm>

namespace morvane {

RelayEnvelope::Tag RelayEnvelope::tag(std::string_view deviceID) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(deviceID.data()), deviceID.size(), digest.data());
    Tag result{};
    std::copy_n(digest.begin(), tagLength, result.begin());
    return result;
}

std::vector<std::uint8_t> RelayEnvelope::wrap(std::span<const std::uint8_t> frame, const Tag& tag) {
    std::vector<std::uint8_t> message;
    message.reserve(headerLength + frame.size());
    message.push_back(version);
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), frame.begin(), frame.end());
    return message;
}

std::optional<RelayEnvelope::Unwrapped> RelayEnvelope::unwrap(std::span<const std::uint8_t> message) {
    if (message.size() < headerLength || message[0] != version) return std::nullopt;
    Unwrapped result{};
    std::copy_n(message.begin() + 1, tagLength, result.tag.begin());
    result.frame = message.subspan(headerLength);
    return result;
}

} // namespace morvane
