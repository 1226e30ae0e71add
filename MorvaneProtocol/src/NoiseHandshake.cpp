/*
 * Runs two Noise handshakes, XXpsk0 when a pre-shared key is given and IK otherwise, as a walk
 * over token tables. One side's writeMessage and the other's readMessage go through the same row,
 * and the tokens feed symmetric_, so the two ends reach equal keys only if they mix the same bytes
 * in the same order. patternIndex_ moves on by one per finished message, and after the last one
 * transportCiphers derives the keys for the traffic that follows.
 */
#include "MorvaneProtocol/NoiseHandshake.h"

#include <array>
#include <string_view>

namespace morvane {

namespace noisecrypto {

namespace {

// Both names feed the starting hash, so a peer using another spelling fails at the first tag
// checked.
constexpr std::string_view xxpsk0Name = "Noise_XXpsk0_25519_ChaChaPoly_SHA256";
constexpr std::string_view ikName = "Noise_IK_25519_ChaChaPoly_SHA256";

// The message patterns, indexed by pattern and message; the tokens are the framework's.
using TokenList = std::array<std::string_view, 4>;
// The initiator writes rows 0 and 2, the responder row 1; an empty string ends a row. With empty
// payloads the messages are 48, 96 and 64 bytes: the first is a 32-byte key and a 16-byte tag, the
// second adds a static key sealed to 48.
constexpr std::array<TokenList, 3> xxpsk0Messages = {{
    {"psk", "e", "", ""},
    {"e", "ee", "s", "es"},
    {"s", "se", "", ""},
}};
// IK has two messages; the empty third row keeps the shape of the other table.
constexpr std::array<TokenList, 3> ikMessages = {{
    {"e", "es", "s", "ss"},
    {"e", "ee", "se", ""},
    {"", "", "", ""},
}};

const TokenList& tokensOf(NoiseHandshake::Pattern pattern, int index) {
    return pattern == NoiseHandshake::Pattern::xxpsk0 ? xxpsk0Messages[static_cast<std::size_t>(index)]
                                                      : ikMessages[static_cast<std::size_t>(index)];
}

} // namespace

} // namespace noisecrypto

NoiseHandshake::NoiseHandshake(bool initiator, X25519PrivateKey staticKey,
                               std::optional<NoiseKey> remoteStatic,
                               std::optional<std::vector<std::uint8_t>> psk)
    : NoiseHandshake(initiator, std::move(staticKey), remoteStatic, std::move(psk), {},
                     [] { return X25519PrivateKey::generate(); }) {}

// remoteStatic is dropped on the responder's side, which learns the key from the peer's "s" token.
NoiseHandshake::NoiseHandshake(bool initiator, X25519PrivateKey staticKey,
                               std::optional<NoiseKey> remoteStatic,
                               std::optional<std::vector<std::uint8_t>> psk,
                               std::span<const std::uint8_t> prologue, EphemeralSource ephemerals)
    : symmetric_(psk ? noisecrypto::xxpsk0Name : noisecrypto::ikName), initiator_(initiator),
      pattern_(psk ? Pattern::xxpsk0 : Pattern::ik), psk_(std::move(psk)), s_(std::move(staticKey)),
      rs_(initiator ? remoteStatic : std::nullopt), ephemerals_(std::move(ephemerals)) {
    // Noise takes a psk of exactly 32 bytes; a shorter pairing secret is a weaker one.
    if (psk_ && psk_->size() != pskSize) throw CryptoError("a pre-shared key is 32 bytes");
    // An empty prologue still counts: h becomes SHA-256(h), so both sides have to pass here.
    symmetric_.mixHash(prologue);
    if (pattern_ == Pattern::ik) {
        // The pre-message: the responder's static key, known to the initiator beforehand.
        if (initiator_) {
            if (!rs_) throw NoiseError::handshakeNotFinished();
            symmetric_.mixHash(*rs_);
        } else {
            symmetric_.mixHash(s_.publicKey());
        }
    }
}

void NoiseHandshake::mixPSK() {
    if (!psk_) throw NoiseError::unexpectedToken("psk without key");
    symmetric_.mixKeyAndHash(*psk_);
}

void NoiseHandshake::mixDH(char first, char second) {
    // "es": the initiator's ephemeral with the responder's static; each side picks its own
    // half of the pair by its role.
    const bool localFirst = initiator_;
    const auto localKey = [this](char which) -> const X25519PrivateKey& {
        if (which == 'e') {
            if (!e_) throw NoiseError::handshakeNotFinished();
            return *e_;
        }
        return s_;
    };
    const auto remoteKey = [this](char which) -> const NoiseKey& {
        const std::optional<NoiseKey>& key = which == 'e' ? re_ : rs_;
        if (!key) throw NoiseError::handshakeNotFinished();
        return *key;
    };
    // With "es" the initiator combines its e_ with rs_, the responder its s_ with re_, and
    // Diffie-Hellman makes both secrets equal.
    const char local = localFirst ? first : second;
    const char remote = localFirst ? second : first;
    const NoiseKey secret = NoiseDH::agree(localKey(local), remoteKey(remote));
    symmetric_.mixKey(secret);
}

// A throw leaves patternIndex_ as it was although symmetric_ may already be mixed, so the same
// object can't simply repeat the step.
std::vector<std::uint8_t> NoiseHandshake::writeMessage(std::span<const std::uint8_t> payload) {
    if (isComplete()) throw NoiseError::unexpectedToken("end");
    std::vector<std::uint8_t> out;
    for (const std::string_view token : noisecrypto::tokensOf(pattern_, patternIndex_)) {
        if (token.empty()) break;
        if (token == "psk") {
            mixPSK();
        } else if (token == "e") {
            // Has to be set before the two-letter tokens later in the row that use it.
            e_ = ephemerals_();
            const auto& publicKey = e_->publicKey();
            out.insert(out.end(), publicKey.begin(), publicKey.end());
            symmetric_.mixHash(publicKey);
            // With a psk the ephemeral key also enters the key chain; the psk alone would give
            // each handshake the same first key.
            if (psk_) symmetric_.mixKey(publicKey);
        } else if (token == "s") {
            const auto c = symmetric_.encryptAndHash(s_.publicKey());
            out.insert(out.end(), c.begin(), c.end());
        } else if (token.size() == 2) {
            mixDH(token[0], token[1]);
        } else {
            throw NoiseError::unexpectedToken(std::string(token));
        }
    }
    // The payload is sealed even when empty: its tag lets the reader verify everything hashed so
    // far.
    const auto c = symmetric_.encryptAndHash(payload);
    out.insert(out.end(), c.begin(), c.end());
    ++patternIndex_;
    return out;
}

std::vector<std::uint8_t> NoiseHandshake::readMessage(std::span<const std::uint8_t> message) {
    if (isComplete()) throw NoiseError::unexpectedToken("end");
    // Cuts count bytes off the front, so after the tokens message holds just the sealed payload.
    const auto take = [&message](std::size_t count) {
        if (message.size() < count) throw NoiseError::messageTooShort();
        const auto taken = message.first(count);
        message = message.subspan(count);
        return taken;
    };
    for (const std::string_view token : noisecrypto::tokensOf(pattern_, patternIndex_)) {
        if (token.empty()) break;
        if (token == "psk") {
            mixPSK();
        } else if (token == "e") {
            NoiseKey key{};
            const auto bytes = take(key.size());
            std::copy(bytes.begin(), bytes.end(), key.begin());
            re_ = key;
            symmetric_.mixHash(key);
            if (psk_) symmetric_.mixKey(key);
        } else if (token == "s") {
            // A sealed key carries its tag, 32 + 16 = 48 bytes. In both tables a cipher key is set
            // before the first "s", by "psk" or by "es".
            const std::size_t size = symmetric_.cipher.key ? 32 + CipherState::tagSize : 32;
            const auto plaintext = symmetric_.decryptAndHash(take(size));
            NoiseKey key{};
            std::copy(plaintext.begin(), plaintext.end(), key.begin());
            rs_ = key;
        } else if (token.size() == 2) {
            mixDH(token[0], token[1]);
        } else {
            throw NoiseError::unexpectedToken(std::string(token));
        }
    }
    std::vector<std::uint8_t> payload = symmetric_.decryptAndHash(message);
    ++patternIndex_;
    return payload;
}

// Both sides derive the same two keys and the responder gets them swapped, so one side's first
// cipher pairs with the other's second. With a key per direction, the two nonces can count
// separately.
std::pair<CipherState, CipherState> NoiseHandshake::transportCiphers() const {
    if (!isComplete()) throw NoiseError::handshakeNotFinished();
    const auto keys = SymmetricState::hkdf(symmetric_.ck, {}, 2);
    CipherState first, second;
    first.key = keys[0];
    second.key = keys[1];
    if (initiator_) return {first, second};
    return {second, first};
}

} // namespace morvane
