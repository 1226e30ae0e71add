#pragma once

// What the Noise tests share: hex in and out, and the one way to give a handshake fixed
// ephemeral keys and a prologue, so that published vectors replay byte for byte.

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/NoiseHandshake.h"

namespace morvane {

inline std::vector<std::uint8_t> noiseHexBytes(std::string_view hex) {
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string noiseHexText(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

inline NoiseKey noiseKeyOf(std::span<const std::uint8_t> bytes) {
    NoiseKey key{};
    if (bytes.size() != key.size()) throw std::invalid_argument("a key is 32 bytes");
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

struct NoiseHandshakeTestSeam {
    // A handshake whose `e` tokens take the given keys in order (an error once they run out).
    static NoiseHandshake make(bool initiator, X25519PrivateKey staticKey,
                               std::optional<NoiseKey> remoteStatic,
                               std::optional<std::vector<std::uint8_t>> psk,
                               std::vector<std::uint8_t> prologue, std::vector<X25519PrivateKey> ephemerals) {
        auto queue = std::make_shared<std::deque<X25519PrivateKey>>(ephemerals.begin(), ephemerals.end());
        return NoiseHandshake(initiator, std::move(staticKey), remoteStatic, std::move(psk), prologue,
                              [queue] {
                                  if (queue->empty()) throw std::logic_error("no fixed ephemeral key left");
                                  X25519PrivateKey key = queue->front();
                                  queue->pop_front();
                                  return key;
                              });
    }
};

} // namespace morvane
