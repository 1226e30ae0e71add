// A peer that holds nothing catches up on 100,000 casts (200 origins with 500 activity-feed casts
// each, as many as the channel keeps of one origin): the store answers as the sync host asks it,
// its tips once and then the catch-up of every origin, and each batch is coded as the message
// the host sends. Against it, the same rows read raw through the SQLite C API, cut into the same
// batches and coded the same way, on a copy of the same file. Counters: both timings (the best
// of a few runs) and the store against the raw reads (goal at most 2).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "BenchStoreSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastSubscribe.h"
#include "MorvaneProtocol/HostMsg.h"

using namespace morvane;
using namespace morvane::bench;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int catchUpOrigins = 200;
constexpr std::uint64_t catchUpPerOrigin = 500;
// 200 times 500, so 100,000. Both answers are held against this number after the runs.
constexpr std::size_t catchUpTotal = catchUpOrigins * catchUpPerOrigin;
constexpr const char* catchUpChannel = "activity";

// Depends on nothing but its arguments, so every run seeds the same rows. The payload repeats the
// low byte of the number: 300 gives 180 bytes of 44. The sent times rise by one second per cast.
WireCast catchUpPeerCast(int origin, std::uint64_t seq) {
    return WireCast{.originHostID = "peer-" + std::to_string(origin),
                    .channel = catchUpChannel,
                    .castSeq = seq,
                    .mode = CastMode::stream(),
                    .key = std::nullopt,
                    .typeID = "morvane.feed.event.v1",
                    .payload = std::vector<std::uint8_t>(180, static_cast<std::uint8_t>(seq)),
                    .deleted = false,
                    .sentAt = Date::fromUnixSeconds(1700000000.0 + static_cast<double>(seq))};
}

// The file every run starts from, written once.
struct CatchUpSeed {
    // Has to stay above the next member, whose initializer uses the folder's path; members are
    // initialized in the order of their declaration.
    BenchFolder folder{"morvane-bench-catch-up"};
    fs::path file = folder.dir / "seed.sqlite";
    // The store is local to the constructor, so it is let go before copy() can be called on the
    // finished seed.
    CatchUpSeed() {
        auto store = SQLiteMetadataStore::open(file);
        for (int origin = 0; origin < catchUpOrigins; ++origin) {
            std::vector<WireCast> casts;
            for (std::uint64_t seq = 1; seq <= catchUpPerOrigin; ++seq)
                casts.push_back(catchUpPeerCast(origin, seq));
            store->ingestCasts(casts);
        }
    }
    // Hands out a fresh copy under the given name. The -wal and -shm files of an earlier run go
    // too, because SQLite finds them by name and could apply an old log to the new copy. The
    // connection that used that name must be closed by then; the benchmark's lambdas see to it by
    // ending first.
    fs::path copy(const std::string& name) const {
        const fs::path out = folder.dir / name;
        fs::remove(out);
        fs::remove(out.string() + "-wal");
        fs::remove(out.string() + "-shm");
        fs::copy_file(file, out);
        return out;
    }
};

const CatchUpSeed& catchUpSeed() {
    // Built on the first call and kept until the program exits, when its folder member is
    // destroyed with it.
    static const CatchUpSeed s;
    return s;
}

// What the host sends of one batch, as bytes.
std::size_t catchUpCoded(CastCatchUp batch) {
    // Takes the batch by value and moves it into the message, so callers that move theirs in pay
    // for no copy of the casts. Only the size is kept.
    return CBOREncoder().encode(HostMsg::castCatchUp(std::move(batch))).size();
}

// Filled the same way by both sides, so that the benchmark can tell whether they did equal work
// before it compares their times.
struct CatchUpAnswer {
    std::size_t casts = 0;
    std::size_t batches = 0;
    std::size_t bytes = 0;
};

// ---------------------------------------------------------------------------------------------
// The store, as the sync host asks it.

asio::awaitable<CatchUpAnswer> catchUpThroughTheStore(std::shared_ptr<AppStore> store) {
    CatchUpAnswer answer;
    const std::vector<CastTip> tips = co_await store->peerCasts().castTips();
    for (const CastTip& tip : tips) {
        // Numbers start at 1, so asking for what follows 0 asks for everything, as a peer without
        // any casts would.
        auto read = store->peerCasts().castCatchUp(tip.originHostID, tip.channel, 0);
        std::vector<CastCatchUp> batches = co_await std::move(read);
        for (CastCatchUp& batch : batches) {
            // Counted before the batch is moved into the coder below; afterwards its casts could
            // no longer be relied on.
            answer.casts += batch.casts.size();
            ++answer.batches;
            answer.bytes += catchUpCoded(std::move(batch));
        }
    }
    co_return answer;
}

// ---------------------------------------------------------------------------------------------
// The same rows on a bare connection.

struct RawCatchUpReader {
    sqlite3* db = nullptr;
    sqlite3_stmt* tips = nullptr;
    sqlite3_stmt* after = nullptr;

    explicit RawCatchUpReader(const fs::path& file) {
        // Opened without the create flag, so a missing copy is not replaced by an empty database.
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        // One row for each pair of origin and channel, with its highest number. The order is left
        // open, which does not matter as only totals are compared.
        sqlite3_prepare_v3(db,
                           "SELECT origin_host_id, channel, MAX(cast_seq) FROM cast_event\n"
                           "GROUP BY origin_host_id, channel",
                           -1, SQLITE_PREPARE_PERSISTENT, &tips, nullptr);
        // The comparison is strict, so a cast the peer already holds is not sent again. The
        // ascending order is what lets the rows be cut into consecutive batches as they come.
        sqlite3_prepare_v3(db,
                           "SELECT origin_host_id, channel, cast_seq, mode, key, type_id, payload, deleted,\n"
                           "       sent_at\n"
                           "FROM cast_event WHERE origin_host_id = ? AND channel = ? AND cast_seq > ?\n"
                           "ORDER BY cast_seq ASC",
                           -1, SQLITE_PREPARE_PERSISTENT, &after, nullptr);
    }
    // Statements first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    ~RawCatchUpReader() {
        sqlite3_finalize(tips);
        sqlite3_finalize(after);
        sqlite3_close(db);
    }
    // The reader owns raw handles, and a copy would finalize and close them a second time.
    RawCatchUpReader(const RawCatchUpReader&) = delete;
    RawCatchUpReader& operator=(const RawCatchUpReader&) = delete;

    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. NULL becomes an empty string, so a column where the two differ needs its own
    // type check, as the key gets in catchUp().
    static std::string text(sqlite3_stmt* st, int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
        if (!bytes) return {};
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
    }

    // Reads all the tips, then for each pair loads its rows, cuts them into batches and codes each
    // one. A pair's rows are all in memory before the first batch is cut, which is how the last
    // batch can be recognized.
    CatchUpAnswer catchUp() {
        struct Pair {
            std::string origin, channel;
            std::uint64_t tip;
        };
        std::vector<Pair> pairs;
        while (sqlite3_step(tips) == SQLITE_ROW)
            pairs.push_back(
                {text(tips, 0), text(tips, 1), static_cast<std::uint64_t>(sqlite3_column_int64(tips, 2))});
        sqlite3_reset(tips);

        CatchUpAnswer answer;
        for (const Pair& pair : pairs) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of a copy. That holds because
            // the list of pairs is not changed while the statement reads from it.
            sqlite3_bind_text(after, 1, pair.origin.data(), static_cast<int>(pair.origin.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(after, 2, pair.channel.data(), static_cast<int>(pair.channel.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(after, 3, 0);
            std::vector<WireCast> casts;
            while (sqlite3_step(after) == SQLITE_ROW) {
                WireCast cast;
                cast.originHostID = text(after, 0);
                cast.channel = text(after, 1);
                cast.castSeq = static_cast<std::uint64_t>(sqlite3_column_int64(after, 2));
                cast.mode = CastMode(text(after, 3));
                // A NULL key leaves the optional empty, which is not the same as a key that is an
                // empty string.
                if (sqlite3_column_type(after, 4) != SQLITE_NULL) cast.key = text(after, 4);
                cast.typeID = text(after, 5);
                // The pointer is valid only until the next step of the statement, so the bytes are
                // copied into the cast right away.
                const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(after, 6));
                cast.payload.assign(blob, blob + sqlite3_column_bytes(after, 6));
                cast.deleted = sqlite3_column_int(after, 7) != 0;
                // The time is stored as text; one that does not parse becomes the default date
                // instead of ending the read.
                cast.sentAt = Date::parseSQLiteText(text(after, 8)).value_or(Date());
                casts.push_back(std::move(cast));
            }
            // Needed before the next pair: SQLite rejects new bindings on a statement that has
            // been stepped and not reset.
            sqlite3_reset(after);
            const auto size = static_cast<std::size_t>(CastCatchUp::maxCastsPerBatch);
            // With a batch size of 200, for example, 500 casts would give the ranges 0 to 200, 200
            // to 400 and 400 to 500, numbered 0, 1 and 2, and only the third would be marked as
            // the last. No rows give no batch.
            for (std::size_t start = 0; start < casts.size(); start += size) {
                const std::size_t end = std::min(casts.size(), start + size);
                CastCatchUp batch{pair.origin,
                                  pair.channel,
                                  CastMode::stream(),
                                  static_cast<std::int64_t>(start / size),
                                  {},
                                  end == casts.size(),
                                  pair.tip,
                                  false};
                // Moves the casts out of the list, so that cutting does not copy their payloads.
                // The ranges do not overlap, so each cast is moved once.
                batch.casts.assign(
                    std::make_move_iterator(casts.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(casts.begin() + static_cast<std::ptrdiff_t>(end)));
                answer.casts += batch.casts.size();
                ++answer.batches;
                answer.bytes += catchUpCoded(std::move(batch));
            }
        }
        return answer;
    }
};

double catchUpElapsedSince(std::chrono::steady_clock::time_point start) {
    return secondsOf(std::chrono::steady_clock::now() - start);
}

// Runs both sides several times on fresh copies and keeps the fastest of each, which damps noise
// from the rest of the machine. The answers are those of the last run.
void BM_CastCatchUp100000(benchmark::State& state) {
    const CatchUpSeed& seed = catchUpSeed();
    constexpr int runs = 4;
    // Starts at the largest value, so the first run replaces it in any case.
    double store = std::numeric_limits<double>::max();
    double raw = std::numeric_limits<double>::max();
    CatchUpAnswer storeAnswer;
    CatchUpAnswer rawAnswer;
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            // Loop, settings and store are new each time, so nothing the store keeps in memory
            // carries over. Copying and opening lie before the clock starts.
            auto runStore = [&] {
                asio::io_context io;
                InMemorySettingsStore settings;
                AppStore::Arguments arguments;
                arguments.transcriptsDir = seed.folder.dir / "sessions";
                arguments.now = [] { return Date::fromUnixSeconds(1700000000); };
                arguments.database = SQLiteMetadataStore::open(seed.copy("store.sqlite"));
                auto app = AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments));
                const auto start = std::chrono::steady_clock::now();
                storeAnswer = runOnLoop(io, catchUpThroughTheStore(app));
                store = std::min(store, catchUpElapsedSince(start));
            };
            auto runRaw = [&] {
                // Opening and preparing the two statements happen before the clock starts, as
                // opening does for the store.
                RawCatchUpReader reader(seed.copy("raw.sqlite"));
                const auto start = std::chrono::steady_clock::now();
                rawAnswer = reader.catchUp();
                raw = std::min(raw, catchUpElapsedSince(start));
            };
            // Each goes first on every other run, so neither always finds the other's caches.
            if (r % 2 == 0) {
                runStore();
                runRaw();
            } else {
                runRaw();
                runStore();
            }
        }
    }
    if (storeAnswer.casts != catchUpTotal || rawAnswer.casts != catchUpTotal)
        state.SkipWithError("a catch-up did not carry every cast");
    // Equal counts and equal coded sizes show that both sides cut and coded the same amount,
    // without which the ratio would mean little.
    if (storeAnswer.batches != rawAnswer.batches || storeAnswer.bytes != rawAnswer.bytes)
        state.SkipWithError("the store and the raw reads sent different batches");
    state.counters["store_ms"] = store * 1000;
    state.counters["raw_ms"] = raw * 1000;
    // A ratio of the two best times, which need not come from the same run.
    state.counters["store_over_raw"] = store / raw;
}
BENCHMARK(BM_CastCatchUp100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
