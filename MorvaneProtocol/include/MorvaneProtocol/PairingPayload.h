#pragma once

// The content of the pairing code a host shows: how to reach it, which static key it has and
// the one-time secret both sides prove in the pairing handshake. Its text form holds the secret
// (and a relay membership token, when present) in the clear: it is for the pairing user's eyes
// only, never logged or stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

struct PairingPayload {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::string_view qrPrefix = "morvane://pair?d=";

    std::int64_t protocolVersion = currentVersion;
    std::string hostName;
    std::vector<std::uint8_t> hostStaticKey; // the host's X25519 public key, 32 bytes
    std::vector<std::uint8_t> pairingSecret; // the XXpsk0 pre-shared key, 32 bytes
    std::optional<std::string> lanHost;
    std::optional<std::uint16_t> lanPort;
    std::optional<std::string> transport; // a SyncTransportHint's raw value
    std::optional<std::string> tailnetHost;
    std::optional<std::uint16_t> tailnetPort;
    std::optional<std::string> relayRoomID;
    std::optional<std::string> relayMembershipToken;
    std::optional<std::string> relayURL;

    // "morvane://pair?d=" and the CBOR form in unpadded base64url.
    std::string qrString() const;
    // Everything after the first "d=" is the payload; what comes before is not examined. Raises
    // SecureChannelError(badIdentityBlob) without "d=" or for text that is not base64url, the
    // CBOR decoder's error for bytes that are not exactly one payload. Values are not checked.
    static PairingPayload fromQRString(std::string_view text);

    // 32 bytes from the secure random generator, for each new pairing window.
    static std::vector<std::uint8_t> freshSecret();

    // `lan` without a transport, none for a text that names no hint.
    std::optional<SyncTransportHint> transportHint() const;
};
BOOST_DESCRIBE_STRUCT(PairingPayload, (),
                      (protocolVersion, hostName, hostStaticKey, pairingSecret, lanHost, lanPort, transport,
                       tailnetHost, tailnetPort, relayRoomID, relayMembershipToken, relayURL))

} // namespace morvane
