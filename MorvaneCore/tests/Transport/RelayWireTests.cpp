// The relay's pure pieces: the routing envelope, presence notices, enrolment proofs (checked
// against python3-cryptography and the stand-in's control plane), the service base URLs and the
// relay's URLs.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/EnrollmentProof.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayEnvelope.h"
#include "MorvaneCore/Transport/RelayPresence.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane {
namespace {

using testing::RelayStandIn;
using testing::RelayTestPool;
using WireBytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high half first, so 0xE3 becomes "e3". The tests use it
// both to compare digests as text and to hand raw keys to Python, whose bytes.fromhex reads the
// same form.
std::string relayWireHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        // The shift leaves the upper four bits as an index from 0 to 15 and the mask below leaves
        // the lower four: 0xB0 gives 11 and 0, so "b0".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

// --- routing envelope -------------------------------------------------------------------------

TEST(RelayEnvelope, TagIsTheStartOfTheIdentifiersDigest) {
    // SHA-256 of no bytes begins e3 b0 c4 42 98 fc 1c 14.
    EXPECT_EQ(relayWireHex(RelayEnvelope::tag("")), "e3b0c44298fc1c14");
    // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
    EXPECT_EQ(relayWireHex(RelayEnvelope::tag("abc")), "ba7816bf8f01cfea");
    // A tag depends on the identifier alone, with no salt or counter, so two sides that know the
    // same identifier compute the same tag separately.
    EXPECT_EQ(RelayEnvelope::tag("device-1"), RelayEnvelope::tag("device-1"));
    EXPECT_NE(RelayEnvelope::tag("device-1"), RelayEnvelope::tag("device-2"));
}

// The payload sizes are the edges: nothing, a single zero byte that must not be taken for an end
// mark, and 70,000 bytes, more than a 16-bit length could count.
TEST(RelayEnvelope, WrapAndUnwrapRoundTrip) {
    const auto tag = RelayEnvelope::tag("phone");
    for (const WireBytes& payload : {WireBytes{}, WireBytes{0x00}, WireBytes(70'000, 0xAB)}) {
        const WireBytes message = RelayEnvelope::wrap(payload, tag);
        ASSERT_EQ(message.size(), RelayEnvelope::headerLength + payload.size());
        // The first byte marks the envelope; unwrap refuses a message that begins with 0x02
        // instead. The eight tag bytes follow it and then the payload, unchanged.
        EXPECT_EQ(message[0], 0x01);
        const auto unwrapped = RelayEnvelope::unwrap(message);
        ASSERT_TRUE(unwrapped);
        EXPECT_EQ(unwrapped->tag, tag);
        EXPECT_EQ(WireBytes(unwrapped->frame.begin(), unwrapped->frame.end()), payload);
    }
}

// The header is nine bytes, one marker and eight tag bytes, so nine bytes are the shortest message
// that unwraps, and the frame is then empty rather than missing.
TEST(RelayEnvelope, UnwrapRefusesShortOrForeignMessages) {
    const WireBytes nine{0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto exact = RelayEnvelope::unwrap(nine);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->tag, (RelayEnvelope::Tag{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(exact->frame.empty());

    // Eight bytes with the right marker: one tag byte is lacking, so no partial tag may come back.
    EXPECT_FALSE(RelayEnvelope::unwrap(WireBytes{0x01, 1, 2, 3, 4, 5, 6, 7}));
    // Ten bytes are long enough, so only the marker 0x02 can be the reason for this refusal.
    EXPECT_FALSE(RelayEnvelope::unwrap(WireBytes{0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // With no bytes at all the length has to be checked before the marker is read.
    EXPECT_FALSE(RelayEnvelope::unwrap(WireBytes{}));

    // A slice is read from its own first byte, not from the start of the larger buffer.
    const WireBytes larger{0xFF, 0x01, 9, 9, 9, 9, 9, 9, 9, 9, 0x42};
    // Dropping the leading 0xFF leaves ten bytes: the marker 0x01, eight nines as the tag, and
    // 0x42 as a frame of one byte.
    const auto sliced = RelayEnvelope::unwrap(std::span(larger).subspan(1));
    ASSERT_TRUE(sliced);
    EXPECT_EQ(sliced->tag, (RelayEnvelope::Tag{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(WireBytes(sliced->frame.begin(), sliced->frame.end()), WireBytes{0x42});
    // Seen whole, the same eleven bytes begin with 0xFF, so they are refused although they are
    // long enough.
    EXPECT_FALSE(RelayEnvelope::unwrap(larger));
}

// --- presence ---------------------------------------------------------------------------------

TEST(RelayPresence, ParsesNotices) {
    // One notice and its expected reading. An empty list in peers means a valid notice with nobody
    // present, while no value means that parse must refuse the text.
    struct Case {
        const char* text;
        std::optional<std::vector<RelayPresence::Peer>> peers; // nothing: not a presence notice
        // The default lets the refused cases leave this out; the loop never reads it for them.
        bool hasHost = false;
    };
    using Peers = std::vector<RelayPresence::Peer>;
    // A peers member that is absent, null or empty gives a notice without peers. Once there is a
    // list, one bad entry refuses the whole notice: a valid host followed by "x" yields nothing,
    // not a list of one. The value of "t" must match "presence" exactly, capitals included.
    const Case cases[] = {
        {R"({"t":"presence","peers":[{"deviceId":"mac","role":"host"}]})", Peers{{"mac", "host"}}, true},
        {R"({"t":"presence","peers":[{"deviceId":"a","role":"client"},{"deviceId":"m","role":"host"}]})",
         Peers{{"a", "client"}, {"m", "host"}}, true},
        {R"({"t":"presence"})", Peers{}, false},
        {R"({"t":"presence","peers":null})", Peers{}, false},
        {R"({"t":"presence","peers":[]})", Peers{}, false},
        // Letter case counts: only "host" is a host.
        {R"({"t":"presence","peers":[{"deviceId":"m","role":"Host"}]})", Peers{{"m", "Host"}}, false},
        // Other members at either level are ignored.
        {R"({"t":"presence","room":"r","peers":[{"deviceId":"m","role":"host","since":3}]})",
         Peers{{"m", "host"}}, true},
        {R"({"t":"presence","peers":[{"deviceId":"m"}]})", std::nullopt},
        {R"({"t":"presence","peers":[{"role":"host"}]})", std::nullopt},
        {R"({"t":"presence","peers":[{"deviceId":1,"role":"host"}]})", std::nullopt},
        {R"({"t":"presence","peers":[{"deviceId":"m","role":2}]})", std::nullopt},
        {R"({"t":"presence","peers":[{"deviceId":"m","role":"host"},"x"]})", std::nullopt},
        {R"({"t":"presence","peers":{"deviceId":"m","role":"host"}})", std::nullopt},
        {R"({"t":"noise","peers":[]})", std::nullopt},
        {R"({"t":"Presence"})", std::nullopt},
        {R"({"peers":[]})", std::nullopt},
        {R"({"t":7})", std::nullopt},
        {R"(["presence"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto presence = RelayPresence::parse(c.text);
        // A fatal check, because the lines below read c.peers and may do so only when both sides
        // agree that there is a notice.
        ASSERT_EQ(presence.has_value(), c.peers.has_value());
        if (!presence) continue;
        EXPECT_EQ(presence->peers, *c.peers);
        EXPECT_EQ(presence->hasHost(), c.hasHost);
    }
}

// --- enrolment proofs -------------------------------------------------------------------------

// The service's side of the proof, computed by python3-cryptography from the ephemeral private
// key and the device's static public key.
std::string relayWireServiceProof(const X25519PrivateKey& ephemeral,
                                  std::span<const std::uint8_t> staticPublic, std::string_view context,
                                  const std::string& keyText) {
    // The HMAC-SHA256 key is the raw X25519 shared secret, and the message is the context followed
    // directly by the key text, with no separator. The script sits between single quotes in the
    // shell command, so it may use only double quotes itself; a single quote would end the
    // argument early.
    const std::string script =
        "import sys, hmac, hashlib\n"
        "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey\n"
        "e = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))\n"
        "s = X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))\n"
        "print(hmac.new(e.exchange(s), (sys.argv[3] + sys.argv[4]).encode(), hashlib.sha256).hexdigest())\n";
    const auto raw = ephemeral.rawRepresentation();
    // The arguments arrive as sys.argv[1] to [4]: ephemeral private key, static public key,
    // context, key text. The keys are hex digits, which the shell leaves alone.
    const std::string command = "python3 -c '" + script + "' " + relayWireHex(raw) + " " +
                                relayWireHex(staticPublic) + " '" + std::string(context) + "' '" + keyText +
                                "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result can never equal the 64 hex digits of a proof, so a failed start shows up as
    // a failed comparison in the caller. The same holds when Python exits with an error, since its
    // message goes to standard error and the pipe carries only standard output.
    if (!pipe) return {};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    // Python's print ends the line, while relayWireHex adds no newline, so the two texts would
    // differ without this trimming.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// Key agreement gives both sides the same secret: proof uses the device's private key with the
// ephemeral public key, and the Python side uses the ephemeral private key with the device's
// public key. Fresh keys in each round keep the match from resting on one lucky pair.
TEST(EnrollmentProof, MatchesTheServicesComputationInPythonCryptography) {
    for (int round = 0; round < 3; ++round) {
        const auto device = X25519PrivateKey::generate();
        const auto ephemeral = X25519PrivateKey::generate();
        const std::string keyText = RelayEnrollment::staticKeyEncoding(device.publicKey());
        const auto relay = RelayEnrollment::proof(device, ephemeral.publicKey(), keyText);
        // The same keys and key text go into both proofs, so the context label is the only thing
        // that can make them differ.
        const auto runner = RunnerEnrollment::proof(device, ephemeral.publicKey(), keyText);
        EXPECT_EQ(relayWireHex(relay),
                  relayWireServiceProof(ephemeral, device.publicKey(), RelayEnrollment::context, keyText));
        EXPECT_EQ(relayWireHex(runner),
                  relayWireServiceProof(ephemeral, device.publicKey(), RunnerEnrollment::context, keyText));
        // Each service's label keeps a proof for one from passing the other.
        EXPECT_NE(relay, runner);
    }
}

// Three bytes of 0xFB encode as "+/v7" in standard base64, so the key exercises both characters
// that the URL alphabet replaces. The last two bytes, 0xFB 0xFF, encode as "+/8=".
TEST(EnrollmentProof, StaticKeyEncodingIsUnpaddedBase64URL) {
    // WireBytes whose standard base64 holds "+" and "/" and ends in "=".
    WireBytes key(32, 0xFB);
    key[31] = 0xFF;
    const std::string text = RelayEnrollment::staticKeyEncoding(key);
    // 32 bytes are 256 bits; at six bits a character that needs 43 characters, and padding would
    // make it 44.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    std::string standard = base64::encode(key);
    for (char& c : standard)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // 32 is not a multiple of three, so the standard text has a "=" to find. For a key without
    // padding, find would return npos and erase would throw.
    standard.erase(standard.find('='));
    EXPECT_EQ(text, standard);
    EXPECT_EQ(RunnerEnrollment::staticKeyEncoding(key), text);
}

// The lengths 31 and 33 sit just either side of the 32 bytes that an X25519 public key must have,
// so neither a short key may be filled up nor a long one cut.
TEST(EnrollmentProof, RefusesAnEphemeralKeyOfTheWrongLength) {
    const auto device = X25519PrivateKey::generate();
    const std::string keyText = RelayEnrollment::staticKeyEncoding(device.publicKey());
    EXPECT_THROW(RelayEnrollment::proof(device, WireBytes(31, 7), keyText), CryptoError);
    EXPECT_THROW(RunnerEnrollment::proof(device, WireBytes(33, 7), keyText), CryptoError);
    // The all-zero point gives the all-zero secret, which proves nothing.
    EXPECT_THROW(RelayEnrollment::proof(device, WireBytes(32, 0), keyText), CryptoError);
}

// The stand-in's control plane takes our proof and refuses a forged one, so the relay access
// client's tests can rely on it.
TEST(EnrollmentProof, TheStandInsControlPlaneChecksIt) {
    // Declared first and so destroyed last, after the client that was created on its executor.
    RelayTestPool pool;
    auto standIn = RelayStandIn::start();
    auto client = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});
    // Sends one JSON request and waits on the pool for the response, so the steps of an enrolment
    // below run strictly one after the other.
    const auto post = [&](const std::string& path, const JSONValue& body) {
        HTTPClientRequest request{.method = "POST",
                                  .url = standIn->baseURL() + path,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = body.canonicalString()};
        return pool.run(client->send(std::move(request)));
    };
    const auto device = X25519PrivateKey::generate();
    const std::string keyText = RelayEnrollment::staticKeyEncoding(device.publicKey());
    // Each round asks for a challenge of its own, so the refused proof of the first round has no
    // bearing on the genuine one that follows.
    for (const bool forged : {true, false}) {
        SCOPED_TRACE(forged ? "forged" : "genuine");
        const auto challenge =
            post("/v1/relay/enroll/challenge", JSONValue::object({{"staticKey", keyText}}));
        ASSERT_EQ(challenge.status, 200);
        const JSONValue answer = JSONValue::parse(challenge.body);
        std::string ephemeralText = *answer["ephemeralPublicKey"]->stringValue();
        // The key arrives in the URL alphabet without padding, so this undoes what
        // staticKeyEncoding does: "-" and "_" go back to "+" and "/" before decoding.
        for (char& c : ephemeralText)
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        // Padding fills the text up to a multiple of four: the 43 characters of a 32-byte key get
        // one "=".
        while (ephemeralText.size() % 4)
            ephemeralText += '=';
        const auto ephemeral = base64::decode(ephemeralText);
        ASSERT_TRUE(ephemeral);
        auto proof = RelayEnrollment::proof(device, *ephemeral, keyText);
        // The forgery is a real proof for the same keys and key text, only under the runner's
        // label. It has the right form and length, so the 401 below shows that the control plane
        // checks the value itself.
        if (forged) proof = RunnerEnrollment::proof(device, *ephemeral, keyText);
        // The challengeId ties the proof to the ephemeral key just handed out. staticKeyEncoding
        // serves here as the plain unpadded base64url encoder for the proof bytes.
        const auto enrolled = post("/v1/relay/enroll",
                                   JSONValue::object({{"challengeId", *answer["challengeId"]->stringValue()},
                                                      {"proof", RelayEnrollment::staticKeyEncoding(proof)}}));
        if (forged) {
            EXPECT_EQ(enrolled.status, 401);
            continue;
        }
        ASSERT_EQ(enrolled.status, 200) << enrolled.body;
        const JSONValue credential = JSONValue::parse(enrolled.body);
        // The room is not a free choice of the service: it has to be the identifier derived from
        // the device's static public key.
        EXPECT_EQ(*credential["roomId"]->stringValue(), DeviceIdentity::hostID(device.publicKey()));
        // The host's identifier and secret are the service's to choose, so only their presence as
        // strings is checked.
        EXPECT_TRUE(credential["hostId"]->stringValue());
        EXPECT_TRUE(credential["hostSecret"]->stringValue());
    }
}

// --- base URLs --------------------------------------------------------------------------------

TEST(ServiceEndpoints, AcceptsOnlyBasesThatKeepTokensOffTheWire) {
    const std::pair<const char*, bool> cases[] = {
        {"https://relay.example", true},
        {"https://relay.example:8443/base", true},
        {"wss://relay.example", true},
        {"HTTPS://relay.example", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.9.9", true},
        {"http://localhost:9", true},
        {"http://[::1]:9", true},
        {"ws://127.0.0.1:9", true},
        {"http://relay.example", false},
        {"ws://relay.example", false},
        {"http://10.0.0.1", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"ftp://relay.example", false},
        {"relay.example", false},
        {"https://", false},
        {"https:///path", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ServiceEndpoints::acceptedBase(text).has_value(), accepted);
    }
    const auto& defaults = ServiceEndpoints::defaults();
    // The built-in addresses have to meet the same rule as an override.
    for (const auto* base :
         {&defaults.relay, &defaults.relayControlPlane, &defaults.pushRelay, &defaults.runnerPool})
        EXPECT_TRUE(ServiceEndpoints::acceptedBase(*base)) << *base;
}

TEST(ServiceEndpoints, ResolvesOverridesFromTheEnvironmentThenTheSettings) {
    const auto& defaults = ServiceEndpoints::defaults();
    // An environment without a value means the variable is unset; an empty string means it is set
    // to nothing. The two lead to different results, so the case keeps them apart.
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> setting;
        std::string relay;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, defaults.relay},
        {"environment", "http://127.0.0.1:7000", "https://other.example", "http://127.0.0.1:7000"},
        // Present but empty selects the default, even when the settings hold a value.
        {"empty environment", "", "https://other.example", defaults.relay},
        {"settings", std::nullopt, "https://other.example", "https://other.example"},
        {"refused scheme", "http://relay.example", std::nullopt, defaults.relay},
        {"unparseable", "::::", std::nullopt, defaults.relay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so a setting from one case cannot leak into the next.
        InMemorySettingsStore settings;
        if (c.setting) settings.set(ServiceEndpoints::relayURLSetting, *c.setting);
        // Stands in for the process environment and answers for the relay's name alone. The same
        // name serves as the key in the settings, and the other services stay unset.
        const auto environment = [&](std::string_view name) -> std::optional<std::string> {
            return name == ServiceEndpoints::relayURLSetting ? c.environment : std::nullopt;
        };
        const auto resolved = ServiceEndpoints::resolve(environment, &settings);
        EXPECT_EQ(resolved.relay, c.relay);
        EXPECT_EQ(resolved.relayControlPlane,
                  c.relay == defaults.relay ? defaults.relayControlPlane : c.relay);
        // Overriding the relay must leave the runner pool where it was.
        EXPECT_EQ(resolved.runnerPool, defaults.runnerPool);
    }
    InMemorySettingsStore settings;
    settings.set(ServiceEndpoints::runnerPoolURLSetting, std::string("  http://127.0.0.1:7100 "));
    // Without an environment function the settings alone decide. The spaces around the stored
    // address are trimmed before it is judged and returned.
    EXPECT_EQ(ServiceEndpoints::resolve(nullptr, &settings).runnerPool, "http://127.0.0.1:7100");
}

// An address that cannot be used is replaced by the default instead of raising an error, so
// callers can pass on whatever a peer gave them. An accepted address comes back unchanged, path
// included.
TEST(RelayAPI, BaseURLFallsBackToTheDefault) {
    EXPECT_EQ(RelayAPI::baseURL(std::nullopt), RelayAPI::defaultBaseURL());
    EXPECT_EQ(RelayAPI::baseURL(""), RelayAPI::defaultBaseURL());
    EXPECT_EQ(RelayAPI::baseURL("not a url"), RelayAPI::defaultBaseURL());
    // A relay address from a pairing code or a peer may not send tokens in the clear.
    EXPECT_EQ(RelayAPI::baseURL("http://relay.example"), RelayAPI::defaultBaseURL());
    EXPECT_EQ(RelayAPI::baseURL("https://relay.example/x"), "https://relay.example/x");
    EXPECT_EQ(RelayAPI::baseURL("http://127.0.0.1:81"), "http://127.0.0.1:81");
}

TEST(RelayAPI, FormsTheWebSocketAndMintURLs) {
    struct Case {
        const char* base;
        const char* webSocket;
        const char* mint;
    };
    // Each URL gets the scheme its protocol needs while keeping its security: https pairs with wss
    // and http with ws, whichever of the two the base used. Port and user part are kept in both.
    // In "/base/?x=1#f" the closing slash does not double up before "/v1", the query stays on the
    // mint URL, and the fragment is dropped from both.
    const Case cases[] = {
        {"https://relay.example", "wss://relay.example/relay?t=tok",
         "https://relay.example/v1/relay/connect"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/relay?t=tok",
         "http://127.0.0.1:8080/v1/relay/connect"},
        // A path stays in front of the mint path but never reaches the WebSocket URL; a query
        // of the base is replaced by the one token item.
        {"https://relay.example/base/?x=1#f", "wss://relay.example/relay?t=tok",
         "https://relay.example/base/v1/relay/connect?x=1"},
        {"https://u@relay.example:444", "wss://u@relay.example:444/relay?t=tok",
         "https://u@relay.example:444/v1/relay/connect"},
        {"wss://relay.example", "wss://relay.example/relay?t=tok", "https://relay.example/v1/relay/connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(RelayAPI::webSocketURL(c.base, "tok"), c.webSocket);
        EXPECT_EQ(RelayAPI::mintURL(c.base), c.mint);
    }
    // The token reads back exactly whatever it holds.
    EXPECT_EQ(RelayAPI::webSocketURL("https://r.example", "a+b/c=d&e f"),
              "wss://r.example/relay?t=a%2Bb%2Fc%3Dd%26e%20f");
}

// The sentences are compared as C strings by content, since what() returns a pointer. Status 403
// has its own sentence about revoked access, while the one for 401 carries the status number.
TEST(RelayAPI, ErrorSentences) {
    EXPECT_STREQ(RelayAPI::Error::membershipRejected(403).what(),
                 "This device's relay access was revoked \u2014 pair again to restore it.");
    EXPECT_STREQ(RelayAPI::Error::membershipRejected(401).what(),
                 "The relay didn't accept this device's credential (401) \u2014 reconnect over LAN once to "
                 "refresh it.");
    EXPECT_STREQ(RelayAPI::Error::badResponse().what(), "The relay returned an unexpected response.");
    EXPECT_STREQ(RelayAPI::Error::socketClosed().what(), "The relay connection closed.");
    EXPECT_STREQ(RelayAPI::Error::connectTimedOut().what(), "The relay didn't answer in time.");
    EXPECT_EQ(RelayAPI::Error::membershipRejected(500), RelayAPI::Error::membershipRejected(500));
    // Equality covers the status as well as the kind of error, so two rejections with different
    // statuses are different errors. The socket tests rely on this comparison to tell a time-out
    // from other failures.
    EXPECT_FALSE(RelayAPI::Error::membershipRejected(500) == RelayAPI::Error::membershipRejected(401));
    EXPECT_FALSE(RelayAPI::Error::badResponse() == RelayAPI::Error::socketClosed());
}

} // namespace
} // namespace morvane
