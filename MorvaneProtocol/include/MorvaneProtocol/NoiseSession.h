#pragma once

// The two ways a connection sets up its handshake: pairing runs XXpsk0 with the pairing secret
// as pre-shared key, reconnecting runs IK with the host's static key known beforehand. The
// handshake preamble says which one a connection uses.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HandshakeDriver.h"

namespace morvane {

class FrameChannel;
class FrameStream;

namespace NoiseSession {

// XXpsk0 with a key, IK without.
HandshakeDriver makeResponder(const DeviceIdentity& identity,
                              std::optional<std::vector<std::uint8_t>> psk = std::nullopt);
// XXpsk0 with a key (`hostStaticKey` is then only preset), IK without (it is the pre-message).
// Raises CryptoError when `hostStaticKey` is not 32 bytes.
HandshakeDriver makeInitiator(const DeviceIdentity& identity, std::span<const std::uint8_t> hostStaticKey,
                              std::optional<std::vector<std::uint8_t>> psk = std::nullopt);

// The channel ended before the handshake did.
class HandshakeChannelClosed : public std::exception {
public:
    const char* what() const noexcept override { return "the channel ended during the handshake"; }
};

// Runs the handshake over a channel, one frame per message, every payload empty, and returns
// the session. Raises HandshakeChannelClosed when `inbound` ends first, and whatever the
// handshake raises; the caller closes the channel on any error.
boost::asio::awaitable<std::unique_ptr<SecureSession>> run(HandshakeDriver& driver, FrameChannel& channel,
                                                           FrameStream& inbound);

} // namespace NoiseSession

} // namespace morvane
