#pragma once

// Proof that a device holds its static X25519 key, for enrolling with the relay service and
// with the cloud runner pool. The service sends a fresh ephemeral X25519 public key; the proof
// is HMAC-SHA256, keyed by the raw X25519 shared secret of the device's static private key and
// that ephemeral key, over the service's context label followed by the device's encoded static
// public key. The two labels differ, so a proof made for one service never passes the other.
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "MorvaneProtocol/NoiseKeys.h"

namespace morvane {

using EnrollmentProofBytes = std::array<std::uint8_t, 32>;

struct RelayEnrollment {
    RelayEnrollment() = delete;

    // 24 ASCII characters, ending with a colon; the relay's enrolment endpoint checks this one.
    static constexpr std::string_view context = "morvane-relay-enroll-v1:";

    // The raw public key as base64url without padding (43 characters for 32 bytes).
    static std::string staticKeyEncoding(std::span<const std::uint8_t> key);
    // Raises CryptoError when `ephemeralPublicKey` is no X25519 public key (not 32 bytes) or the
    // agreement yields the all-zero secret. `staticKeyB64` is the text exactly as sent.
    static EnrollmentProofBytes proof(const X25519PrivateKey& staticKey,
                                      std::span<const std::uint8_t> ephemeralPublicKey,
                                      std::string_view staticKeyB64);
};

struct RunnerEnrollment {
    RunnerEnrollment() = delete;

    // 25 ASCII characters, ending with a colon; the runner pool's control plane checks this one.
    static constexpr std::string_view context = "morvane-runner-enroll-v1:";

    static std::string staticKeyEncoding(std::span<const std::uint8_t> key);
    static EnrollmentProofBytes proof(const X25519PrivateKey& staticKey,
                                      std::span<const std::uint8_t> ephemeralPublicKey,
                                      std::string_view staticKeyB64);
};

static_assert(RelayEnrollment::context.size() == 24 && RelayEnrollment::context.back() == ':');
static_assert(RunnerEnrollment::context.size() == 25 && RunnerEnrollment::context.back() == ':');

} // namespace morvane
