/*
 * Runs the cast store against a database in a temporary directory. Casts enter by two paths:
 * publishCast gives a cast the next number of its origin and channel, while ingestCasts keeps the
 * numbers a peer chose; both then compact the origin and channel they wrote to. replaceCasts swaps
 * the casts of one origin and channel and leaves compaction out. Results are read back through the
 * store, or as raw columns where the stored form matters, and direct SQL puts in the aged and
 * damaged rows that these calls would not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/StoreError.h"
#include "StoreTestSupport.h"
#include "UnixDate.h"

namespace morvane {
namespace {

constexpr const char* presence = "runner.presence"; // a state channel
constexpr const char* messages = "messages";        // a stream channel keeping 200 numbers for a day
constexpr const char* unnamed = "custom.channel";   // a channel whose policy names no mode

// Whole milliseconds, the store's precision, so that what is read back compares equal.
using testing::unixDate;

// The result depends on the arguments alone, so two calls with equal arguments give equal casts
// and can stand for the same cast arriving twice. The last payload byte is the low byte of seq,
// and the sent time is seq seconds after a fixed moment in 2023, so neighbouring numbers differ in
// both.
WireCast peerCast(std::string origin, std::string channel, std::uint64_t seq,
                  CastMode mode = CastMode::stream(), std::optional<std::string> key = std::nullopt) {
    return WireCast{.originHostID = std::move(origin),
                    .channel = std::move(channel),
                    .castSeq = seq,
                    .mode = std::move(mode),
                    .key = std::move(key),
                    .typeID = "morvane.msg.v1",
                    .payload = {0xA1, 0x61, 0x78, static_cast<std::uint8_t>(seq & 0xFF)},
                    .deleted = false,
                    .sentAt = unixDate(1700000000.0 + static_cast<double>(seq))};
}

// Both ends are included, and a first above last gives an empty list. last must stay below the
// largest 64-bit value, or the loop condition would hold forever.
std::vector<WireCast> peerCasts(const std::string& origin, const std::string& channel, std::uint64_t first,
                                std::uint64_t last) {
    std::vector<WireCast> out;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        out.push_back(peerCast(origin, channel, seq));
    return out;
}

// Keeps the order of the casts, so a comparison with an expected list also checks the order in
// which the store returned them.
std::vector<std::uint64_t> castSeqs(const std::vector<WireCast>& casts) {
    std::vector<std::uint64_t> out;
    for (const auto& c : casts)
        out.push_back(c.castSeq);
    return out;
}

// Both ends are included: range(4, 6) has 6 - 4 + 1 = 3 elements. last must not be below first,
// since the unsigned size would wrap around to a huge one.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out(last - first + 1);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// A store on a real file, read back by the sqlite3 program where the rows themselves matter.
class CastStoreTest : public ::testing::Test {
protected:
    // The order of these members matters. path is built from dir, sqlite from path, and casts
    // refers into the object sqlite owns; destruction runs the other way, so this fixture lets go
    // of the store before the directory object goes.
    morvane::testing::TempDir dir;
    std::filesystem::path path = dir.path / "morvane.sqlite";
    std::shared_ptr<SQLiteMetadataStore> sqlite = SQLiteMetadataStore::open(path);
    CastPersisting& casts = *sqlite;

    // Payload, type and sent time are fixed, so the casts differ just in what a test passes. The
    // mode defaults to stream even for a state channel, which the compaction tests rely on. The
    // quarter second in the sent time is a whole number of milliseconds and reads back equal.
    WireCast publish(const std::string& channel, std::optional<std::string> key = std::nullopt,
                     bool deleted = false, CastMode mode = CastMode::stream(),
                     const std::string& origin = "mac-1") {
        return casts.publishCast(origin, channel, mode, key, "morvane.runner.presence.v1", {0xA0}, deleted,
                                 unixDate(1700000000.25));
    }
    // This goes through the store's own decoding: a row it cannot read is missing from the result
    // and leaves a log line, which the test of damaged rows counts.
    std::vector<std::uint64_t> held(const std::string& origin, const std::string& channel) {
        return castSeqs(casts.castStateSnapshot(origin, channel));
    }
    // Runs SQL past the cast methods, so nothing is numbered, checked or compacted and the rows
    // stay exactly as the statement leaves them.
    void exec(const std::string& sql) {
        sqlite->database()->write([&](SQLiteConnection& c) { c.exec(sql); });
    }
    // A separate process opens the file, so it sees committed data and none of the store's
    // decoding. Columns come back joined by a bar and rows by a line break.
    std::string cli(const std::string& sql) { return morvane::testing::sqliteCLI(path, sql); }
};

} // namespace

TEST_F(CastStoreTest, PublishNumbersEachOriginAndChannelFromOneAndStoresTheCastAsReturned) {
    const WireCast first = casts.publishCast("mac-1", messages, CastMode::stream(), std::nullopt,
                                             "morvane.msg.v1", {}, false, unixDate(1700000000.125));
    EXPECT_EQ(first, (WireCast{.originHostID = "mac-1",
                               .channel = messages,
                               .castSeq = 1,
                               .mode = CastMode::stream(),
                               .key = std::nullopt,
                               .typeID = "morvane.msg.v1",
                               .payload = {},
                               .deleted = false,
                               .sentAt = unixDate(1700000000.125)}));
    const WireCast second = casts.publishCast("mac-1", messages, CastMode::stream(), "thread-7",
                                              "morvane.msg.v1", {0x00, 0xFF}, true, unixDate(1700000001));
    EXPECT_EQ(publish(messages).castSeq, 3u);
    EXPECT_EQ(second.castSeq, 2u);
    // Numbering is per origin and per channel.
    EXPECT_EQ(publish("activity").castSeq, 1u);
    // A second origin starts at 1 although mac-1 has already reached 3 on the same channel.
    EXPECT_EQ(publish(messages, std::nullopt, false, CastMode::stream(), "mac-2").castSeq, 1u);

    const auto stored = casts.castsAfter("mac-1", messages, 0);
    ASSERT_EQ(castSeqs(stored), range(1, 3));
    EXPECT_EQ(stored[0], first); // an empty payload stays an empty payload, not NULL
    EXPECT_EQ(stored[1], second);
    // quote tells a NULL key from a key holding that word, and typeof tells an empty blob from
    // NULL, for which hex gives the same empty text. The time of receipt comes from the clock, so
    // it is just compared with a lower bound.
    EXPECT_EQ(
        cli("SELECT cast_seq, mode, quote(key), typeof(payload), hex(payload), deleted, sent_at, "
            "received_at > '2020' FROM cast_event WHERE origin_host_id = 'mac-1' AND channel = 'messages' "
            "ORDER BY cast_seq"),
        "1|stream|NULL|blob||0|2023-11-14 22:13:20.125|1\n"
        "2|stream|'thread-7'|blob|00FF|1|2023-11-14 22:13:21.000|1\n"
        "3|stream|NULL|blob|A0|0|2023-11-14 22:13:20.250|1");
}

TEST_F(CastStoreTest, StateChannelKeepsTheLatestCastOfEachKeyTombstonesIncluded) {
    publish(presence, "k");
    publish(presence, "k");
    publish(presence, "other");
    // Number 1 gave way to number 2, the later cast of the same key; number 3 has a key of its
    // own.
    EXPECT_EQ(held("mac-1", presence), (std::vector<std::uint64_t>{2, 3}));
    // Without a key nothing is compacted.
    publish(presence);
    publish(presence);
    EXPECT_EQ(held("mac-1", presence), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    // A deletion removes the older casts of its key and stays as the key's latest.
    const WireCast tombstone = publish(presence, "k", true);
    // The tombstone is number 6 and pushed out number 2, the last cast of its key. The casts
    // without a key, 4 and 5, are untouched.
    EXPECT_EQ(held("mac-1", presence), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(casts.castsAfter("mac-1", presence, 5), std::vector{tombstone});
    // The channel's policy decides, whatever mode the cast names.
    publish(presence, "other", false, CastMode::stream());
    // Number 7 replaced number 3, the earlier cast of its key, although it was published as a
    // stream cast.
    EXPECT_EQ(held("mac-1", presence), (std::vector<std::uint64_t>{4, 5, 6, 7}));
}

TEST_F(CastStoreTest, StreamChannelKeepsItsLatestNumbersNotRows) {
    for (int i = 0; i < 200; ++i)
        publish(messages);
    EXPECT_EQ(held("mac-1", messages), range(1, 200));
    publish(messages);
    // The highest number less the limit is 201 - 200 = 1, so numbers up to 1 go.
    EXPECT_EQ(held("mac-1", messages), range(2, 201));

    // 150 rows held, yet 400 - 200 leaves none of them within the limit.
    casts.ingestCasts(peerCasts("peer", messages, 1, 150));
    // The gap from 151 to 389 is accepted as it comes, and all eleven casts count as new.
    EXPECT_EQ(casts.ingestCasts(peerCasts("peer", messages, 390, 400)).size(), 11u);
    EXPECT_EQ(held("peer", messages), range(390, 400));
    // Keys play no part in a stream.
    casts.ingestCasts({peerCast("peer", messages, 401, CastMode::stream(), "k"),
                       peerCast("peer", messages, 402, CastMode::stream(), "k")});
    // Both casts with the same key stay. The count removes nothing either, since 402 - 200 = 202
    // lies below the lowest number held.
    EXPECT_EQ(held("peer", messages), range(390, 402));
}

TEST_F(CastStoreTest, AgedStreamCastsGoWithTheNextWriteToTheirOriginAndChannel) {
    // The sent times of these casts lie in 2023. If age were counted from them, the casts would be
    // gone at once; it is counted from received_at, which is why the test moves that column back.
    casts.ingestCasts(peerCasts("peer", messages, 1, 5));
    casts.ingestCasts(peerCasts("peer", "activity", 1, 2));
    // Received 25 hours ago: beyond the messages channel's day, within the activity feed's 14.
    exec("UPDATE cast_event SET received_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '-25 hours') "
         "WHERE cast_seq <= 3 OR channel = 'activity'");

    EXPECT_EQ(held("peer", messages), range(1, 5)); // reads compact nothing
    casts.ingestCasts({peerCast("other-peer", messages, 1)});
    EXPECT_EQ(held("peer", messages), range(1, 5)); // nor does a write elsewhere
    casts.ingestCasts({peerCast("peer", messages, 6)});
    // Numbers 1 to 3 were the aged ones. Numbers 4 and 5 kept their recent time of receipt, and 6
    // is the write that set off the compaction.
    EXPECT_EQ(held("peer", messages), range(4, 6));
    casts.ingestCasts({peerCast("peer", "activity", 3)});
    EXPECT_EQ(held("peer", "activity"), range(1, 3));
}

TEST_F(CastStoreTest, ChannelWithoutModeCompactsByEachCastsOwnMode) {
    // A state cast: by key, and never by count.
    casts.ingestCasts({peerCast("peer", unnamed, 1, CastMode::state(), "k")});
    casts.ingestCasts({peerCast("peer", unnamed, 2, CastMode::state(), "k")});
    // The jump to 900 would push out number 2 if state casts were counted, as 900 - 500 = 400.
    casts.ingestCasts({peerCast("peer", unnamed, 900, CastMode::state(), "j")});
    EXPECT_EQ(held("peer", unnamed), (std::vector<std::uint64_t>{2, 900}));
    // A stream cast (any mode other than "state"): by the default count of 500.
    casts.ingestCasts({peerCast("peer", unnamed, 901, CastMode("snapshot"), "k")});
    // The limit is now 901 - 500 = 401, so number 2 goes although it was stored as a state cast:
    // the mode of the cast being written decides for the rows already there. Number 900 is above
    // the limit and stays.
    EXPECT_EQ(held("peer", unnamed), (std::vector<std::uint64_t>{900, 901}));
    // The mode is compared exactly.
    casts.ingestCasts({peerCast("peer2", unnamed, 1, CastMode("State"), "k")});
    casts.ingestCasts({peerCast("peer2", unnamed, 2, CastMode("State"), "k")});
    // With the capital letter the mode counts as a stream, so the shared key compacts nothing.
    EXPECT_EQ(held("peer2", unnamed), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(CastStoreTest, IngestReturnsWhatWasNewAndCompactsAfterEveryInsert) {
    EXPECT_TRUE(casts.ingestCasts({}).empty());

    // Both are new, though compaction leaves only the later one.
    const std::vector<WireCast> keyed = {peerCast("peer", presence, 4, CastMode::state(), "k"),
                                         peerCast("peer", presence, 7, CastMode::state(), "k")};
    // The returned list tells what was inserted, not what is still held afterwards, so a caller
    // must not take it for the content of the channel.
    EXPECT_EQ(casts.ingestCasts(keyed), keyed);
    EXPECT_EQ(held("peer", presence), (std::vector<std::uint64_t>{7}));

    // A cast repeated in one list is new once; casts held already are not new and stay as held.
    const std::vector<WireCast> batch = {peerCast("peer", messages, 1), peerCast("peer", messages, 2),
                                         peerCast("peer", messages, 1)};
    // The new casts come back in the order of the list, with the second number 1 left out.
    EXPECT_EQ(casts.ingestCasts(batch), (std::vector{batch[0], batch[1]}));
    // Origin, channel and number identify a cast. The same numbers with another payload are
    // therefore duplicates, and the payload stored first wins.
    std::vector<WireCast> changed = {batch[0], batch[1]};
    for (auto& c : changed)
        c.payload = {0x01, 0x02};
    EXPECT_TRUE(casts.ingestCasts(changed).empty());
    EXPECT_EQ(casts.castStateSnapshot("peer", messages), (std::vector{batch[0], batch[1]}));

    // Casts of several origins and channels in one list are each numbered by their own.
    const std::vector<WireCast> mixed = {peerCast("a", messages, 1), peerCast("b", messages, 1),
                                         peerCast("a", "activity", 1)};
    EXPECT_EQ(casts.ingestCasts(mixed), mixed);
}

TEST_F(CastStoreTest, AFailedWriteStoresNothingAndCompactsNothing) {
    casts.ingestCasts({peerCast("peer", presence, 1, CastMode::state(), "k")});
    // ABORT by itself undoes just the statement it stops. For number 2 to vanish together with
    // number 3, the whole batch has to be rolled back.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON cast_event WHEN NEW.cast_seq = 3 "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

    EXPECT_THROW(casts.ingestCasts({peerCast("peer", presence, 2, CastMode::state(), "k"),
                                    peerCast("peer", presence, 3, CastMode::state(), "k")}),
                 SQLiteError);
    // Number 2 shares the key of number 1 and would have replaced it, so finding 1 here shows that
    // the compaction was undone along with the inserts.
    EXPECT_EQ(held("peer", presence), (std::vector<std::uint64_t>{1}));

    casts.publishCast("peer", presence, CastMode::state(), "k", "t", {}, false,
                      unixDate(1700000000)); // number 2
    EXPECT_THROW(
        casts.publishCast("peer", presence, CastMode::state(), "k", "t", {}, false, unixDate(1700000000)),
        SQLiteError);
    // The refused cast would have been number 3 and taken the place of number 2, which has the
    // same key.
    EXPECT_EQ(held("peer", presence), (std::vector<std::uint64_t>{2}));
}

TEST_F(CastStoreTest, ReplaceSwapsOneOriginAndChannelWithoutCompacting) {
    casts.ingestCasts(peerCasts("peer", messages, 1, 5));
    casts.ingestCasts(peerCasts("peer", "activity", 1, 2));
    casts.ingestCasts(peerCasts("other", messages, 1, 2));

    // Two casts of one state key both stay; casts of another channel or origin are skipped.
    casts.replaceCasts("peer", presence,
                       {peerCast("peer", presence, 8, CastMode::state(), "k"),
                        peerCast("peer", presence, 9, CastMode::state(), "k"), peerCast("peer", messages, 40),
                        peerCast("Peer", presence, 10)});
    // Compaction by key would have left just number 9.
    EXPECT_EQ(held("peer", presence), (std::vector<std::uint64_t>{8, 9}));
    // Host names are compared with their case, so this cast belongs to another origin and was not
    // stored under its own name either.
    EXPECT_EQ(held("Peer", presence), std::vector<std::uint64_t>{});

    // A number repeated in the list is stored once and does not fail on the duplicate.
    casts.replaceCasts("peer", messages, {peerCast("peer", messages, 3), peerCast("peer", messages, 3)});
    EXPECT_EQ(held("peer", messages), (std::vector<std::uint64_t>{3}));
    // An empty list still clears the origin and channel; it does not mean that there is nothing to
    // do.
    casts.replaceCasts("peer", messages, {});
    EXPECT_EQ(held("peer", messages), std::vector<std::uint64_t>{});
    EXPECT_EQ(held("peer", "activity"), range(1, 2));
    EXPECT_EQ(held("other", messages), range(1, 2));
}

TEST_F(CastStoreTest, TipsGiveEachOriginAndChannelsHighestAndLowestNumber) {
    EXPECT_TRUE(casts.castTips().empty());
    casts.ingestCasts(peerCasts("peer", messages, 5, 9));
    casts.ingestCasts({peerCast("peer", unnamed, 3, CastMode::stream()),
                       peerCast("peer", unnamed, 4, CastMode::state(), "k")});
    publish(presence, "k", false, CastMode::state());

    auto tips = casts.castTips();
    // The test relies on no order from castTips. Sorting by channel alone is enough, because the
    // three tips have three different channels.
    std::sort(tips.begin(), tips.end(),
              [](const CastTip& a, const CastTip& b) { return a.channel < b.channel; });
    EXPECT_EQ(tips, (std::vector<CastTip>{
                        {"peer", unnamed, CastMode::state(), 4, 3}, // of both modes, "state" wins
                        {"peer", messages, CastMode::stream(), 9, 5},
                        {"mac-1", presence, CastMode::state(), 1, 1},
                    }));
    // The cursor is exclusive: passing the highest number of a tip returns nothing, and 7 returns
    // 8 and 9.
    EXPECT_TRUE(casts.castsAfter("peer", messages, 9).empty());
    EXPECT_EQ(castSeqs(casts.castsAfter("peer", messages, 7)), (std::vector<std::uint64_t>{8, 9}));
}

TEST_F(CastStoreTest, NumberingRestartsAfterTheOriginIsRemovedAndContinuesAboveWhatIsLeft) {
    for (int i = 0; i < 3; ++i) {
        publish(messages);
        // Three different keys, so that the state channel holds three rows and would continue at 4
        // if the removal missed it.
        publish(presence, "k" + std::to_string(i), false, CastMode::state());
    }
    casts.ingestCasts(peerCasts("peer", messages, 1, 2));
    casts.removeCasts("mac-1");
    EXPECT_EQ(cli("SELECT DISTINCT origin_host_id FROM cast_event"), "peer");
    // The next number is one above the highest held, so with no rows left it is 1 again. The
    // removal covers both channels of the origin.
    EXPECT_EQ(publish(messages).castSeq, 1u);
    EXPECT_EQ(publish(presence, "k", false, CastMode::state()).castSeq, 1u);

    casts.replaceCasts("mac-1", messages, {peerCast("mac-1", messages, 7), peerCast("mac-1", messages, 9)});
    // The highest number counts, not the number of rows or the first gap: 9 + 1 = 10, and 8 stays
    // unused.
    EXPECT_EQ(publish(messages).castSeq, 10u);
    casts.replaceCasts("mac-1", messages, {peerCast("mac-1", messages, 4)});
    // With 9 and 10 replaced by 4, numbering goes on at 5. No counter remembers the higher numbers
    // once their rows are gone.
    EXPECT_EQ(publish(messages).castSeq, 5u);
    // Removing an origin that has no casts is not an error.
    EXPECT_NO_THROW(casts.removeCasts("nobody"));
}

TEST_F(CastStoreTest, EightThreadsPublishingGetOneToNWithoutAGapOrATwin) {
    constexpr int threads = 8;
    constexpr int each = 60; // 480: within the activity feed's 500, so all of them stay
    // Sized before the threads start, so the outer vector does not move while they run. A thread
    // appends just to its own inner vector and needs no lock; the store is the one thing they
    // share.
    std::vector<std::vector<std::uint64_t>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                got[t].push_back(publish("activity").castSeq);
        });
    // All workers must have ended before their vectors are read.
    for (auto& w : workers)
        w.join();
    std::vector<std::uint64_t> all;
    for (const auto& g : got) {
        // Within one thread a later publish gets a higher number, whatever the other threads do in
        // between.
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // Equality with the full range rules out gaps and duplicates together, as either would change
    // the sorted list.
    EXPECT_EQ(all, range(1, threads * each));
    // The returned numbers alone do not show that the rows were written, so the table is counted
    // as well.
    EXPECT_EQ(cli("SELECT COUNT(*), MIN(cast_seq), MAX(cast_seq) FROM cast_event"), "480|1|480");
}

TEST_F(CastStoreTest, PeerNumbersBeyondAStoredIntegerAreSkippedWithALogLineAndTheRestKept) {
    // SQLite integers are signed and have 64 bits, so the largest is 2^63 - 1 and this is the
    // first number that does not fit.
    const std::uint64_t tooLarge = std::uint64_t(1) << 63;
    const std::vector<WireCast> batch = {
        peerCast("peer", messages, 1), peerCast("peer", messages, tooLarge),
        peerCast("peer", messages, std::numeric_limits<std::uint64_t>::max()), peerCast("peer", messages, 2)};
    // Capturing starts before both writes, so the records come in a known order: two from the
    // ingest, in the order of its list, then one from the replace.
    CapturedLog log;
    EXPECT_EQ(casts.ingestCasts(batch), (std::vector{batch[0], batch[3]}));
    casts.replaceCasts("peer", presence, {peerCast("peer", presence, tooLarge, CastMode::state(), "k")});
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].message.find("9223372036854775808"), std::string::npos) << records[0].message;
    EXPECT_NE(records[1].message.find("18446744073709551615"), std::string::npos) << records[1].message;
    EXPECT_EQ(records[2].level, LogLevel::error);
    EXPECT_EQ(held("peer", messages), range(1, 2));

    // A cursor beyond every stored number has seen everything.
    exec("INSERT INTO cast_event VALUES ('peer', 'messages', 9223372036854775807, 'stream', NULL, 't', "
         "x'00', 0, '2023-11-14 22:13:20.000', '2099-01-01 00:00:00.000')");
    // The largest number that fits is stored and read back like any other. Its row has a time of
    // receipt far in the future, which keeps it clear of the age limit.
    EXPECT_EQ(castSeqs(casts.castsAfter("peer", messages, 2)),
              (std::vector<std::uint64_t>{9223372036854775807u}));
    EXPECT_TRUE(casts.castsAfter("peer", messages, 9223372036854775807u).empty());
    // This cursor does not fit a signed integer. Converted without a check it would become -1, and
    // every cast would come back instead of none.
    EXPECT_TRUE(casts.castsAfter("peer", messages, std::numeric_limits<std::uint64_t>::max()).empty());
}

TEST_F(CastStoreTest, StoredRowsThatCannotBeReadAreLeftOutWithOneLogLineEach) {
    casts.ingestCasts(peerCasts("peer", messages, 1, 2));
    casts.ingestCasts(peerCasts("peer", "activity", 1, 2));
    // The first three rows carry one unreadable value apiece: a payload that is text, a deleted
    // flag that is a word, a sent time that is no date. The last two have unusable numbers, one a
    // word and one negative.
    const char* damaged[] = {
        "INSERT INTO cast_event VALUES ('peer', 'messages', 5, 'stream', NULL, 't', 'text payload', 0, "
        "'2023-11-14 22:13:20.000', '2099-01-01 00:00:00.000')",
        "INSERT INTO cast_event VALUES ('peer', 'messages', 6, 'stream', NULL, 't', x'00', 'yes', "
        "'2023-11-14 22:13:20.000', '2099-01-01 00:00:00.000')",
        "INSERT INTO cast_event VALUES ('peer', 'messages', 7, 'stream', NULL, 't', x'00', 0, 'next "
        "tuesday', "
        "'2099-01-01 00:00:00.000')",
        // Text sorts above every integer, both in cast_seq > ? and in MAX.
        "INSERT INTO cast_event VALUES ('peer', 'activity', 'three', 'stream', NULL, 't', x'00', 0, "
        "'2023-11-14 22:13:20.000', '2099-01-01 00:00:00.000')",
        "INSERT INTO cast_event VALUES ('neg', 'messages', -4, 'stream', NULL, 't', x'00', 0, "
        "'2023-11-14 22:13:20.000', '2099-01-01 00:00:00.000')",
    };
    for (const char* sql : damaged)
        exec(sql);

    // Capturing starts after the damaged rows are in, so the records below come from the reads
    // alone.
    CapturedLog log;
    EXPECT_EQ(held("peer", messages), range(1, 2));
    EXPECT_EQ(held("peer", "activity"), range(1, 2));
    EXPECT_EQ(held("neg", messages), std::vector<std::uint64_t>{}); // numbered from 1 only
    auto tips = casts.castTips();
    ASSERT_EQ(tips.size(), 1u); // the damaged "activity" and "neg" tips are left out
    // The highest number is 7 although that row cannot be decoded: a tip needs no payload or sent
    // time, so damage there does not lower it.
    EXPECT_EQ(tips[0], (CastTip{"peer", messages, CastMode::stream(), 7, 1}));
    const auto records = log.records();
    // Three come from the messages snapshot, one from the activity snapshot and two from the tips.
    // The snapshot of "neg" adds none, since its row lies below the numbers asked for.
    ASSERT_EQ(records.size(), 6u);
    for (const auto& record : records) {
        EXPECT_EQ(record.category, LogCategory::store);
        EXPECT_EQ(record.level, LogLevel::error);
    }
    // The records follow the order of the reads: the first is about number 5 in messages, the
    // fourth about the activity row.
    EXPECT_NE(records[0].message.find("payload"), std::string::npos) << records[0].message;
    EXPECT_NE(records[3].message.find("three"), std::string::npos) << records[3].message;

    // A number that is no number stops the numbering with a sentence naming it, storing nothing.
    try {
        // The text is the highest value of the channel, so there is nothing to add one to. Going
        // on from the highest readable number would hide the damage, so the publish throws.
        publish("activity", std::nullopt, false, CastMode::stream(), "peer");
        ADD_FAILURE() << "published after a number that is no number";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("\"three\""), std::string::npos) << e.what();
    }
    // The two readable rows and the damaged one are still there, and no fourth was added.
    EXPECT_EQ(cli("SELECT COUNT(*) FROM cast_event WHERE channel = 'activity'"), "3");
}

TEST(CastStoreOnDiskTest, CastsSurviveReopeningAndReadersSeeCommittedWrites) {
    morvane::testing::TempDir dir;
    const auto path = dir.path / "morvane.sqlite";
    // The pointer to the first store is a temporary that ends with this statement, so the reads
    // below go through a store opened anew on the same file.
    const WireCast cast = SQLiteMetadataStore::open(path)->publishCast(
        "mac-1", "composer.typing", CastMode::state(), "S-1", "morvane.composer.typing.v1", {0xA0}, false,
        unixDate(1700000000.5));
    auto reopened = SQLiteMetadataStore::open(path);
    EXPECT_EQ(reopened->castStateSnapshot("mac-1", "composer.typing"), std::vector{cast});
    // Number 2 shows that numbering continues from the row found in the file.
    EXPECT_EQ(reopened
                  ->publishCast("mac-1", "composer.typing", CastMode::state(), "S-1", "t", {}, true,
                                unixDate(1700000001))
                  .castSeq,
              2u);
    // The reopened store is still in use while the other program reads. It finds one row, since
    // the tombstone has the key of number 1 and replaced it.
    EXPECT_EQ(morvane::testing::sqliteCLI(path, "SELECT cast_seq, key, deleted FROM cast_event"), "2|S-1|1");
}

} // namespace morvane
