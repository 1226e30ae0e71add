// The records that stream one chat to a follower: the snapshot's presence rules and the events
// it carries, event batches, rewind notices, tool-call summary batches and integration modes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Time and text are derived from seq, so events with different numbers never compare equal: seq 3
// gives 760000003 seconds and the text "n3".
AgentEvent noteAt(std::uint64_t seq) {
    return AgentEvent{SessionID("S-1"),
                      seq,
                      Date::fromReferenceSeconds(760000000.0 + static_cast<double>(seq)),
                      BackendID::claudeCode,
                      std::nullopt,
                      kind::Note{{.text = "n" + std::to_string(seq)}}};
}

// Both bounds are included, so historyOf(3, 4) holds two events. A first above last gives an empty
// history.
std::vector<AgentEvent> historyOf(std::uint64_t first, std::uint64_t last) {
    std::vector<AgentEvent> events;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        events.push_back(noteAt(seq));
    return events;
}

// The cursor equals the seq of the last event, 2. Tool summaries are left unset, so this is the
// form whose key must not be written.
SessionSnapshot sampleSnapshot() {
    SessionSnapshot snapshot;
    snapshot.summary.sessionID = SessionID("S-1");
    snapshot.summary.projectID = "P-1";
    snapshot.summary.title = "Fix";
    snapshot.recentEvents = historyOf(1, 2);
    snapshot.cursor = 2;
    return snapshot;
}

TEST(SessionSnapshotCoding, ToolSummariesAreWrittenOnlyWhenThereAreSome) {
    const SessionSnapshot bare = sampleSnapshot();
    const CBORValue tree = toCBOR(bare);
    // pendingApprovals is written although the sample never sets it, while toolSummaries is left
    // out. A reader may therefore insist on the first but not on the second.
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"summary", "recentEvents", "pendingApprovals", "cursor"}));
    EXPECT_EQ(throughBytes<SessionSnapshot>(tree), bare);
    // A null under the key reads like a missing key. Passing CBORValue() to with stores a null,
    // whereas std::nullopt, as in the loop below, takes the key out.
    EXPECT_EQ(fromCBOR<SessionSnapshot>(with(tree, "toolSummaries", CBORValue())), bare);

    SessionSnapshot lined = bare;
    lined.toolSummaries = {ToolSummaryLine{"call-1", "Ran the tests"},
                           ToolSummaryLine{"call-9", "Read 3 files"}};
    EXPECT_TRUE(keysOf(toCBOR(lined)).contains("toolSummaries"));
    EXPECT_EQ(throughBytes<SessionSnapshot>(toCBOR(lined)), lined);

    // These four have no default on reading: a snapshot that lacks one is refused with
    // CodingError.
    for (const std::string key : {"summary", "recentEvents", "pendingApprovals", "cursor"})
        EXPECT_THROW(fromCBOR<SessionSnapshot>(with(tree, key, std::nullopt)), CodingError) << key;
}

TEST(SessionSnapshotStream, TheEventsAndCursorASubscriberGets) {
    struct Row {
        std::string what;
        std::vector<AgentEvent> history;
        // An exclusive lower bound: 5 in a history of 1 to 9 sends 6 to 9. Leaving it empty is not
        // the same as 0, since only the empty one brings in the limit of 200 events.
        std::optional<std::uint64_t> sinceSeq;
        std::uint64_t lastSeq;
        std::uint64_t firstSent, lastSent; // 0, 0: nothing sent
        std::size_t count;
        std::uint64_t cursor;
    };
    // With 250 events and no sinceSeq, the last 200 start at 250 - 200 + 1 = 51. lastSeq counts
    // only when the history is empty: events 10 to 12 give cursor 12 even with a lastSeq of 30,
    // while no events give 17 from the record.
    const std::vector<Row> rows{
        {"no sinceSeq takes the last 200 of 250", historyOf(1, 250), std::nullopt, 250, 51, 250, 200, 250},
        {"no sinceSeq with fewer than 200 takes all", historyOf(1, 7), std::nullopt, 7, 1, 7, 7, 7},
        {"sinceSeq 0 takes every event, beyond 200", historyOf(1, 250), 0, 250, 1, 250, 250, 250},
        {"sinceSeq at the newest takes nothing", historyOf(1, 250), 250, 250, 0, 0, 0, 250},
        {"sinceSeq in the middle takes the rest", historyOf(1, 9), 5, 9, 6, 9, 4, 9},
        // The cursor is the newest event held, whatever the session record says.
        {"the history's newest event wins over lastSeq", historyOf(10, 12), std::nullopt, 30, 10, 12, 3, 12},
        {"an empty history names lastSeq", {}, std::nullopt, 17, 0, 0, 0, 17},
        {"an empty history with sinceSeq", {}, 3, 17, 0, 0, 0, 17},
    };
    for (const Row& row : rows) {
        const SnapshotStream stream = snapshotStream(row.history, row.sinceSeq, row.lastSeq);
        // Must stop the test on a mismatch, because front() and back() below are undefined on an
        // empty vector.
        ASSERT_EQ(stream.recentEvents.size(), row.count) << row.what;
        EXPECT_EQ(stream.cursor, row.cursor) << row.what;
        // Rows that send nothing have no first or last event to compare, but their cursor has been
        // checked above.
        if (row.count) {
            EXPECT_EQ(stream.recentEvents.front().seq, row.firstSent) << row.what;
            EXPECT_EQ(stream.recentEvents.back().seq, row.lastSent) << row.what;
        }
    }
}

TEST(SessionStreamCoding, BatchesAndRewindNotices) {
    const EventBatch batch{SessionID("S-1"), historyOf(3, 4)};
    EXPECT_EQ(keysOf(toCBOR(batch)), (std::set<std::string>{"sessionID", "events"}));
    EXPECT_EQ(throughBytes<EventBatch>(toCBOR(batch)), batch);
    // An empty batch still names its events.
    EXPECT_TRUE(keysOf(toCBOR(EventBatch{SessionID("S-1"), {}})).contains("events"));
    for (const std::string key : {"sessionID", "events"})
        EXPECT_THROW(fromCBOR<EventBatch>(with(toCBOR(batch), key, std::nullopt)), CodingError) << key;

    // Both numbers are zero on purpose: a zero epoch is a value that has to be written and read
    // back, not dropped as if it were absent.
    const TranscriptReverted withEpoch{SessionID("S-1"), 0, 0};
    EXPECT_EQ(throughBytes<TranscriptReverted>(toCBOR(withEpoch)), withEpoch);
    const TranscriptReverted withoutEpoch{SessionID("S-1"), 12, std::nullopt};
    EXPECT_EQ(keysOf(toCBOR(withoutEpoch)), (std::set<std::string>{"sessionID", "throughSeq"}));
    // A null epoch reads as no epoch, just as a missing key does.
    EXPECT_FALSE(
        fromCBOR<TranscriptReverted>(with(toCBOR(withEpoch), "revertEpoch", CBORValue())).revertEpoch);
    // Epoch 0 and no epoch are different notices, so code must test whether the optional is set
    // and not whether its value is zero.
    EXPECT_NE(withEpoch, (TranscriptReverted{SessionID("S-1"), 0, std::nullopt}));
    for (const std::string key : {"sessionID", "throughSeq"})
        EXPECT_THROW(fromCBOR<TranscriptReverted>(with(toCBOR(withEpoch), key, std::nullopt)), CodingError)
            << key;
}

TEST(ToolSummaryBatchCoding, EveryKeyIsRequired) {
    const ToolSummaryBatch batch{SessionID("S-1"), {ToolSummaryLine{"call-1", "Ran the tests"}}};
    EXPECT_EQ(throughBytes<ToolSummaryBatch>(toCBOR(batch)), batch);
    EXPECT_THROW(fromCBOR<ToolSummaryBatch>(with(toCBOR(batch), "summaries", std::nullopt)), CodingError);
    EXPECT_THROW(fromCBOR<ToolSummaryBatch>(with(toCBOR(batch), "sessionID", std::nullopt)), CodingError);
    // The batch itself is well formed here and only one nested line lacks its text. That must fail
    // the whole batch instead of dropping the line.
    const CBORValue lineWithoutText = with(toCBOR(batch.summaries[0]), "line", std::nullopt);
    EXPECT_THROW(
        fromCBOR<ToolSummaryBatch>(with(toCBOR(batch), "summaries", CBORValue(CBORArray{lineWithoutText}))),
        CodingError);
}

TEST(IntegrationModeCoding, OnlyTheThreeExactNamesRead) {
    for (const auto& [mode, text] :
         std::vector<std::pair<IntegrationMode, std::string>>{{IntegrationMode::merge, "merge"},
                                                              {IntegrationMode::squash, "squash"},
                                                              {IntegrationMode::rebase, "rebase"}}) {
        EXPECT_EQ(*toCBOR(mode).textValue(), text);
        EXPECT_EQ(fromCBOR<IntegrationMode>(CBORValue(text)), mode);
    }
    // Reading is case-sensitive and has no default mode, so a name outside the three raises
    // CodingError.
    for (const std::string text : {"Merge", "SQUASH", "fast-forward", ""})
        EXPECT_THROW(fromCBOR<IntegrationMode>(CBORValue(text)), CodingError) << text;
}

} // namespace
} // namespace morvane
