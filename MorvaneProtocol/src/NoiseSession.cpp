/*
 * Creates handshake drivers for either role and drives one to a finished session over a frame
 * channel. A psk selects XXpsk0, none selects IK, and both sides have to agree on that beforehand.
 */
#include "MorvaneProtocol/NoiseSession.h"

#include <algorithm>

#include "MorvaneProtocol/FrameChannel.h"

namespace morvane {

namespace NoiseSession {

// The initiator's static key is not known yet; it arrives during the handshake.
HandshakeDriver makeResponder(const DeviceIdentity& identity, std::optional<std::vector<std::uint8_t>> psk) {
    return HandshakeDriver(NoiseHandshake(false, identity.staticKey(), std::nullopt, std::move(psk)));
}

HandshakeDriver makeInitiator(const DeviceIdentity& identity, std::span<const std::uint8_t> hostStaticKey,
                              std::optional<std::vector<std::uint8_t>> psk) {
    NoiseKey host{};
    // Checked before the copy, which would otherwise run past host on a longer key.
    if (hostStaticKey.size() != host.size()) throw CryptoError("an X25519 public key is 32 bytes");
    std::copy(hostStaticKey.begin(), hostStaticKey.end(), host.begin());
    return HandshakeDriver(NoiseHandshake(true, identity.staticKey(), host, std::move(psk)));
}

boost::asio::awaitable<std::unique_ptr<SecureSession>> run(HandshakeDriver& driver, FrameChannel& channel,
                                                           FrameStream& inbound) {
    // The driver's turn decides between sending and waiting. driver, channel and inbound are
    // references and must outlive the coroutine.
    while (!driver.isComplete()) {
        if (driver.isMyTurnToWrite()) {
            channel.send(driver.write({}));
            continue;
        }
        std::optional<std::vector<std::uint8_t>> frame = co_await inbound.next();
        if (!frame) throw HandshakeChannelClosed();
        // Every handshake message of the system carries an empty payload; whatever a peer puts
        // there is authenticated and ignored.
        driver.read(*frame);
    }
    co_return driver.session();
}

} // namespace NoiseSession

} // namespace morvane
