// The byte formats of the multipath channel: control packets, sequenced direct-path frames and
// the binding key. Nothing here keeps state.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "MorvaneCore/Transport/MultipathFrameChannel.h"

namespace morvane {

namespace {

// Names the direct-path multiplexing and its version, so that a key made for anything else from
// the same handshake hash never equals this one. Exactly 21 bytes.
constexpr std::string_view multipathKeyLabel = "morvane-direct-mux-v1";
static_assert(multipathKeyLabel.size() == 21);

// What the MAC covers: 16 bytes of magic, 1 of kind, 8 of generation and 8 of value, 16 + 1 + 8 +
// 8 = 33. decode reads at the offsets 16, 17 and 25 that follow from this, so a change of layout
// has to touch encode, decode and this number together.
constexpr std::size_t multipathSignedLength = 33;
constexpr std::size_t multipathMacLength = 32;

// Most significant byte first, the order readUInt64 expects: 258 becomes six zero bytes, then 1
// and 2.
void multipathPutUInt64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    // The shift has to be signed: after the last byte it becomes -8, which ends the loop.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::array<std::uint8_t, multipathMacLength> multipathMac(std::span<const std::uint8_t> bytes,
                                                          const MultipathFrameChannel::BindingKey& key) {
    std::array<std::uint8_t, multipathMacLength> mac{};
    unsigned int length = 0;
    // A failure throws rather than returning the zeroed array, which a caller would take for a
    // real MAC.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), mac.data(),
              &length) ||
        length != mac.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

} // namespace

std::vector<std::uint8_t> MultipathFrameChannel::Control::encode(Kind kind, std::uint64_t generation,
                                                                 std::uint64_t value, const BindingKey& key) {
    std::vector<std::uint8_t> packet;
    packet.reserve(packetSize);
    packet.insert(packet.end(), magic.begin(), magic.end());
    packet.push_back(static_cast<std::uint8_t>(kind));
    multipathPutUInt64(packet, generation);
    multipathPutUInt64(packet, value);
    // Taken over everything written so far, so it comes after the last field and before the MAC
    // itself is appended.
    const auto mac = multipathMac(packet, key);
    packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

std::optional<MultipathFrameChannel::Control::Packet>
MultipathFrameChannel::Control::decode(std::span<const std::uint8_t> bytes, const BindingKey& key) {
    // The fixed offsets below rely on this exact length; none of them is checked again.
    if (bytes.size() != packetSize) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) return std::nullopt;
    const auto expected = multipathMac(bytes.first(multipathSignedLength), key);
    // Compared in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(expected.data(), bytes.data() + multipathSignedLength, multipathMacLength) != 0)
        return std::nullopt;
    const std::uint8_t raw = bytes[16];
    // The cast below checks nothing, so an unknown kind is turned away here even when its MAC is
    // right.
    if (raw < 1 || raw > 6) return std::nullopt;
    return Packet{static_cast<Kind>(raw), readUInt64(bytes, 17), readUInt64(bytes, 25)};
}

std::vector<std::uint8_t> MultipathFrameChannel::sequenced(std::uint64_t seq,
                                                           std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> out;
    out.reserve(frame.size() + 8);
    multipathPutUInt64(out, seq);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::optional<MultipathFrameChannel::Desequenced>
MultipathFrameChannel::desequence(std::span<const std::uint8_t> frame) {
    // Exactly 8 bytes is valid and gives an empty payload.
    if (frame.size() < 8) return std::nullopt;
    return Desequenced{readUInt64(frame, 0), std::vector<std::uint8_t>(frame.begin() + 8, frame.end())};
}

// The caller makes sure that at + 8 does not pass the end; nothing is checked here.
std::uint64_t MultipathFrameChannel::readUInt64(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | bytes[at + i];
    return value;
}

// The result depends only on the hash and the label, so two sides holding the same handshake hash
// reach the same key without exchanging it.
MultipathFrameChannel::BindingKey
MultipathFrameChannel::bindingKey(std::span<const std::uint8_t> handshakeHash) {
    BindingKey key{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can go at once, also when
    // no context was made.
    EVP_KDF_free(kdf);
    if (!context) throw std::runtime_error("HKDF is not available");
    char digest[] = "SHA256";
    // An empty salt: OpenSSL then uses a block of zero bytes, exactly as RFC 5869 prescribes.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(handshakeHash.data()),
                                          handshakeHash.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(multipathKeyLabel.data()),
                                          multipathKeyLabel.size()),
        OSSL_PARAM_construct_end(),
    };
    const int derived = EVP_KDF_derive(context, key.data(), key.size(), params);
    // Freed before the result is looked at, so the throw below does not leak it.
    EVP_KDF_CTX_free(context);
    if (derived != 1) throw std::runtime_error("HKDF-SHA256 failed");
    return key;
}

} // namespace morvane
