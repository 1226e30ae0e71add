// A transcript fetch and the holder's answer: refusals, chunking, what the completion names,
// and what each message must hold to be read.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Both ends are included, so (11, 510) gives 500 events. The chunk sizes expected further down are
// worked out from that. A first above last gives an empty list.
std::vector<AgentEvent> fetchedEvents(std::uint64_t first, std::uint64_t last) {
    std::vector<AgentEvent> events;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        events.push_back(AgentEvent{SessionID("S-1"), seq, Date::fromReferenceSeconds(1), BackendID::codex,
                                    std::nullopt, kind::Note{{.text = "e"}}});
    return events;
}

// The request ID is the same on each call, so answers can be compared with the fetch they came
// from. The version is signed, which lets a test ask for 0 or -1.
TranscriptFetch fetchAfter(std::uint64_t afterSeq,
                           std::int64_t formatVersion = TranscriptSyncFormat::version) {
    return TranscriptFetch{"0C5D2D37-0D47-4E0A-9A59-2F1E1C9B1A11", SessionID("S-1"), afterSeq, formatVersion};
}

const std::vector<std::uint8_t> headerBytes{'{', '}'};

// A refusal must come with no chunks, so a requester never gets part of a transcript it was
// refused. The held transcript is the same in each served row, and only the version and whether it
// is held vary.
TEST(TranscriptFetchAnswer, RefusalsComeAloneAndAnOlderFormatIsServed) {
    const HeldTranscript held{headerBytes, 2, fetchedEvents(1, 3)};
    struct Row {
        std::int64_t formatVersion;
        bool held;
        std::optional<std::string> reason; // absent: served
    };
    // The second row fixes the order of the checks: version 2 with nothing held is answered
    // "unsupportedFormat", so the format is judged before the holding. Versions 1, 0 and -1 are
    // served alike, so a lower number is no reason to refuse.
    for (const Row& row : std::vector<Row>{{2, true, "unsupportedFormat"},
                                           {2, false, "unsupportedFormat"},
                                           {1, false, "notHeld"},
                                           {1, true, std::nullopt},
                                           {0, true, std::nullopt},
                                           {-1, true, std::nullopt}}) {
        const TranscriptFetch fetch = fetchAfter(0, row.formatVersion);
        const TranscriptFetchAnswer answer =
            answerTranscriptFetch(fetch, row.held ? std::optional<HeldTranscript>(held) : std::nullopt);
        if (row.reason) {
            EXPECT_TRUE(answer.chunks.empty()) << row.formatVersion;
            // The end of an answer is either a refusal or a completion. get_if gives null for the
            // other kind, and the ASSERT stops the test before the pointer is used.
            const auto* refusal = std::get_if<TranscriptUnavailable>(&answer.end);
            ASSERT_NE(refusal, nullptr) << row.formatVersion;
            EXPECT_EQ(refusal->reason.rawValue(), *row.reason);
            EXPECT_EQ(refusal->requestID, fetch.requestID);
            EXPECT_EQ(refusal->sessionID, fetch.sessionID);
        } else {
            // Events 1 to 3 are far below the limit of 500, so they travel in one chunk.
            EXPECT_EQ(answer.chunks.size(), 1u) << row.formatVersion;
            EXPECT_TRUE(std::holds_alternative<TranscriptFetchComplete>(answer.end)) << row.formatVersion;
        }
    }
}

TEST(TranscriptFetchAnswer, ChunksOfAtMostFiveHundredAndTheCompletion) {
    struct Row {
        std::string what;
        std::uint64_t afterSeq;
        std::vector<AgentEvent> events;
        std::vector<std::size_t> chunkSizes;
        // Stays 0 in the rows without chunks, where it is not compared.
        std::uint64_t firstSeq; // of the first chunk, when there is one
        std::uint64_t throughSeq;
        bool header;
    };
    // The sizes sit on both sides of the limit: 500 fills one chunk, 501 spills one event into a
    // second, and 1000 must not leave an empty third. The holder has a header in each row, but it
    // is expected only where afterSeq is 0, since a requester further along asks just for what
    // follows.
    const std::vector<Row> rows{
        {"500 events take one chunk", 10, fetchedEvents(11, 510), {500}, 11, 510, false},
        {"501 take 500 and 1", 10, fetchedEvents(11, 511), {500, 1}, 11, 511, false},
        {"1000 take two full chunks", 0, fetchedEvents(1, 1000), {500, 500}, 1, 1000, true},
        {"after the last event: nothing, through afterSeq", 9, {}, {}, 0, 9, false},
        {"a header and no events from 0", 0, {}, {}, 0, 0, true},
        {"events 6 to 9 after 5", 5, fetchedEvents(6, 9), {4}, 6, 9, false},
    };
    for (const Row& row : rows) {
        const TranscriptFetch fetch = fetchAfter(row.afterSeq);
        const TranscriptFetchAnswer answer =
            answerTranscriptFetch(fetch, HeldTranscript{headerBytes, 4, row.events});
        // Must be an ASSERT: the loop below indexes chunkSizes by the chunks received and would
        // run past its end if there were more of them.
        ASSERT_EQ(answer.chunks.size(), row.chunkSizes.size()) << row.what;
        // The count worked out from the number of events alone has to agree with the chunks really
        // made: 501 gives 2, and 0 gives 0.
        EXPECT_EQ(transcriptChunkCount(row.events.size()), row.chunkSizes.size()) << row.what;
        for (std::size_t i = 0; i < answer.chunks.size(); ++i) {
            // Indexes start at 0 and rise by one in sending order.
            EXPECT_EQ(answer.chunks[i].batchIndex, static_cast<std::int64_t>(i)) << row.what;
            EXPECT_EQ(answer.chunks[i].events.size(), row.chunkSizes[i]) << row.what;
            EXPECT_EQ(answer.chunks[i].requestID, fetch.requestID);
            EXPECT_EQ(answer.chunks[i].sessionID, fetch.sessionID);
        }
        // front() and back() on an empty vector are undefined, so rows without chunks skip these
        // checks.
        if (!answer.chunks.empty()) {
            EXPECT_EQ(answer.chunks.front().events.front().seq, row.firstSeq) << row.what;
            EXPECT_EQ(answer.chunks.back().events.back().seq, row.throughSeq) << row.what;
        }
        const auto* done = std::get_if<TranscriptFetchComplete>(&answer.end);
        ASSERT_NE(done, nullptr) << row.what;
        // With events this is the last one's seq, as in 6 to 9 giving 9. With none it falls back
        // to afterSeq, so the requester's position neither drops to 0 nor moves ahead.
        EXPECT_EQ(done->throughSeq, row.throughSeq) << row.what;
        EXPECT_EQ(done->headerJSON.has_value(), row.header) << row.what;
        // Unlike the header, the epoch is sent whatever afterSeq is.
        EXPECT_EQ(done->revertEpoch, std::optional<std::uint64_t>(4)) << row.what;
        EXPECT_EQ(done->requestID, fetch.requestID);
    }
    // A holder without a header (or one that could not encode it) sends none; without an epoch,
    // none either.
    const TranscriptFetchComplete bare = transcriptFetchCompletion(fetchAfter(0), HeldTranscript{});
    // The fetch starts at 0, where a header would be sent if there were one, so its absence here
    // comes from the holder alone.
    EXPECT_FALSE(bare.headerJSON);
    EXPECT_FALSE(bare.revertEpoch);
}

TEST(TranscriptFetchCoding, FetchAndChunkRequireEveryKey) {
    const TranscriptFetch fetch = fetchAfter(5);
    EXPECT_EQ(keysOf(toCBOR(fetch)),
              (std::set<std::string>{"requestID", "sessionID", "afterSeq", "formatVersion"}));
    EXPECT_EQ(throughBytes<TranscriptFetch>(toCBOR(fetch)), fetch);
    // A negative version has to survive the trip, because the refusal is decided by the answering
    // side and not by the decoder.
    EXPECT_EQ(throughBytes<TranscriptFetch>(toCBOR(fetchAfter(0, -1))).formatVersion, -1);
    // Each pass drops a single key from an otherwise good map, so a failure names the key that was
    // wrongly treated as optional.
    for (const std::string key : {"requestID", "sessionID", "afterSeq", "formatVersion"})
        EXPECT_THROW(fromCBOR<TranscriptFetch>(with(toCBOR(fetch), key, std::nullopt)), CodingError) << key;

    const TranscriptChunk chunk = transcriptChunk(fetch, fetchedEvents(6, 7), 0);
    EXPECT_EQ(throughBytes<TranscriptChunk>(toCBOR(chunk)), chunk);
    for (const std::string key : {"requestID", "sessionID", "batchIndex", "events"})
        EXPECT_THROW(fromCBOR<TranscriptChunk>(with(toCBOR(chunk), key, std::nullopt)), CodingError) << key;
}

TEST(TranscriptFetchCoding, CompletionOptionalsAndItsRequiredThroughSeq) {
    // The epoch is 0 on purpose: the round trip shows that a present zero is not taken for a
    // missing value.
    const TranscriptFetchComplete full{"R-1", SessionID("S-1"), 9, std::vector<std::uint8_t>{'{', '}'}, 0};
    const CBORValue tree = toCBOR(full);
    EXPECT_EQ(throughBytes<TranscriptFetchComplete>(tree), full);
    // The header travels as an array of byte values, not a byte string.
    ASSERT_NE(CodingFormat<CBORValue>::member(tree, "headerJSON")->arrayValue(), nullptr);
    // The same two bytes as a byte string are refused, so a sender that changes the form breaks
    // the reader.
    EXPECT_THROW(fromCBOR<TranscriptFetchComplete>(with(tree, "headerJSON", CBORValue(CBORBytes{'{', '}'}))),
                 CodingError);

    EXPECT_THROW(fromCBOR<TranscriptFetchComplete>(with(tree, "throughSeq", std::nullopt)), CodingError);
    const TranscriptFetchComplete bare{"R-1", SessionID("S-1"), 9, std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(toCBOR(bare)), (std::set<std::string>{"requestID", "sessionID", "throughSeq"}));
    // Absent optionals are left out when writing, but an explicit null is read the same way, so
    // both forms give an equal value.
    const CBORValue nulls = with(with(tree, "headerJSON", CBORValue()), "revertEpoch", CBORValue());
    EXPECT_EQ(fromCBOR<TranscriptFetchComplete>(nulls), bare);
    EXPECT_EQ(fromCBOR<TranscriptFetchComplete>(toCBOR(bare)), bare);
}

TEST(TranscriptFetchCoding, AnyReasonTextIsKeptAsItCame) {
    // The reason is open text and not a closed set. A reason unknown to this side is carried
    // through unchanged instead of failing the decode.
    const TranscriptUnavailable refusal{"R-1", SessionID("S-1"),
                                        TranscriptUnavailable::Reason("rateLimited")};
    const TranscriptUnavailable back = throughBytes<TranscriptUnavailable>(toCBOR(refusal));
    EXPECT_EQ(back.reason.rawValue(), "rateLimited");
    EXPECT_EQ(back, refusal);
    EXPECT_NE(back.reason, TranscriptUnavailable::Reason::notHeld());
    // Reasons are compared letter for letter, so a change of case makes a different reason.
    EXPECT_NE(back.reason, TranscriptUnavailable::Reason("RateLimited"));
    EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(back), "reason")->textValue(), "rateLimited");
    for (const std::string key : {"requestID", "sessionID", "reason"})
        EXPECT_THROW(fromCBOR<TranscriptUnavailable>(with(toCBOR(refusal), key, std::nullopt)), CodingError)
            << key;
    // Any text will do, but it must be text: a number fails the whole message.
    EXPECT_THROW(fromCBOR<TranscriptUnavailable>(with(toCBOR(refusal), "reason", CBORValue::integer(1))),
                 CodingError);
}

} // namespace
} // namespace morvane
