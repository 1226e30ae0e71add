/*
 * Pairs two cipher states, one for each direction, behind calls that seal and open whole frames,
 * and tells authentication failures from other errors.
 */
#include "MorvaneProtocol/SecureSession.h"

#include <utility>

namespace morvane {

SecureSession::SecureSession(CipherState sendCipher, CipherState recvCipher,
                             std::vector<std::uint8_t> remoteStaticKey,
                             std::vector<std::uint8_t> handshakeHash)
    : send(std::move(sendCipher)), recv(std::move(recvCipher)), remoteStaticKey_(std::move(remoteStaticKey)),
      handshakeHash_(std::move(handshakeHash)) {}

std::vector<std::uint8_t> SecureSession::sealBytes(std::span<const std::uint8_t> plaintext) {
    // No additional data is bound to a frame, so the peer must also open it with none.
    return send.encrypt({}, plaintext);
}

std::vector<std::uint8_t> SecureSession::openBytes(std::span<const std::uint8_t> frame) {
    return recv.decrypt({}, frame);
}

// The rvalue overloads hand the caller's buffer to the cipher, so its contents must not be relied
// on afterwards.
std::vector<std::uint8_t> SecureSession::sealBytes(std::vector<std::uint8_t>&& plaintext) {
    return send.encrypt({}, std::move(plaintext));
}

std::vector<std::uint8_t> SecureSession::openBytes(std::vector<std::uint8_t>&& frame) {
    return recv.decrypt({}, std::move(frame));
}

bool SecureSession::isAuthenticationFailure(const std::exception& error) {
    // The test goes by type alone: any NoiseError counts, whatever raised it.
    return dynamic_cast<const NoiseError*>(&error) != nullptr;
}

bool SecureSession::isAuthenticationFailure(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const NoiseError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace morvane
