#pragma once

// The OpenSSL calls the Noise layer and the device identity share. Algorithms are fetched once
// per process and contexts kept per thread: an implicit fetch on every call would cost more
// than the hashing itself, and a handshake makes dozens of these calls.

#include <cstdint>
#include <span>

#include "MorvaneProtocol/NoisePrimitives.h"

namespace morvane::noisecrypto {

[[noreturn]] void fail(const char* what);

NoiseKey sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
NoiseKey hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                    std::span<const std::uint8_t> b = {});

} // namespace morvane::noisecrypto
