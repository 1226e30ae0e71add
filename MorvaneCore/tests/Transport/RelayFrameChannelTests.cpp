// A client's relay frame channel in a room of the relay stand-in: framing both ways, the
// accumulator across messages, the 16 MiB limit, presence and the ends of the channel.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayEnvelope.h"
#include "MorvaneCore/Transport/RelayFrameChannel.h"
#include "MorvaneCore/Transport/RelayWebSocket.h"
#include "MorvaneProtocol/Frames.h"
#include "Transport/Support/RelayStandIn.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::RelayStandIn;
using testing::RelayTestPool;
using FrameBytes = std::vector<std::uint8_t>;

FrameBytes relayChannelBytes(std::string_view text) {
    return FrameBytes(text.begin(), text.end());
}

class RelayFrameChannelTest : public ::testing::Test {
protected:
    RelayTestPool pool;
    std::unique_ptr<RelayStandIn> standIn = RelayStandIn::start();
    std::shared_ptr<HTTPSClient> session = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});

    std::shared_ptr<RelayFrameChannel> dial(const std::string& deviceId,
                                            JSONValue behaviour = JSONValue(JSONObject{})) {
        const std::string membership = standIn->membership("room", deviceId, "client", behaviour);
        return pool.run(RelayFrameChannel::dial(pool.executor(), session, standIn->baseURL(), membership));
    }
    // A client alone in its room hears no presence, which would end it at once.
    std::shared_ptr<RelayFrameChannel> dialAlone(const std::string& deviceId) {
        return dial(deviceId, JSONValue(JSONObject{{"presence", false}}));
    }

    // The host is a bare web socket rather than a frame channel, so tests see the envelopes
    // themselves. It takes three steps, each needing the last: membership, connection token,
    // connection.
    std::shared_ptr<RelayWebSocket> hostSocket() {
        const std::string membership = standIn->membership("room", "mac", "host");
        const std::string token =
            pool.run(RelayAPI::connectionToken(session, standIn->baseURL(), membership));
        return pool.run(
            RelayWebSocket::connect(pool.executor(), RelayAPI::webSocketURL(standIn->baseURL(), token), 5s));
    }

    // An empty optional means the stream ended; an empty frame comes back as an optional holding
    // no bytes. Tests rely on the difference.
    std::optional<FrameBytes> next(FrameChannel& channel, std::chrono::milliseconds bound = 10s) {
        return pool.run(channel.frames()->next(), bound);
    }
    // True when the channel delivers nothing more.
    bool ends(FrameChannel& channel) { return !next(channel).has_value(); }

    // The next binary message at the host, unwrapped; checks it came from `from`.
    FrameBytes atHost(RelayWebSocket& host, const std::string& from) {
        for (;;) {
            auto message = pool.run(host.messages()->next());
            // The empty result cannot pass for a frame in the caller's comparison, because even an
            // empty payload is four bytes long once framed.
            if (!message) {
                ADD_FAILURE() << "the host's socket ended";
                return {};
            }
            if (message->kind == RelayMessage::Kind::text) continue; // presence
            const auto unwrapped = RelayEnvelope::unwrap(message->bytes);
            EXPECT_TRUE(unwrapped);
            // EXPECT_TRUE records a failure but carries on, so this return keeps the lines below
            // from reading an empty result.
            if (!unwrapped) return {};
            EXPECT_EQ(unwrapped->tag, RelayEnvelope::tag(from));
            return FrameBytes(unwrapped->frame.begin(), unwrapped->frame.end());
        }
    }
};

TEST_F(RelayFrameChannelTest, CarriesFramesBothWaysThroughTheRoom) {
    // The host joins first: `dial` leaves presence on, and a presence notice that lists no host
    // would end the client's channel.
    auto host = hostSocket();
    auto channel = dial("phone");
    EXPECT_EQ(channel->peerDescription(), "relay:127.0.0.1");
    // The client's end gives no transport hint, unlike the channels the room listener hands out,
    // which report the relay.
    EXPECT_FALSE(channel->transport());

    // One binary message per send, holding exactly the framed payload; empty is four zeros.
    for (const FrameBytes& payload : {FrameBytes{}, FrameBytes{0x42}, FrameBytes(70'000, 0x17)}) {
        // 70,000 is more than 65,535, so its length does not fit in two bytes of the four-byte
        // prefix.
        channel->send(payload);
        EXPECT_EQ(atHost(*host, "phone"), WireFraming::frame(payload));
    }

    const auto tag = RelayEnvelope::tag("phone");
    // The tag names the client in both directions: the sender when the host receives, the
    // addressee when the host sends. The channel hands out the payload with both envelope and
    // length prefix removed.
    host->send(RelayEnvelope::wrap(WireFraming::frame(relayChannelBytes("back")), tag));
    EXPECT_EQ(next(*channel), relayChannelBytes("back"));
}

TEST_F(RelayFrameChannelTest, CutsTheHostsStreamIntoFramesWhateverTheMessageBoundaries) {
    auto channel = dialAlone("phone");
    // Two frames in one message.
    FrameBytes two = WireFraming::frame(relayChannelBytes("first"));
    const FrameBytes second = WireFraming::frame(FrameBytes{});
    // One message of 13 bytes: 4 + 5 for "first", then the 4 zero bytes of an empty frame.
    two.insert(two.end(), second.begin(), second.end());
    standIn->sendBinary("room", "phone", two);
    EXPECT_EQ(next(*channel), relayChannelBytes("first"));
    EXPECT_EQ(next(*channel), FrameBytes{});

    // One frame over three messages, the length prefix itself split.
    const FrameBytes whole = WireFraming::frame(FrameBytes(1000, 0x61));
    // The frame is 1004 bytes long. The first message holds half the prefix, the second the other
    // half and 498 payload bytes, the third the last 502.
    standIn->sendBinary("room", "phone", std::span(whole).subspan(0, 2));
    standIn->sendBinary("room", "phone", std::span(whole).subspan(2, 500));
    standIn->sendBinary("room", "phone", std::span(whole).subspan(502));
    // This frame decodes only if the accumulator was left exactly at a frame boundary by the one
    // before.
    standIn->sendBinary("room", "phone", WireFraming::frame(relayChannelBytes("tail")));
    EXPECT_EQ(next(*channel), FrameBytes(1000, 0x61));
    EXPECT_EQ(next(*channel), relayChannelBytes("tail"));
}

TEST_F(RelayFrameChannelTest, AnOversizeLengthEndsTheChannelAfterEarlierFrames) {
    auto channel = dialAlone("phone");
    standIn->sendBinary("room", "phone", WireFraming::frame(relayChannelBytes("kept")));
    // 16,777,217 announced.
    standIn->sendBinary("room", "phone", FrameBytes{0x01, 0x00, 0x00, 0x01, 0xAA});
    // The bad length ends the stream behind the frames already cut, so "kept" must still come out
    // first.
    EXPECT_EQ(next(*channel), relayChannelBytes("kept"));
    EXPECT_TRUE(ends(*channel));
    EXPECT_TRUE(RelayStandIn::waitUntil([&] { return !standIn->closes().empty(); }));
}

TEST_F(RelayFrameChannelTest, DeliversTheLargestFrame) {
    auto channel = dialAlone("phone");
    // The limit counts the payload alone: this message is four bytes longer than `maxFrameSize`
    // and must still pass.
    FrameBytes payload(WireFraming::maxFrameSize, 0x00);
    // Marks the start of each 4 KiB block with its number modulo 256 (offset 4096 gets 1, 8192
    // gets 2), so a lost or misplaced block shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); i += 4096)
        payload[i] = static_cast<std::uint8_t>(i >> 12);
    standIn->sendBinary("room", "phone", WireFraming::frame(payload));
    const auto frame = next(*channel, 30s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, payload);
}

TEST_F(RelayFrameChannelTest, PresenceWithoutAHostEndsTheChannel) {
    struct Case {
        const char* text;
        bool ends;
    };
    // Text that is not JSON, or is of another type, is ignored. In a presence notice the role must
    // match "host" exactly, so "Host" does not count, and a missing peers list counts as an empty
    // room.
    const Case cases[] = {
        {R"({"t":"presence","peers":[{"deviceId":"mac","role":"host"},{"deviceId":"phone","role":"client"}]})",
         false},
        {"not json", false},
        {R"({"t":"notice","peers":[]})", false},
        {R"({"t":"presence","peers":[{"deviceId":"mac","role":"Host"}]})", true},
        {R"({"t":"presence","peers":[{"deviceId":"phone","role":"client"}]})", true},
        {R"({"t":"presence"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto channel = dialAlone("phone");
        standIn->sendText("room", "phone", c.text);
        // A frame after the notice shows whether the channel still reads.
        standIn->sendBinary("room", "phone", WireFraming::frame(relayChannelBytes("after")));
        // The frame was sent behind the notice, so finding the stream ended shows that the notice
        // stopped the channel before the frame could be delivered.
        if (c.ends) {
            EXPECT_TRUE(ends(*channel));
        } else {
            EXPECT_EQ(next(*channel), relayChannelBytes("after"));
        }
        channel->close();
    }
}

TEST_F(RelayFrameChannelTest, TheHostLeavingEndsTheClientsChannel) {
    auto host = hostSocket();
    auto channel = dial("phone");
    // Sent and read before the host leaves, which shows that the channel worked until then and
    // that the host's going is what ended it.
    host->send(
        RelayEnvelope::wrap(WireFraming::frame(relayChannelBytes("bye")), RelayEnvelope::tag("phone")));
    EXPECT_EQ(next(*channel), relayChannelBytes("bye"));
    host->close();
    EXPECT_TRUE(ends(*channel));
}

TEST_F(RelayFrameChannelTest, ALostRelayEndsFramesAfterWhatArrived) {
    auto channel = dialAlone("phone");
    standIn->sendBinary("room", "phone", WireFraming::frame(relayChannelBytes("last")));
    EXPECT_EQ(next(*channel), relayChannelBytes("last"));
    // Closes only this device's socket from the relay's side; neither the client nor a presence
    // notice starts the ending.
    standIn->command(JSONValue::object({{"cmd", "closeSocket"}, {"roomId", "room"}, {"deviceId", "phone"}}));
    EXPECT_TRUE(ends(*channel));
    // The owner's close after the end is harmless.
    channel->close();
}

TEST_F(RelayFrameChannelTest, CloseIsIdempotentAndSendAfterItDoesNothing) {
    auto host = hostSocket();
    auto channel = dial("phone");
    channel->close();
    channel->close();
    channel->send(relayChannelBytes("late"));
    EXPECT_TRUE(ends(*channel));
    // The host has a socket in the same room, so the record is matched by device. 1001 is
    // WebSocket's "going away" status.
    EXPECT_TRUE(RelayStandIn::waitUntil([&] {
        for (const auto& close : standIn->closes())
            if (*close["deviceId"]->stringValue() == "phone") return *close["code"]->intValue() == 1001;
        return false;
    }));
}

TEST_F(RelayFrameChannelTest, DialingARelayThatNeverAnswersTimesOut) {
    const std::string membership = standIn->membership(
        "room", "phone", "client", JSONValue(JSONObject{{"pong", "never"}, {"presence", false}}));
    // The token is fetched before the clock starts, so the measured time covers only the
    // connection that never gets its pong.
    const std::string token = pool.run(RelayAPI::connectionToken(session, standIn->baseURL(), membership));
    const auto started = std::chrono::steady_clock::now();
    try {
        // The 30 s bound is a backstop and has to stay above `connectTimeout`; otherwise the
        // test's own wait would give up before the dial does.
        pool.run(RelayFrameChannel::dial(pool.executor(), standIn->baseURL(), token), 30s);
        FAIL() << "dialled a relay that never answered";
    } catch (const RelayAPI::Error& error) {
        EXPECT_EQ(error, RelayAPI::Error::connectTimedOut());
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower limit rules out a dial that failed early for another reason; the 5 s above it
    // allow for a slow machine.
    EXPECT_GE(waited, RelayFrameChannel::connectTimeout);
    EXPECT_LT(waited, RelayFrameChannel::connectTimeout + 5s);
}

} // namespace
} // namespace morvane
