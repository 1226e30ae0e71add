/*
 * Packs a pairing payload into text for a QR code and reads it back: CBOR, then Base64 in the URL
 * alphabet without padding, behind a prefix.
 */
#include "MorvaneProtocol/PairingPayload.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane {

namespace {

// Matches the 32 bytes NoiseHandshake demands of a psk.
constexpr std::size_t pairingSecretSize = 32;

// The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string pairingBase64URL(const std::vector<std::uint8_t>& bytes) {
    std::string text = base64::encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> pairingFromBase64URL(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-')
            standard.push_back('+');
        else if (c == '_')
            standard.push_back('/');
        else
            standard.push_back(c);
    }
    // Puts back the dropped padding: "-_8" is "+/8" by now and gets one "=" to reach a multiple of
    // four.
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    return base64::decode(standard);
}

} // namespace

std::string PairingPayload::qrString() const {
    return std::string(qrPrefix) + pairingBase64URL(CBOREncoder().encode(*this));
}

PairingPayload PairingPayload::fromQRString(std::string_view text) {
    // Text before the first "d=" is skipped and all after it is taken as data, so nothing may
    // follow the payload.
    const auto marker = text.find("d=");
    if (marker == std::string_view::npos) throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    auto bytes = pairingFromBase64URL(text.substr(marker + 2));
    if (!bytes) throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    return CBORDecoder().decode<PairingPayload>(*bytes);
}

std::vector<std::uint8_t> PairingPayload::freshSecret() {
    std::vector<std::uint8_t> secret(pairingSecretSize);
    // RAND_bytes returns 1 on success alone; on failure the buffer is not handed out.
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        throw std::runtime_error("The secure random generator gave no pairing secret");
    return secret;
}

std::optional<SyncTransportHint> PairingPayload::transportHint() const {
    // A payload without a transport counts as lan; a given value is left to enumFromRaw.
    if (!transport) return SyncTransportHint::lan;
    return enumFromRaw<SyncTransportHint>(*transport);
}

} // namespace morvane
