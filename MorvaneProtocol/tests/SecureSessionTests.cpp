/*
 * Runs a handshake in memory to get two connected secure sessions, then checks what seal and open
 * make of good, repeated, foreign and undecodable frames. Messages are handed between initiator
 * and responder until both are complete, and the resulting client and host ends are used by the
 * session tests. Sender and receiver keep their own counters, so the order of seal and open calls
 * matters, and the tests read those counters to see whether the two ends are still in step. The
 * last test asks for a session too early.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "MorvaneProtocol/CBORValue.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "NoiseTestSupport.h"

using namespace morvane;

namespace {

struct SealedNote {
    std::string text;
    int count = 0;
};
// Boost.Describe sees the members listed here, so a new field has to be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(SealedNote, (), (text, count))

struct SessionPair {
    std::unique_ptr<SecureSession> client;
    std::unique_ptr<SecureSession> host;
};

SessionPair establishedPair(bool pairing) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    std::optional<std::vector<std::uint8_t>> psk;
    // Both ends receive this same value. Without pairing the optional stays empty on both.
    if (pairing) psk = std::vector<std::uint8_t>(32, 3);
    auto initiator = NoiseSession::makeInitiator(client, host.staticPublicKey(), psk);
    auto responder = NoiseSession::makeResponder(host, psk);
    // Each pass carries one message with an empty payload from the side whose turn it is. Both
    // ends must be complete before session() is called on either.
    while (!initiator.isComplete() || !responder.isComplete()) {
        if (initiator.isMyTurnToWrite())
            responder.read(initiator.write({}));
        else
            initiator.read(responder.write({}));
    }
    return {initiator.session(), responder.session()};
}

} // namespace

TEST(SecureSession, SealedFramesAreTheCBORPlusTheTagUnderCountingNonces) {
    auto [client, host] = establishedPair(false);
    const SealedNote note{"hello", 3};
    const auto plain = CBOREncoder().encode(note);

    EXPECT_EQ(client->send.nonce, 0u);
    const auto sealed = client->seal(note);
    // The 16 extra bytes are the tag. The counter is not sent, so the receiver has to know it from
    // its own count.
    EXPECT_EQ(sealed.size(), plain.size() + 16);
    // The first frame is sealed under counter 0 with empty associated data, nothing else.
    CipherState check;
    // Only the key is copied, so equal bytes below also show that the client's frame used the
    // counter a fresh CipherState starts from.
    check.key = client->send.key;
    EXPECT_EQ(check.encrypt({}, plain), sealed);
    EXPECT_EQ(client->send.nonce, 1u);

    const auto opened = host->open<SealedNote>(sealed);
    EXPECT_EQ(opened.text, "hello");
    EXPECT_EQ(opened.count, 3);
    // And the other way.
    EXPECT_EQ(client->open<SealedNote>(host->seal(SealedNote{"back", 1})).text, "back");
}

TEST(SecureSession, ReplayedReorderedAndForeignFramesFailWithoutLosingStep) {
    auto [client, host] = establishedPair(true);
    auto [otherClient, otherHost] = establishedPair(true);
    const auto first = client->seal(SealedNote{"one", 1});
    // Sealed now but opened last, to show that the host still expects counter 1 after all the
    // failures in between.
    const auto second = client->seal(SealedNote{"two", 2});
    const auto foreign = otherClient->seal(SealedNote{"one", 1});

    EXPECT_EQ(host->open<SealedNote>(first).count, 1);
    // The repeated frame was sealed under counter 0 while the host now stands at 1. The cut frame
    // has 15 bytes, one less than a tag, so it is refused by length before decryption.
    const struct {
        const char* what;
        std::vector<std::uint8_t> frame;
        NoiseError::Kind kind;
    } bad[] = {
        {"the same frame again", first, NoiseError::Kind::decryptFailed},
        {"a frame of another session", foreign, NoiseError::Kind::decryptFailed},
        {"a frame shorter than a tag", std::vector<std::uint8_t>(second.begin(), second.begin() + 15),
         NoiseError::Kind::messageTooShort},
        {"an empty frame", {}, NoiseError::Kind::messageTooShort},
    };
    for (const auto& c : bad) {
        try {
            host->open<SealedNote>(c.frame);
            ADD_FAILURE() << c.what << " opened";
        } catch (const NoiseError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what;
            EXPECT_TRUE(SecureSession::isAuthenticationFailure(error)) << c.what;
            EXPECT_TRUE(SecureSession::isAuthenticationFailure(std::current_exception())) << c.what;
        }
    }
    EXPECT_EQ(host->recv.nonce, 1u) << "no failed frame moved the counter";
    EXPECT_EQ(host->open<SealedNote>(second).count, 2);
}

TEST(SecureSession, ASkippedFrameDesynchronisesEveryLaterOne) {
    auto [client, host] = establishedPair(false);
    // This uses up the client's counter 0. The next frame is sealed under 1, but the host, having
    // seen nothing, tries it under 0.
    client->seal(SealedNote{"lost", 0});
    const auto next = client->seal(SealedNote{"next", 1});
    EXPECT_THROW(host->open<SealedNote>(next), NoiseError);
}

TEST(SecureSession, ADecodingFailureIsNoAuthenticationFailureAndKeepsStep) {
    auto [client, host] = establishedPair(false);
    // The frame is genuine, so it decrypts and moves the host's counter to 1. Only then does
    // turning a text into a SealedNote fail.
    const auto sealed = client->seal(std::string("not a note"));
    try {
        host->open<SealedNote>(sealed);
        ADD_FAILURE() << "a text decoded as a record";
    } catch (const NoiseError&) {
        ADD_FAILURE() << "a decoding failure reported as authentication";
    } catch (const std::exception& error) {
        EXPECT_FALSE(SecureSession::isAuthenticationFailure(error));
        EXPECT_FALSE(SecureSession::isAuthenticationFailure(std::current_exception()));
    }
    EXPECT_EQ(host->recv.nonce, 1u);
    EXPECT_EQ(host->open<SealedNote>(client->seal(SealedNote{"after", 9})).count, 9);
    // A null pointer holds no exception to look into and must simply answer false.
    EXPECT_FALSE(SecureSession::isAuthenticationFailure(std::exception_ptr{}));
}

TEST(SecureSession, SessionBeforeTheEndIsRefused) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    auto initiator = NoiseSession::makeInitiator(client, host.staticPublicKey());
    auto responder = NoiseSession::makeResponder(host);
    // Only the first message has passed, and the responder has not answered, so neither side is
    // complete.
    responder.read(initiator.write({}));
    for (HandshakeDriver* driver : {&initiator, &responder}) {
        try {
            driver->session();
            ADD_FAILURE() << "a session before the last message";
        } catch (const SecureChannelError& error) {
            EXPECT_EQ(error.kind(), SecureChannelError::Kind::handshakeIncomplete);
        }
    }
    EXPECT_THROW(NoiseSession::makeInitiator(client, std::vector<std::uint8_t>(31)), CryptoError);
}
