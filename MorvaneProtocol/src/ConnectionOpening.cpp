#include "MorvaneProtocol/ConnectionOpening.h"

#include <openssl/crypto.h>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"

namespace morvane::ConnectionOpening {

namespace {

bool openingSameStaticKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

boost::asio::awaitable<std::unique_ptr<SecureSession>>
openAsClient(FrameChannel& channel, FrameStream& inbound, const DeviceIdentity& identity,
             std::span<const std::uint8_t> hostStaticKey,
             std::optional<std::vector<std::uint8_t>> pairingSecret) {
    const HandshakePreamble preamble{HandshakePreamble::currentVersion,
                                     pairingSecret ? HandshakeMode::pair : HandshakeMode::reconnect,
                                     identity.hostID()};
    channel.send(CBOREncoder().encode(preamble));
    HandshakeDriver driver = NoiseSession::makeInitiator(identity, hostStaticKey, std::move(pairingSecret));
    std::unique_ptr<SecureSession> session;
    try {
        session = co_await NoiseSession::run(driver, channel, inbound);
    } catch (const NoiseSession::HandshakeChannelClosed&) {
        throw ConnectionRefused(ConnectionRefused::handshakeClosed);
    }
    // XXpsk0 learns the host's key from the host; a code names the key it may be.
    if (!openingSameStaticKey(session->remoteStaticKey(), hostStaticKey))
        throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
    co_return session;
}

boost::asio::awaitable<HostOpening> openAsHost(FrameChannel& channel, FrameStream& inbound,
                                               const DeviceIdentity& identity, const HostKeys& keys) {
    auto first = co_await inbound.next();
    if (!first) throw NoiseSession::HandshakeChannelClosed();
    HostOpening opening{CBORDecoder().decode<HandshakePreamble>(*first), nullptr};
    const HandshakePreamble& preamble = opening.preamble;
    if (preamble.protocolVersion != HandshakePreamble::currentVersion)
        throw ConnectionRefused(ConnectionRefused::protocolMismatch);

    if (preamble.mode == HandshakeMode::pair) {
        if (!keys.pairingSecret) throw ConnectionRefused(ConnectionRefused::noPairingInProgress);
        HandshakeDriver driver = NoiseSession::makeResponder(identity, keys.pairingSecret);
        opening.session = co_await NoiseSession::run(driver, channel, inbound);
        // The secret proves the device was shown the code, not whose identifier it claims.
        if (DeviceIdentity::hostID(opening.session->remoteStaticKey()) != preamble.deviceID)
            throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
        co_return opening;
    }

    const auto storedKey = keys.pairedStaticKey ? keys.pairedStaticKey(preamble.deviceID) : std::nullopt;
    if (!storedKey) throw ConnectionRefused(ConnectionRefused::unknownDevice);
    HandshakeDriver driver = NoiseSession::makeResponder(identity);
    opening.session = co_await NoiseSession::run(driver, channel, inbound);
    if (!openingSameStaticKey(opening.session->remoteStaticKey(), *storedKey))
        throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
    co_return opening;
}

} // namespace morvane::ConnectionOpening
