#pragma once

// The opening of every connection between two devices, as both ends follow it: the connecting
// device sends its plain preamble, then the two run the handshake it names (XXpsk0 with the
// pairing secret, or IK with the host's known key), one frame per message with empty payloads,
// and take the session; every later frame is sealed. The checks of each end happen here; the
// sync host and the client connection actor send or show the refusals.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/HandshakePreamble.h"

namespace morvane {

class DeviceIdentity;
class FrameChannel;
class FrameStream;
class SecureSession;

// A connection refused while it opened; `reason()` is the wire error's text. The caller closes
// the channel.
class ConnectionRefused : public std::runtime_error {
public:
    explicit ConnectionRefused(std::string_view reason) : std::runtime_error(std::string(reason)) {}
    std::string_view reason() const { return what(); }

    static constexpr std::string_view handshakeClosed = "handshake closed";
    static constexpr std::string_view protocolMismatch = "handshake protocol mismatch";
    static constexpr std::string_view noPairingInProgress = "no pairing in progress";
    static constexpr std::string_view unknownDevice = "unknown device";
    static constexpr std::string_view deviceKeyMismatch = "device key mismatch";
    static constexpr std::string_view openingTooLong = "opening frame too long";
};

namespace ConnectionOpening {

// The longest frame an accepting side takes before the connecting device has shown a key: the
// preamble (about 110 bytes with its 64-character identifier) and the first handshake message
// (96 bytes at most), with room to spare.
inline constexpr std::size_t maxOpeningFrameSize = 512;
// The items a preamble may hold: a map of three pairs, with room to spare.
inline constexpr std::uint64_t maxPreambleItems = 16;
// The longest frame an accepting side that asks for it takes between its answer and the first
// sealed frame it opens: the pairing's last handshake message and the hello (well under 2 KiB),
// with room to spare. A first message can be recorded and sent again, so whoever sends one has
// not yet shown that it is the device.
inline constexpr std::size_t maxAnsweredFrameSize = 64 * 1024;

// The connecting side. With a pairing secret (read from a pairing code) it pairs, else it
// reconnects to a host whose key it stored. Raises ConnectionRefused "handshake closed" when the
// channel ends before the handshake does, and "device key mismatch" when the key the handshake
// proved is not `hostStaticKey` (after pairing: the code's key, so a code can only pair with the
// host that made it); Noise and crypto errors as the handshake raises them.
boost::asio::awaitable<std::unique_ptr<SecureSession>>
openAsClient(FrameChannel& channel, FrameStream& inbound, const DeviceIdentity& identity,
             std::span<const std::uint8_t> hostStaticKey,
             std::optional<std::vector<std::uint8_t>> pairingSecret);

// What the host knows when a connection opens.
struct HostKeys {
    // The secret of the open pairing window; none while no window is open.
    std::optional<std::vector<std::uint8_t>> pairingSecret;
    // The static key stored for a paired device, none for a device that is not paired.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& deviceID)> pairedStaticKey;
    // Told, before the host answers, once the first handshake message has shown the key stored for
    // the preamble's device (a reconnect) or passed the pairing secret (a pair). It proves nobody
    // there: a first message recorded once passes this as often as it is sent again. Only a frame
    // sealed with the keys of the finished handshake shows that the device itself is at the other
    // end.
    std::function<void(const HandshakePreamble& preamble)> firstMessageShown;
    // Whether the host's user removed the device of that identifier. Such a device's reconnect
    // runs its handshake all the same, proving the key the identifier is made from, so that the
    // host can tell it of its removal in a session nobody else opens; it is never shown as a
    // paired device's first message.
    std::function<bool(const std::string& deviceID)> removedDevice;
};

struct HostOpening {
    HandshakePreamble preamble;
    std::unique_ptr<SecureSession> session;
    // A device the host's user removed: the session serves only to tell it so.
    bool removed = false;
};

// The accepting side. Until the first handshake message has been read it takes frames of at most
// `maxOpeningFrameSize` bytes and a preamble of at most `maxPreambleItems` items (the decoder's
// error otherwise); before it answers, since nothing longer may arrive before that answer, it
// raises the channel's limit: to `answeredFrameLimit` when given, which the caller lifts once a
// sealed frame has opened, else to the longest frame. Raises NoiseSession::HandshakeChannelClosed
// when the channel ends first, the decoder's error for a first frame that is no preamble, and
// ConnectionRefused: "handshake protocol mismatch" for another version; "no pairing in progress"
// for `pair` without a window and "unknown device" for `reconnect` by a device neither paired nor
// removed, both before any handshake message is read; "device key mismatch" after the handshake when the
// proven key is not the one stored for the named device, or, after pairing, when the named device is not the
// identifier of the proven key (so nobody pairs under another device's name).
boost::asio::awaitable<HostOpening> openAsHost(FrameChannel& channel, FrameStream& inbound,
                                               const DeviceIdentity& identity, const HostKeys& keys,
                                               std::optional<std::size_t> answeredFrameLimit = std::nullopt);

} // namespace ConnectionOpening

} // namespace morvane
