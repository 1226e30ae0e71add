#pragma once

// Steps one Noise handshake message by message for the connection that runs it, and turns the
// finished handshake into a SecureSession. Owned by that connection and dropped after
// session(); no locks.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "MorvaneProtocol/NoiseHandshake.h"
#include "MorvaneProtocol/SecureSession.h"

namespace morvane {

class HandshakeDriver {
public:
    explicit HandshakeDriver(NoiseHandshake handshake) : handshake_(std::move(handshake)) {}

    bool isComplete() const { return handshake_.isComplete(); }
    // The initiator writes messages 0 and 2, the responder message 1; false once complete.
    bool isMyTurnToWrite() const;

    std::vector<std::uint8_t> write(std::span<const std::uint8_t> payload) {
        return handshake_.writeMessage(payload);
    }
    std::vector<std::uint8_t> read(std::span<const std::uint8_t> message) {
        return handshake_.readMessage(message);
    }

    // Raises SecureChannelError(handshakeIncomplete) before the end or without a remote key.
    std::unique_ptr<SecureSession> session() const;

    NoiseHandshake& handshake() { return handshake_; }
    const NoiseHandshake& handshake() const { return handshake_; }

private:
    NoiseHandshake handshake_;
};

} // namespace morvane
