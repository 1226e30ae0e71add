// loadAllSessions of 10,000 stored sessions, beside a raw sqlite3 SELECT of the same rows that
// reads every column once: the store's row mapping and conversions should cost at most as much
// again as the database work itself.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "MorvaneCore/Store/SQLiteMetadataStore.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

struct StoredSessions {
    fs::path dir;
    fs::path file;
    std::shared_ptr<SQLiteMetadataStore> store;

    StoredSessions() {
        // mkdtemp writes the name it chose over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/morvane-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        file = dir / "morvane.sqlite";
        store = SQLiteMetadataStore::open(file);
        for (int i = 0; i < 10000; ++i) {
            Session s;
            s.id = SessionID::generate();
            s.projectID = ProjectID(i % 2 ? "project-a" : "project-b");
            s.title = "Refactor the parser, part " + std::to_string(i);
            s.status = SessionStatus::awaitingInput;
            s.worktreePath = "/home/user/.morvane/worktrees/" + s.id.rawValue();
            s.branch = "morvane/" + s.id.shortForm();
            s.baseSHA = "9f1c2a3b4d5e6f708192a3b4c5d6e7f801234567";
            s.model = "claude-opus-4";
            s.effort = "high";
            s.lastSeq = 1000 + i;
            s.transcriptPath = "/home/user/.local/share/Morvane/sessions/" + s.id.rawValue() + ".jsonl";
            s.diffStat = DiffStat{3, 120, 40};
            s.summary = "Moved the tokenizer into its own file and added tests.";
            s.lastTurnDisposition = TurnDisposition::completed;
            s.createdAt = Date::fromUnixSeconds(1700000000 + i);
            // Steps of two seconds leave no ties, so newest first is exactly the reverse of
            // insertion: row 9999 gets 1700019998 and leads.
            s.updatedAt = Date::fromUnixSeconds(1700000000 + 2 * i);
            s.lastUserMessageAt = s.updatedAt;
            store->saveSession(s);
        }
    }
    ~StoredSessions() { fs::remove_all(dir); }
};

// The rows are written on the first call and shared by both benchmarks, so each calls this before
// its timed loop to keep the 10,000 saves out of the figures.
StoredSessions& storedSessions() {
    static StoredSessions f;
    return f;
}

void BM_LoadAllSessions(benchmark::State& state) {
    auto& f = storedSessions();
    for (auto _ : state) {
        auto sessions = f.store->loadAllSessions();
        benchmark::DoNotOptimize(sessions.data());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LoadAllSessions)->Unit(benchmark::kMillisecond);

void BM_RawSelectSessions(benchmark::State& state) {
    auto& f = storedSessions();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // Prepared once outside the loop, so the timing covers stepping and reading columns but not
    // SQL parsing.
    sqlite3_prepare_v2(db, "SELECT * FROM session ORDER BY updated_at DESC", -1, &st, nullptr);
    for (auto _ : state) {
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                // Integers add their value and the rest their length, so the sum is no size, just
                // a use of each column. A NULL takes the else branch, where it yields a null text
                // and 0 bytes.
                if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
                    bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c));
                } else {
                    // The text is fetched before its length because column_text may convert the
                    // value, and column_bytes then reports the converted form.
                    benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
                }
            }
        }
        // Rewinds the statement so that the next iteration starts again at the first row.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(bytes);
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalized, so the statement
    // has to go first.
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RawSelectSessions)->Unit(benchmark::kMillisecond);

} // namespace
