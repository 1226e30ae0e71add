// Following one chat at a verbosity, a Mac's pairing request and the relay membership a host
// hands out: what each must hold, and which events a subscriber at each verbosity is sent.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/Subscribe.h"
#include "MorvaneProtocol/WireMacPairRequest.h"
#include "MorvaneProtocol/WireRelayMembership.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

AgentEvent streamEvent(std::uint64_t seq, AgentEvent::Kind kind) {
    return AgentEvent{SessionID("S-1"),      seq,          Date::fromReferenceSeconds(1),
                      BackendID::claudeCode, std::nullopt, std::move(kind)};
}

TEST(SubscribeCoding, ZeroIsAPositionDistinctFromNone) {
    const Subscribe fresh{SessionID("S-1"), std::nullopt, Verbosity::coalesced};
    EXPECT_EQ(keysOf(toCBOR(fresh)), (std::set<std::string>{"sessionID", "verbosity"}));
    EXPECT_EQ(throughBytes<Subscribe>(toCBOR(fresh)), fresh);
    const Subscribe fromStart{SessionID("S-1"), 0, Verbosity::full};
    EXPECT_EQ(keysOf(toCBOR(fromStart)).size(), 3u);
    EXPECT_EQ(throughBytes<Subscribe>(toCBOR(fromStart)).sinceSeq, std::optional<std::uint64_t>(0));

    const CBORValue tree = toCBOR(fromStart);
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"no session", with(tree, "sessionID", std::nullopt)},
        {"no verbosity", with(tree, "verbosity", std::nullopt)},
        {"an unknown verbosity", with(tree, "verbosity", CBORValue("verbose"))},
        {"a verbosity in another case", with(tree, "verbosity", CBORValue("Full"))},
        {"sinceSeq below zero", with(tree, "sinceSeq", CBORValue::integer(-1))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<Subscribe>(value), CodingError) << what;
}

TEST(SubscribeVerbosity, WhichEventsEachSubscriberIsSent) {
    const std::vector<AgentEvent> batch{
        streamEvent(1, kind::AssistantText{{.messageID = "m", .text = "He", .isPartial = true}}),
        streamEvent(2, kind::Thinking{{.messageID = "m", .text = "hm", .isPartial = true}}),
        streamEvent(3, kind::ToolCallInputDelta{{.toolCallID = "c", .partialJSON = "{\"a"}}),
        streamEvent(4, kind::AssistantText{{.messageID = "m", .text = "Hello", .isPartial = false}}),
        streamEvent(5, kind::Thinking{{.messageID = "m", .text = "hmm", .isPartial = false}}),
        streamEvent(6, kind::UserText{{.messageID = "u", .text = "go", .isPartial = true}}),
        streamEvent(7, kind::RunFinished{}),
    };
    auto seqs = [](const std::vector<AgentEvent>& events) {
        std::vector<std::uint64_t> out;
        for (const AgentEvent& e : events)
            out.push_back(e.seq);
        return out;
    };
    // Partial user text is not assistant or thinking text: coalescing keeps it.
    EXPECT_EQ(seqs(forwardedEvents(Verbosity::coalesced, batch)), (std::vector<std::uint64_t>{4, 5, 6, 7}));
    EXPECT_EQ(seqs(forwardedEvents(Verbosity::statusOnly, batch)), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(seqs(forwardedEvents(Verbosity::full, batch)), seqs(batch));

    // Nothing is left to send: a batch of fragments to a coalescing subscriber, a batch without
    // the end of a run to a status subscriber.
    const std::vector<AgentEvent> fragments(batch.begin(), batch.begin() + 3);
    EXPECT_TRUE(forwardedEvents(Verbosity::coalesced, fragments).empty());
    EXPECT_EQ(forwardedEvents(Verbosity::full, fragments).size(), 3u);
    EXPECT_TRUE(forwardedEvents(Verbosity::statusOnly, {batch.begin(), batch.end() - 1}).empty());
}

TEST(WireMacPairRequestCoding, BothFieldsAreRequired) {
    const WireMacPairRequest request{"mac-2", "Studio"};
    EXPECT_EQ(throughBytes<WireMacPairRequest>(toCBOR(request)), request);
    for (const std::string key : {"deviceID", "label"})
        EXPECT_THROW(fromCBOR<WireMacPairRequest>(with(toCBOR(request), key, std::nullopt)), CodingError)
            << key;
}

TEST(WireRelayMembershipCoding, OptionalURLAndExpiryInSecondsSince1970) {
    const WireRelayMembership bare{"room-1", "tok", std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"roomID", "token"}));
    EXPECT_EQ(throughBytes<WireRelayMembership>(toCBOR(bare)), bare);

    // The relay service may report a whole number; it reads as the same number of seconds,
    // untouched by the reference date that coded dates count from.
    const WireRelayMembership expiring =
        fromCBOR<WireRelayMembership>(with(toCBOR(bare), "exp", CBORValue::integer(1767225600)));
    EXPECT_EQ(expiring.exp, std::optional<double>(1767225600.0));
    EXPECT_TRUE(toCBOR(expiring).mapValue() &&
                CodingFormat<CBORValue>::member(toCBOR(expiring), "exp")->floatValue());

    const WireRelayMembership full{"room-1", "tok", "https://relay.example.test/base", 1767225600.5};
    EXPECT_EQ(throughBytes<WireRelayMembership>(toCBOR(full)), full);
    for (const std::string key : {"roomID", "token"})
        EXPECT_THROW(fromCBOR<WireRelayMembership>(with(toCBOR(full), key, std::nullopt)), CodingError)
            << key;
    EXPECT_THROW(fromCBOR<WireRelayMembership>(with(toCBOR(full), "exp", CBORValue("soon"))), CodingError);
}

} // namespace
} // namespace morvane
