// The metadata store's casts in a file holding 50,000 of them (100 peers with 500 activity-feed
// casts each): one ingestCasts of 500 peer casts, and 10,000 single publishCasts, each against
// the same statements run raw through the SQLite C API in the same transactions, on a copy of
// the same file. Counters: both timings (the best of a few runs) and the store against the raw
// statements (goal at most 1.5).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BenchStoreSupport.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;

namespace {

constexpr int peerCount = 100;
// Equal to the channel's limit of events, so each peer starts out full and every further cast
// pushes an old one out.
constexpr std::uint64_t castsPerPeer = 500;
constexpr int ingestPeers = 5; // 500 casts: 100 more of each of five peers
constexpr std::uint64_t ingestPerPeer = 100;
constexpr int publishCount = 10000;
constexpr const char* channel = "activity"; // stream, 500 numbers, 14 days

// The activity channel's policy, as the raw statements take it.
constexpr std::int64_t maxEvents = 500;
// In seconds: 14 days are 1,209,600.
constexpr double maxAge = 14 * 86400.0;

// Depends only on its arguments, so a cast made for the seed and one made for the batch fit
// together into one numbered series per peer.
WireCast peerCast(int peer, std::uint64_t seq) {
    return WireCast{.originHostID = "peer-" + std::to_string(peer),
                    .channel = channel,
                    .castSeq = seq,
                    .mode = CastMode::stream(),
                    .key = std::nullopt,
                    .typeID = "morvane.feed.event.v1",
                    .payload = std::vector<std::uint8_t>(180, static_cast<std::uint8_t>(seq)),
                    .deleted = false,
                    .sentAt = Date::fromUnixSeconds(1700000000.0 + static_cast<double>(seq))};
}

// The file every run starts from, written once.
struct Seed {
    // Declared before the path because the path is built from it.
    BenchFolder folder{"morvane-bench-casts"};
    fs::path file = folder.dir / "seed.sqlite";
    Seed() {
        auto store = SQLiteMetadataStore::open(file);
        for (int peer = 0; peer < peerCount; ++peer) {
            std::vector<WireCast> casts;
            for (std::uint64_t seq = 1; seq <= castsPerPeer; ++seq)
                casts.push_back(peerCast(peer, seq));
            store->ingestCasts(casts);
        }
        // Closing the last connection folds the write-ahead log into the file.
    }
    // Starts each run from the same rows. Leftover -wal and -shm files are removed as well, since
    // SQLite would take them for the new copy's own.
    fs::path copy(const std::string& name) const {
        const fs::path out = folder.dir / name;
        fs::remove(out);
        fs::remove(out.string() + "-wal");
        fs::remove(out.string() + "-shm");
        fs::copy_file(file, out);
        return out;
    }
};

const Seed& seed() {
    static const Seed s;
    return s;
}

// Continues each series where the seed stops, with numbers 501 to 600 for five peers. None of them
// is held yet, so all 500 must count as new; a seed changed to hold more would break that check.
std::vector<WireCast> ingestBatch() {
    std::vector<WireCast> casts;
    for (int peer = 0; peer < ingestPeers; ++peer)
        for (std::uint64_t seq = castsPerPeer + 1; seq <= castsPerPeer + ingestPerPeer; ++seq)
            casts.push_back(peerCast(peer, seq));
    return casts;
}

// ---------------------------------------------------------------------------------------------
// The same statements on a bare connection configured as the store's writer.

struct RawConnection {
    // One connection with its five statements, prepared once and used again for every row, so the
    // timings hold no parsing of SQL.
    sqlite3* db = nullptr;
    sqlite3_stmt* insertUnlessHeld = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* highest = nullptr;
    sqlite3_stmt* belowCount = nullptr;
    sqlite3_stmt* receivedBefore = nullptr;

    explicit RawConnection(const fs::path& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        // In WAL mode this setting spares a disk sync at every commit, which weighs heavily when
        // each publish is a transaction of its own.
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        // Shared by both inserts, so their ten parameters have the same positions and insertRow()
        // can bind either one.
        const std::string tail =
            "INTO cast_event\n"
            "  (origin_host_id, channel, cast_seq, mode, key, type_id, payload, deleted,\n"
            "   sent_at, received_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        // A row that is already there is skipped without an error and changes nothing, which is
        // how insertRow() tells new casts from held ones.
        prepare("INSERT OR IGNORE " + tail, &insertUnlessHeld);
        prepare("INSERT " + tail, &insert);
        prepare("SELECT MAX(cast_seq) FROM cast_event WHERE origin_host_id = ? AND channel = ?", &highest);
        // Deletes by number, not by counting rows: everything at or below the highest number minus
        // the limit goes.
        prepare("DELETE FROM cast_event\n"
                "WHERE origin_host_id = ? AND channel = ?\n"
                "  AND cast_seq <= (SELECT MAX(cast_seq) FROM cast_event\n"
                "                   WHERE origin_host_id = ? AND channel = ?) - ?",
                &belowCount);
        prepare("DELETE FROM cast_event\nWHERE origin_host_id = ? AND channel = ? AND received_at < ?",
                &receivedBefore);
    }
    ~RawConnection() {
        // All statements are finalized before the close, which would otherwise fail. Finalizing a
        // null statement does nothing.
        for (sqlite3_stmt* st : {insertUnlessHeld, insert, highest, belowCount, receivedBefore})
            sqlite3_finalize(st);
        sqlite3_close(db);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void prepare(const std::string& sql, sqlite3_stmt** st) {
        sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
    }
    // SQLITE_TRANSIENT has SQLite copy the bytes at once. Callers pass temporaries, such as the
    // text of a date, which are gone before the statement runs.
    void text(sqlite3_stmt* st, int position, const std::string& value) {
        sqlite3_bind_text(st, position, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    // Steps to the end and resets, so the statement can be bound again. A reset keeps the old
    // bindings, so each caller has to set every position anew.
    void done(sqlite3_stmt* st) {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
    }

    // Returns whether a row was really added. The change count belongs to the latest statement on
    // the connection, so it is read directly after the insert, before anything else runs.
    bool insertRow(sqlite3_stmt* st, const WireCast& c, const std::string& receivedAt) {
        text(st, 1, c.originHostID);
        text(st, 2, c.channel);
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(c.castSeq));
        text(st, 4, c.mode.rawValue());
        // Bound as NULL explicitly, or the key of the row before would still be in place.
        if (c.key)
            text(st, 5, *c.key);
        else
            sqlite3_bind_null(st, 5);
        text(st, 6, c.typeID);
        sqlite3_bind_blob64(st, 7, c.payload.data(), c.payload.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 8, c.deleted ? 1 : 0);
        text(st, 9, c.sentAt.sqliteText());
        text(st, 10, receivedAt);
        done(st);
        return sqlite3_changes64(db) > 0;
    }

    // Applies the limit by number and then the one by age. If the highest number is 600, those up
    // to 100 go and 101 to 600 stay; if it is 300, the bound is -200 and nothing goes.
    void retainStream(const std::string& origin, Date now) {
        text(belowCount, 1, origin);
        text(belowCount, 2, channel);
        // Origin and channel are bound twice because each question mark is a parameter of its own,
        // one pair for the delete and one for its subquery.
        text(belowCount, 3, origin);
        text(belowCount, 4, channel);
        sqlite3_bind_int64(belowCount, 5, maxEvents);
        done(belowCount);
        text(receivedBefore, 1, origin);
        text(receivedBefore, 2, channel);
        // The column is compared as text, so the cutoff is written with the same function that
        // wrote the received times.
        text(receivedBefore, 3, now.addingSeconds(-maxAge).sqliteText());
        done(receivedBefore);
    }

    // Inserts the batch and trims in one transaction, then returns how many casts were new.
    // Trimming waits until all rows are in, so it works from the final highest number of each
    // origin.
    std::size_t ingest(const std::vector<WireCast>& casts) {
        // Takes the write lock at the start instead of at the first write.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const Date now = Date::now();
        const std::string receivedAt = now.sqliteText();
        // Points into the caller's list, which outlives the call, so no cast is copied.
        std::vector<const WireCast*> fresh;
        for (const WireCast& c : casts)
            if (insertRow(insertUnlessHeld, c, receivedAt)) fresh.push_back(&c);
        // Remembers which series are already trimmed, so that 500 casts from five peers lead to
        // five trims and not 500. Its views refer to strings in the caller's casts; the third part
        // is left empty for a stream.
        std::set<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> compacted;
        for (const WireCast* c : fresh)
            if (compacted.emplace(c->originHostID, c->channel, std::nullopt).second)
                retainStream(c->originHostID, now);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return fresh.size();
    }

    // Reads the highest number, inserts the next one and trims, all in one transaction, so no
    // other writer can take the same number in between.
    std::uint64_t publish(const std::string& origin, const std::vector<std::uint8_t>& payload, Date sentAt) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const Date now = Date::now();
        text(highest, 1, origin);
        text(highest, 2, channel);
        std::uint64_t seq = 1;
        // MAX over no rows still returns one row holding NULL, which reads as 0, so the first cast
        // of an origin gets number 1.
        if (sqlite3_step(highest) == SQLITE_ROW)
            seq += static_cast<std::uint64_t>(sqlite3_column_int64(highest, 0));
        // Ends the read and frees the statement for the bindings of the next call.
        sqlite3_reset(highest);
        const WireCast c{.originHostID = origin,
                         .channel = channel,
                         .castSeq = seq,
                         .mode = CastMode::stream(),
                         .key = std::nullopt,
                         .typeID = "morvane.feed.event.v1",
                         .payload = payload,
                         .deleted = false,
                         .sentAt = sentAt};
        // The plain insert: the number was just found to be free, so there is no held row to skip.
        insertRow(insert, c, now.sqliteText());
        retainStream(origin, now);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return seq;
    }
};

// Uses a connection of its own that can only read, so counting leaves the table as the run left
// it.
std::int64_t rowCount(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM cast_event", -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Runs the two in turn, the other one first on every other run, so that neither always finds
// the caches the other left.
template <class A, class B> void alternate(int run, A& a, B& b) {
    if (run % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
    return secondsOf(std::chrono::steady_clock::now() - start);
}

// Times one batch per run, each on a fresh copy, because a second ingest of the same casts would
// find them already held.
void BM_IngestCasts500(benchmark::State& state) {
    const Seed& s = seed();
    const std::vector<WireCast> batch = ingestBatch();
    constexpr int runs = 10;
    double store = std::numeric_limits<double>::max();
    double raw = std::numeric_limits<double>::max();
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            auto runStore = [&] {
                // Copying and opening stay outside the measured time; the clock starts on the next
                // line.
                auto db = SQLiteMetadataStore::open(s.copy("store.sqlite"));
                const auto start = std::chrono::steady_clock::now();
                const auto fresh = db->ingestCasts(batch);
                store = std::min(store, elapsedSince(start));
                if (fresh.size() != batch.size()) state.SkipWithError("the store took fewer casts as new");
            };
            auto runRaw = [&] {
                RawConnection db(s.copy("raw.sqlite"));
                const auto start = std::chrono::steady_clock::now();
                const std::size_t fresh = db.ingest(batch);
                raw = std::min(raw, elapsedSince(start));
                if (fresh != batch.size()) state.SkipWithError("the raw statements took fewer casts as new");
            };
            alternate(r, runStore, runRaw);
        }
    }
    // Looks at the copies of the last run, whose connections ended with their lambdas. In the raw
    // copy each of the five peers gains 100 rows and loses its oldest 100, so the total stays as
    // it was.
    if (rowCount(s.folder.dir / "store.sqlite") != rowCount(s.folder.dir / "raw.sqlite"))
        state.SkipWithError("the store and the raw statements left different tables");
    state.counters["store_ms"] = store * 1000;
    state.counters["raw_ms"] = raw * 1000;
    state.counters["store_over_raw"] = store / raw;
}
BENCHMARK(BM_IngestCasts500)->Iterations(1)->Unit(benchmark::kMillisecond);

// Publishes from an origin the seed does not contain, so the numbers run from 1 to 10,000 and the
// last one must equal the count. From number 501 on, each publish also deletes one old row, so 500
// of them remain.
void BM_PublishCast10000(benchmark::State& state) {
    const Seed& s = seed();
    const std::vector<std::uint8_t> payload(180, 0x5A);
    const Date sentAt = Date::fromUnixSeconds(1800000000.5);
    constexpr int runs = 4;
    double store = std::numeric_limits<double>::max();
    double raw = std::numeric_limits<double>::max();
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            auto runStore = [&] {
                auto db = SQLiteMetadataStore::open(s.copy("store.sqlite"));
                const auto start = std::chrono::steady_clock::now();
                std::uint64_t last = 0;
                // One transaction per cast, so this measures the fixed cost of a publish, where
                // the ingest benchmark spreads a single commit over its whole batch.
                for (int i = 0; i < publishCount; ++i)
                    last = db->publishCast("mac-1", channel, CastMode::stream(), std::nullopt,
                                           "morvane.feed.event.v1", payload, false, sentAt)
                               .castSeq;
                store = std::min(store, elapsedSince(start));
                if (last != publishCount) state.SkipWithError("the store numbered its casts otherwise");
            };
            auto runRaw = [&] {
                RawConnection db(s.copy("raw.sqlite"));
                const auto start = std::chrono::steady_clock::now();
                std::uint64_t last = 0;
                for (int i = 0; i < publishCount; ++i)
                    last = db.publish("mac-1", payload, sentAt);
                raw = std::min(raw, elapsedSince(start));
                // A fresh copy per run matters here too: on a used one the numbering would go on
                // from 10,000 and this check would fail.
                if (last != publishCount) state.SkipWithError("the raw statements numbered otherwise");
            };
            alternate(r, runStore, runRaw);
        }
    }
    if (rowCount(s.folder.dir / "store.sqlite") != rowCount(s.folder.dir / "raw.sqlite"))
        state.SkipWithError("the store and the raw statements left different tables");
    state.counters["store_ms"] = store * 1000;
    state.counters["raw_ms"] = raw * 1000;
    state.counters["store_over_raw"] = store / raw;
}
BENCHMARK(BM_PublishCast10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
