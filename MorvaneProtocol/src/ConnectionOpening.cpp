#include "MorvaneProtocol/ConnectionOpening.h"

#include <openssl/crypto.h>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/HandshakeDriver.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"

namespace morvane::ConnectionOpening {

namespace {

bool openingSameStaticKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> openingCheckedFrame(std::optional<std::vector<std::uint8_t>> frame) {
    if (!frame) throw NoiseSession::HandshakeChannelClosed();
    // A transport that frames nothing itself hands over whatever arrived.
    if (frame->size() > maxOpeningFrameSize) throw ConnectionRefused(ConnectionRefused::openingTooLong);
    return std::move(*frame);
}

// The responder's side of the handshake. The device speaks first; once its first message has
// been read, it has passed the pairing secret (XXpsk0) or shown a static key (IK), and the frames
// it sends after the host's answer may be as long as `answeredFrameLimit`. The limit is raised
// before that answer goes out, so no later frame can reach the channel under the short one.
// With `expectedKey` (a reconnect, whose first message shows the device's static key) a device
// that shows another key is refused before it is answered.
boost::asio::awaitable<std::unique_ptr<SecureSession>>
openingRunAsResponder(HandshakeDriver& driver, FrameChannel& channel, FrameStream& inbound,
                      const std::function<void()>& firstMessageShown, std::size_t answeredFrameLimit,
                      std::optional<std::span<const std::uint8_t>> expectedKey = std::nullopt) {
    bool answered = false;
    while (!driver.isComplete()) {
        if (driver.isMyTurnToWrite()) {
            if (!answered && expectedKey) {
                const std::optional<NoiseKey>& shown = driver.handshake().remoteStaticKey();
                if (!shown || !openingSameStaticKey(*shown, *expectedKey))
                    throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
            }
            if (!answered) {
                if (firstMessageShown) firstMessageShown();
                channel.setInboundFrameLimit(answeredFrameLimit);
            }
            answered = true;
            channel.send(driver.write({}));
            continue;
        }
        std::vector<std::uint8_t> frame;
        if (answered) {
            std::optional<std::vector<std::uint8_t>> next = co_await inbound.next();
            if (!next) throw NoiseSession::HandshakeChannelClosed();
            frame = std::move(*next);
        } else {
            frame = openingCheckedFrame(co_await inbound.next());
        }
        driver.read(frame);
    }
    co_return driver.session();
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
                                               const DeviceIdentity& identity, const HostKeys& keys,
                                               std::optional<std::size_t> answeredFrameLimit) {
    channel.setInboundFrameLimit(maxOpeningFrameSize);
    const std::vector<std::uint8_t> first = openingCheckedFrame(co_await inbound.next());
    HostOpening opening{CBORDecoder(maxPreambleItems).decode<HandshakePreamble>(first), nullptr};
    const HandshakePreamble& preamble = opening.preamble;
    if (preamble.protocolVersion != HandshakePreamble::currentVersion)
        throw ConnectionRefused(ConnectionRefused::protocolMismatch);

    std::function<void()> shown;
    if (keys.firstMessageShown) shown = [&keys, &preamble] { keys.firstMessageShown(preamble); };
    const std::size_t answeredLimit =
        answeredFrameLimit.value_or(static_cast<std::size_t>(WireFraming::maxFrameSize));

    if (preamble.mode == HandshakeMode::pair) {
        if (!keys.pairingSecret) throw ConnectionRefused(ConnectionRefused::noPairingInProgress);
        HandshakeDriver driver = NoiseSession::makeResponder(identity, keys.pairingSecret);
        opening.session = co_await openingRunAsResponder(driver, channel, inbound, shown, answeredLimit);
        // The secret proves the device was shown the code, not whose identifier it claims.
        if (DeviceIdentity::hostID(opening.session->remoteStaticKey()) != preamble.deviceID)
            throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
        co_return opening;
    }

    const auto storedKey = keys.pairedStaticKey ? keys.pairedStaticKey(preamble.deviceID) : std::nullopt;
    if (!storedKey && keys.removedDevice && keys.removedDevice(preamble.deviceID)) {
        // No key is stored any more; the identifier is made from the key, so the handshake proves
        // the device as a pairing does. Nothing is shown: the device has no place to take.
        HandshakeDriver driver = NoiseSession::makeResponder(identity);
        opening.session = co_await openingRunAsResponder(driver, channel, inbound, {}, answeredLimit);
        if (DeviceIdentity::hostID(opening.session->remoteStaticKey()) != preamble.deviceID)
            throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
        opening.removed = true;
        co_return opening;
    }
    if (!storedKey) throw ConnectionRefused(ConnectionRefused::unknownDevice);
    HandshakeDriver driver = NoiseSession::makeResponder(identity);
    opening.session = co_await openingRunAsResponder(driver, channel, inbound, shown, answeredLimit,
                                                     std::span<const std::uint8_t>(*storedKey));
    if (!openingSameStaticKey(opening.session->remoteStaticKey(), *storedKey))
        throw ConnectionRefused(ConnectionRefused::deviceKeyMismatch);
    co_return opening;
}

} // namespace morvane::ConnectionOpening
