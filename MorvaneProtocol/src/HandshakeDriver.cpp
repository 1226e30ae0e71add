/*
 * Tells which side writes next in a handshake and, once it has finished, turns its result into a
 * SecureSession.
 */
#include "MorvaneProtocol/HandshakeDriver.h"

#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane {

bool HandshakeDriver::isMyTurnToWrite() const {
    if (isComplete()) return false;
    // The initiator writes the even-numbered messages and the responder the odd ones: at index 1
    // the initiator gets false and the responder true.
    const bool even = handshake_.patternIndex() % 2 == 0;
    return handshake_.isInitiator() ? even : !even;
}

std::unique_ptr<SecureSession> HandshakeDriver::session() const {
    const auto& remote = handshake_.remoteStaticKey();
    if (!isComplete() || !remote) throw SecureChannelError(SecureChannelError::Kind::handshakeIncomplete);
    auto [send, recv] = handshake_.transportCiphers();
    const auto& hash = handshake_.handshakeHash();
    return std::make_unique<SecureSession>(std::move(send), std::move(recv),
                                           std::vector<std::uint8_t>(remote->begin(), remote->end()),
                                           std::vector<std::uint8_t>(hash.begin(), hash.end()));
}

} // namespace morvane
