/*
 * Drives both ends of the Noise handshake in memory, passing each written message straight to the
 * other side's read. One test replays published vectors with fixed ephemeral keys, which makes
 * each output byte predictable; the others use fresh identities and check message sizes, turns,
 * session keys and the errors for bad input. The pairing pattern takes three messages and a shared
 * secret, the reconnect pattern takes two and needs the host's key beforehand. In both, a session
 * can be taken only after the last handshake message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "NoiseTestSupport.h"

using namespace morvane;

namespace {

// One case of the vectors file that Debian ships with its Go Noise library: fixed static and
// ephemeral keys, optional prologue and pre-shared key, then handshake messages followed by
// transport messages, alternating initiator and responder.
struct PublishedNoiseVector {
    // Raw values by the key before the equals sign. Optional entries such as the prologue are
    // absent when a case does not have them.
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> messages; // payload hex, ciphertext hex
};

constexpr const char* noiseVectorsPath = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

// Reads the whole file into cases and keeps those of one pattern. If the file can't be opened, the
// first getline fails and the result is empty, which the caller's minimum count of four turns into
// a test failure.
std::vector<PublishedNoiseVector> publishedVectorsNamed(const std::string& name) {
    std::ifstream in(noiseVectorsPath);
    std::vector<PublishedNoiseVector> all;
    std::string line, payload;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A "handshake" line opens a new case, so it has to be the first line of each one. Lines
        // before the first such line belong to no case and are dropped by the next check.
        if (key == "handshake") all.emplace_back();
        if (all.empty()) continue;
        // A payload line is only remembered; the pair is stored when its ciphertext line arrives.
        // For example, msg_0_payload followed by msg_0_ciphertext adds one entry, so the payload
        // has to come first in the file.
        if (key.starts_with("msg_") && key.ends_with("_payload"))
            payload = value;
        else if (key.starts_with("msg_") && key.ends_with("_ciphertext"))
            all.back().messages.emplace_back(payload, value);
        else
            all.back().fields[key] = value;
    }
    // The lookup can't fail: the line that opens a case also falls through to the last branch
    // above, which stores it under "handshake".
    std::erase_if(all, [&](const PublishedNoiseVector& v) { return v.fields.at("handshake") != name; });
    return all;
}

// Replays one case with both roles on our side. The first handshakeMessages entries go through the
// drivers, the rest through the sessions made from them, and each ciphertext is compared before
// the other end reads it.
void replayPublishedVector(const PublishedNoiseVector& vector, int handshakeMessages) {
    // A missing field reads as no bytes, which is right for the prologue because an absent one and
    // an empty one mean the same to Noise.
    const auto field = [&](const std::string& key) {
        const auto it = vector.fields.find(key);
        return it == vector.fields.end() ? std::vector<std::uint8_t>{} : noiseHexBytes(it->second);
    };
    const auto initStatic = X25519PrivateKey::fromRaw(field("init_static"));
    const auto respStatic = X25519PrivateKey::fromRaw(field("resp_static"));
    std::optional<std::vector<std::uint8_t>> psk;
    // The secret needs its own check for presence: an empty value in place of std::nullopt would
    // be a secret of the wrong length, not the lack of one.
    if (vector.fields.count("preshared_key")) psk = field("preshared_key");

    // The ephemeral key is injected through the test seam. With a random one, as in a normal
    // handshake, the ciphertexts could not match the published bytes.
    HandshakeDriver initiator(
        NoiseHandshakeTestSeam::make(true, initStatic, respStatic.publicKey(), psk, field("prologue"),
                                     {X25519PrivateKey::fromRaw(field("gen_init_ephemeral"))}));
    HandshakeDriver responder(
        NoiseHandshakeTestSeam::make(false, respStatic, std::nullopt, psk, field("prologue"),
                                     {X25519PrivateKey::fromRaw(field("gen_resp_ephemeral"))}));
    std::unique_ptr<SecureSession> initSession, respSession;
    for (std::size_t i = 0; i < vector.messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto payload = noiseHexBytes(vector.messages[i].first);
        const std::string& expected = vector.messages[i].second;
        // Handshake messages alternate from the initiator: 0 and 2 are its own, 1 is the
        // responder's. Both turn flags are checked before each write.
        if (static_cast<int>(i) < handshakeMessages) {
            HandshakeDriver& writer = i % 2 == 0 ? initiator : responder;
            HandshakeDriver& reader = i % 2 == 0 ? responder : initiator;
            ASSERT_TRUE(writer.isMyTurnToWrite());
            ASSERT_FALSE(reader.isMyTurnToWrite());
            const auto message = writer.write(payload);
            EXPECT_EQ(noiseHexText(message), expected);
            EXPECT_EQ(reader.read(message), payload);
            continue;
        }
        // The sessions are made once, on the first transport message, and then kept. Making them
        // anew for each message would start the message counters over, and the later ciphertexts
        // would no longer match.
        if (!initSession) {
            ASSERT_TRUE(initiator.isComplete() && responder.isComplete());
            initSession = initiator.session();
            respSession = responder.session();
            EXPECT_EQ(initSession->handshakeHash(), respSession->handshakeHash());
            EXPECT_EQ(
                initSession->remoteStaticKey(),
                std::vector<std::uint8_t>(respStatic.publicKey().begin(), respStatic.publicKey().end()));
            EXPECT_EQ(
                respSession->remoteStaticKey(),
                std::vector<std::uint8_t>(initStatic.publicKey().begin(), initStatic.publicKey().end()));
        }
        // The alternation starts again with the initiator after the handshake. With three
        // handshake messages, message 3 gives (3 - 3) % 2 = 0 and comes from the initiator,
        // although 3 is odd; with two, message 2 does.
        const bool fromInitiator = (static_cast<int>(i) - handshakeMessages) % 2 == 0;
        SecureSession& sender = fromInitiator ? *initSession : *respSession;
        SecureSession& receiver = fromInitiator ? *respSession : *initSession;
        const auto sealed = sender.sealBytes(payload);
        EXPECT_EQ(noiseHexText(sealed), expected);
        EXPECT_EQ(receiver.openBytes(sealed), payload);
    }
    EXPECT_TRUE(initSession) << "the vector has transport messages";
}

struct NoisePair {
    HandshakeDriver initiator;
    HandshakeDriver responder;
};

// Sets up the pairing pattern with a separate secret for each side, so that a test can make them
// differ. Only the initiator is given a host key in advance.
NoisePair xxpsk0Pair(const DeviceIdentity& client, const DeviceIdentity& host,
                     std::vector<std::uint8_t> clientPSK, std::vector<std::uint8_t> hostPSK,
                     std::span<const std::uint8_t> presetHostKey) {
    return {NoiseSession::makeInitiator(client, presetHostKey, clientPSK),
            NoiseSession::makeResponder(host, hostPSK)};
}

// Returns the kind of the NoiseError that body throws. The value returned after ADD_FAILURE only
// satisfies the return type, as the test has failed by then even if that kind was the expected
// one. Exceptions of other types pass through to the test.
NoiseError::Kind handshakeErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const NoiseError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no NoiseError";
    return NoiseError::Kind::unexpectedToken;
}

const std::vector<std::uint8_t> pairingSecret(32, 0x5a);

} // namespace

TEST(NoiseHandshake, ReplaysThePublishedVectorsByteForByte) {
    const struct {
        const char* name;
        int handshakeMessages;
    } patterns[] = {{"Noise_XXpsk0_25519_ChaChaPoly_SHA256", 3}, {"Noise_IK_25519_ChaChaPoly_SHA256", 2}};
    for (const auto& pattern : patterns) {
        const auto vectors = publishedVectorsNamed(pattern.name);
        // With and without a prologue, with empty and non-empty handshake payloads.
        ASSERT_GE(vectors.size(), 4u) << pattern.name << " in " << noiseVectorsPath;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            SCOPED_TRACE(std::string(pattern.name) + " case " + std::to_string(i));
            // An ASSERT inside the helper leaves only the helper, so a broken vector does not keep
            // the following ones from being replayed.
            replayPublishedVector(vectors[i], pattern.handshakeMessages);
        }
    }
}

TEST(NoiseHandshake, PairingRunsThreeMessagesOfFixedSizes) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    // The preset host key is not part of the transcript: any 32 bytes do.
    const std::vector<std::uint8_t> anyKey(32, 0xee);
    auto [initiator, responder] = xxpsk0Pair(client, host, pairingSecret, pairingSecret, anyKey);

    // Payloads are empty, so the sizes are pure overhead: a public key takes 32 bytes and each
    // encrypted part adds a 16-byte tag. That gives 32 + 16 = 48 for the first message, 32 + (32 +
    // 16) + 16 = 96 for the second and (32 + 16) + 16 = 64 for the third.
    const struct {
        bool initiatorWrites;
        std::size_t size;
    } steps[] = {{true, 48}, {false, 96}, {true, 64}};
    const bool initiatorTurns[] = {true, false, true, false};
    const bool responderTurns[] = {false, true, false, false};
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(initiator.isMyTurnToWrite(), initiatorTurns[index]);
        EXPECT_EQ(responder.isMyTurnToWrite(), responderTurns[index]);
        // Checked before each of the three messages: a session can't be taken early, even with
        // only the last message still to go.
        EXPECT_THROW(initiator.session(), SecureChannelError);
        HandshakeDriver& writer = step.initiatorWrites ? initiator : responder;
        HandshakeDriver& reader = step.initiatorWrites ? responder : initiator;
        const auto message = writer.write({});
        EXPECT_EQ(message.size(), step.size);
        EXPECT_TRUE(reader.read(message).empty());
        ++index;
    }
    EXPECT_FALSE(initiator.isMyTurnToWrite());
    EXPECT_FALSE(responder.isMyTurnToWrite());

    const auto clientSession = initiator.session(), hostSession = responder.session();
    EXPECT_EQ(clientSession->handshakeHash(), hostSession->handshakeHash());
    EXPECT_EQ(clientSession->remoteStaticKey(), host.staticPublicKey());
    EXPECT_EQ(hostSession->remoteStaticKey(), client.staticPublicKey());
    // What one side sends with, the other receives with. The two directions must not share a key,
    // since both count their nonces from zero and would otherwise use the same key and nonce
    // twice.
    EXPECT_EQ(clientSession->send.key, hostSession->recv.key);
    EXPECT_EQ(clientSession->recv.key, hostSession->send.key);
    EXPECT_NE(clientSession->send.key, clientSession->recv.key);
}

TEST(NoiseHandshake, ReconnectRunsTwoMessagesAndEachHandshakeHasItsOwnHash) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    std::vector<std::uint8_t> hashes[2];
    for (auto& hash : hashes) {
        auto initiator = NoiseSession::makeInitiator(client, host.staticPublicKey());
        auto responder = NoiseSession::makeResponder(host);
        const auto first = initiator.write({});
        // The first message carries an ephemeral key, the encrypted static key and the tag of an
        // empty payload: 32 + 48 + 16 = 96. The reply needs no static key, because the client
        // already holds it: 32 + 16 = 48.
        EXPECT_EQ(first.size(), 96u);
        responder.read(first);
        const auto second = responder.write({});
        EXPECT_EQ(second.size(), 48u);
        initiator.read(second);
        ASSERT_TRUE(initiator.isComplete() && responder.isComplete());
        const auto clientSession = initiator.session(), hostSession = responder.session();
        EXPECT_EQ(clientSession->handshakeHash(), hostSession->handshakeHash());
        EXPECT_EQ(hostSession->remoteStaticKey(), client.staticPublicKey());
        EXPECT_EQ(clientSession->send.key, hostSession->recv.key);
        hash = clientSession->handshakeHash();
    }
    EXPECT_NE(hashes[0], hashes[1]) << "fresh ephemeral keys every time";
}

TEST(NoiseHandshake, WrongSecretsAndKeysFailAtTheResponder) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate(),
               stranger = DeviceIdentity::generate();
    {
        std::vector<std::uint8_t> otherSecret = pairingSecret;
        // One bit in the last byte is enough of a difference. The secret is mixed in before the
        // first payload is sealed, so the responder notices on its first read and never answers.
        otherSecret[31] ^= 1;
        auto [initiator, responder] =
            xxpsk0Pair(client, host, pairingSecret, otherSecret, host.staticPublicKey());
        const auto message = initiator.write({});
        EXPECT_EQ(handshakeErrorOf([&] { responder.read(message); }), NoiseError::Kind::decryptFailed);
    }
    {
        // A client that holds the wrong key for the host.
        auto initiator = NoiseSession::makeInitiator(client, stranger.staticPublicKey());
        auto responder = NoiseSession::makeResponder(host);
        // Writing succeeds, as the client has no means to tell that its key for the host is wrong.
        // Only the host, which can't derive the same secret, finds out.
        const auto message = initiator.write({});
        EXPECT_EQ(handshakeErrorOf([&] { responder.read(message); }), NoiseError::Kind::decryptFailed);
    }
}

// A pairing secret is a 32-byte psk: any other length is refused on either side before a
// message is written, rather than mixed in as a weaker key.
TEST(NoiseHandshake, APreSharedKeyOfAnyLengthButThirtyTwoIsRefused) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    // 31 and 33 sit right beside the accepted length. Size 0 shows that an empty secret that was
    // passed in is refused and not taken to mean that there is none.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> psk(size, 0x5a);
        EXPECT_THROW(NoiseSession::makeInitiator(client, host.staticPublicKey(), psk), CryptoError);
        EXPECT_THROW(NoiseSession::makeResponder(host, psk), CryptoError);
    }
    EXPECT_NO_THROW(NoiseSession::makeResponder(host, std::vector<std::uint8_t>(32, 0x5a)));
}

TEST(NoiseHandshake, DamagedFirstMessages) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    // A valid message is first cut to keep bytes, then the byte at index flip has its lowest bit
    // inverted; -1 leaves it alone. Bytes 0 to 31 are the ephemeral key and 32 to 47 the tag, so
    // 31 cuts the key, 40 leaves half the tag, and flipping byte 40 damages the tag itself.
    const struct {
        const char* what;
        std::size_t keep;
        int flip;
        NoiseError::Kind kind;
    } cases[] = {
        {"cut inside the ephemeral key", 31, -1, NoiseError::Kind::messageTooShort},
        {"cut inside the payload tag", 40, -1, NoiseError::Kind::messageTooShort},
        {"one bit of the tag flipped", 48, 40, NoiseError::Kind::decryptFailed},
        {"one bit of the ephemeral key flipped", 48, 0, NoiseError::Kind::decryptFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [initiator, responder] =
            xxpsk0Pair(client, host, pairingSecret, pairingSecret, host.staticPublicKey());
        auto message = initiator.write({});
        message.resize(c.keep);
        if (c.flip >= 0) message[static_cast<std::size_t>(c.flip)] ^= 0x01;
        EXPECT_EQ(handshakeErrorOf([&] { responder.read(message); }), c.kind);
        // A failed read must not move the handshake on: the responder still stands at the first
        // message.
        EXPECT_EQ(responder.handshake().patternIndex(), 0);
    }
    // IK's first message cut inside its encrypted static key.
    auto initiator = NoiseSession::makeInitiator(client, host.staticPublicKey());
    auto responder = NoiseSession::makeResponder(host);
    auto message = initiator.write({});
    // The encrypted static key fills bytes 32 to 79 of this message, so 60 bytes end in the middle
    // of it.
    message.resize(60);
    EXPECT_EQ(handshakeErrorOf([&] { responder.read(message); }), NoiseError::Kind::messageTooShort);
}

TEST(NoiseHandshake, PayloadsTravelUnchangedAndGrowTheMessage) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    auto [initiator, responder] =
        xxpsk0Pair(client, host, pairingSecret, pairingSecret, host.staticPublicKey());
    const std::vector<std::uint8_t> payload = {0, 1, 2, 3, 4, 5, 6};
    const auto message = initiator.write(payload);
    // Encryption keeps the length of the payload and the tag is already part of the 48, so seven
    // payload bytes make 55.
    EXPECT_EQ(message.size(), 48 + payload.size());
    EXPECT_EQ(responder.read(message), payload);
}

// Asks for the transport ciphers before the first message, after one of three and after the last,
// and only the last request succeeds. Then both sides try one step too many.
TEST(NoiseHandshake, SplitAndStepsOutsideTheHandshakeAreRefused) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    auto [initiator, responder] =
        xxpsk0Pair(client, host, pairingSecret, pairingSecret, host.staticPublicKey());
    EXPECT_EQ(handshakeErrorOf([&] { initiator.handshake().transportCiphers(); }),
              NoiseError::Kind::handshakeNotFinished);
    responder.read(initiator.write({}));
    EXPECT_EQ(handshakeErrorOf([&] { responder.handshake().transportCiphers(); }),
              NoiseError::Kind::handshakeNotFinished);
    initiator.read(responder.write({}));
    responder.read(initiator.write({}));
    EXPECT_NO_THROW(initiator.handshake().transportCiphers());
    EXPECT_EQ(handshakeErrorOf([&] { initiator.write({}); }), NoiseError::Kind::unexpectedToken);
    // 64 bytes is the size of a proper third message, so the refusal comes from the handshake
    // being over and not from the length.
    EXPECT_EQ(handshakeErrorOf([&] { responder.read(std::vector<std::uint8_t>(64)); }),
              NoiseError::Kind::unexpectedToken);
}
