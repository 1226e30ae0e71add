#pragma once

// One Noise handshake, XXpsk0 (pairing: both sides prove the pairing secret) or IK (reconnect:
// the initiator already holds the responder's static key), with an empty prologue. It is a
// value processed one message at a time and knows nothing of frames or devices; the factories
// of NoiseSession create it and HandshakeDriver steps it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "MorvaneProtocol/NoisePrimitives.h"

namespace morvane {

// Defined only by the tests: sets fixed ephemeral keys and a prologue so that published
// vectors replay. Nothing in the system itself can choose an ephemeral key.
struct NoiseHandshakeTestSeam;

class NoiseHandshake {
public:
    enum class Pattern { xxpsk0, ik };

    static constexpr std::size_t pskSize = 32;

    // The pattern is XXpsk0 exactly when `psk` is given; a psk of any length but `pskSize`
    // raises CryptoError. The initiator passes the responder's static public key as
    // `remoteStatic` (in XXpsk0 it is only preset and replaced by the key message 1 proves); the
    // responder passes none.
    NoiseHandshake(bool initiator, X25519PrivateKey staticKey, std::optional<NoiseKey> remoteStatic,
                   std::optional<std::vector<std::uint8_t>> psk);

    // The next message with `payload` encrypted at its end; raises NoiseError or CryptoError.
    // Called once the last message is done, either operation raises unexpectedToken("end").
    std::vector<std::uint8_t> writeMessage(std::span<const std::uint8_t> payload);
    // Consumes the next message and returns its payload; raises NoiseError or CryptoError.
    std::vector<std::uint8_t> readMessage(std::span<const std::uint8_t> message);
    // Split: (send, recv) for this side; raises handshakeNotFinished before the last message.
    std::pair<CipherState, CipherState> transportCiphers() const;

    bool isInitiator() const { return initiator_; }
    Pattern pattern() const { return pattern_; }
    int patternIndex() const { return patternIndex_; }
    int messageCount() const { return pattern_ == Pattern::xxpsk0 ? 3 : 2; }
    bool isComplete() const { return patternIndex_ >= messageCount(); }
    const NoiseKey& handshakeHash() const { return symmetric_.h; }
    const std::optional<NoiseKey>& remoteStaticKey() const { return rs_; }

private:
    friend struct NoiseHandshakeTestSeam;
    using EphemeralSource = std::function<X25519PrivateKey()>;

    NoiseHandshake(bool initiator, X25519PrivateKey staticKey, std::optional<NoiseKey> remoteStatic,
                   std::optional<std::vector<std::uint8_t>> psk, std::span<const std::uint8_t> prologue,
                   EphemeralSource ephemerals);

    void mixDH(char first, char second);
    void mixPSK();

    SymmetricState symmetric_;
    bool initiator_;
    Pattern pattern_;
    std::optional<std::vector<std::uint8_t>> psk_;
    X25519PrivateKey s_;
    std::optional<X25519PrivateKey> e_;
    std::optional<NoiseKey> rs_;
    std::optional<NoiseKey> re_;
    int patternIndex_ = 0;
    EphemeralSource ephemerals_;
};

} // namespace morvane
