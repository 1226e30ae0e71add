// One worktree snapshot of a 10,000-file worktree with one file changed, against the least git
// work that finds its tree: `git add -A` and `git write-tree` into a scratch index
// (GIT_INDEX_FILE) that holds the same tree beforehand. Goal: the snapshot at most 2x that.
// Each iteration changes the file again, so that every snapshot stores a new one; both figures
// come from one run, interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "CodingBenchSupport.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "Support/TempDir.h"

using namespace morvane;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* snapshotBenchProject = "5D4C3B2A-1F0E-4D9C-8B7A-695847362514";
// Files run from dir0/file0.txt to dir99/file99.txt. The loop rewrites dir42/file7.txt, so keep at
// least 43 folders and 8 files in each, or that write no longer changes a committed file.
constexpr int snapshotBenchFolders = 100;
constexpr int snapshotBenchFilesPerFolder = 100;

// The calling thread drives the coroutine: `run` returns once it has finished, so `get` does not
// wait, and it rethrows whatever the coroutine threw.
template <class T> T snapshotBenchRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// The temporary stream closes at the end of the statement, so the text has left its buffer before
// git reads the file.
void snapshotBenchWrite(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void BM_DavevaSnapshotWorktree(benchmark::State& state) {
    const testing::TempDir tmp("daveva-snapshot-bench");
    const fs::path repo = tmp.path / "repo";
    const GitRunner git("git");
    git.checked({"init", "-q", "-b", "main", repo.string()}, tmp.path.string());
    // Each setting is split at its first '=': "user.name=Bench" has it at 9, giving "user.name"
    // and "Bench". The commit below needs the identity, and must not depend on the machine's
    // signing setup.
    for (const char* setting :
         {"user.name=Bench", "user.email=bench@example.invalid", "commit.gpgsign=false"}) {
        const std::string text = setting;
        const std::size_t equals = text.find('=');
        git.checked({"config", text.substr(0, equals), text.substr(equals + 1)}, repo.string());
    }
    for (int folder = 0; folder < snapshotBenchFolders; ++folder) {
        const fs::path dir = repo / ("dir" + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < snapshotBenchFilesPerFolder; ++file)
            snapshotBenchWrite(dir / ("file" + std::to_string(file) + ".txt"),
                               "line of folder " + std::to_string(folder) + " file " + std::to_string(file) +
                                   "\n");
    }
    git.checked({"add", "-A"}, repo.string());
    git.checked({"commit", "-q", "-m", "ten thousand files"}, repo.string());

    const DavevaCrypto::ProjectKey key(std::vector<std::uint8_t>(32, 0x33));
    const DavevaKeyProvider provider = [key](const std::string&) { return std::optional(key); };
    // Declared before the store and the snapshotter that use its executor, so it is destroyed
    // after both.
    asio::thread_pool pool(2);
    auto store = std::make_shared<DavevaShardStore>(pool.get_executor(), tmp.path / "daveva", provider);
    DavevaSnapshotter snapshotter(pool.get_executor(), git, store, provider);
    DavevaManifest::ProjectRef project;
    project.uuid = snapshotBenchProject;
    // Filled by position, so the values must keep the order of the struct's fields. The
    // snapshotted worktree is the repository's own checkout on main.
    const DavevaSnapshotter::SessionContext context{"bench-session", repo.string(), "main", std::nullopt,
                                                    project,         "bench",       1};
    const fs::path changed = repo / "dir42" / "file7.txt";
    const std::string scratchIndex = (tmp.path / "scratch-index").string();

    double snapshot = 0, baseline = 0;
    std::int64_t n = 0, stored = 0;
    for (auto _ : state) {
        snapshotBenchWrite(changed, "changed " + std::to_string(n) + "\n");

        // Outside the clock, the scratch index goes back to HEAD, where the changed file still has
        // its committed text. The first round has nothing to remove, which is no error.
        fs::remove(scratchIndex);
        git.checked({"read-tree", "HEAD"}, repo.string(), {{"GIT_INDEX_FILE", scratchIndex}});
        // `add` writes the changed file's blob into the repository's object store, and
        // `write-tree` the trees, so these objects exist before the snapshot starts. Swapping the
        // two halves would alter what each has to write.
        const auto baselineStart = std::chrono::steady_clock::now();
        git.checked({"add", "-A"}, repo.string(), {{"GIT_INDEX_FILE", scratchIndex}});
        benchmark::DoNotOptimize(
            git.checked({"write-tree"}, repo.string(), {{"GIT_INDEX_FILE", scratchIndex}}));
        baseline += bench::secondsSince(baselineStart);

        const auto snapshotStart = std::chrono::steady_clock::now();
        const DavevaSnapshotter::Outcome outcome = snapshotBenchRun(snapshotter.snapshotWorktree(context));
        snapshot += bench::secondsSince(snapshotStart);
        // Adds 1 only when the outcome has a manifest. Below 10 at the end, the average includes
        // rounds that gave none.
        stored += outcome.manifestID() != nullptr;
        ++n;
    }
    state.counters["snapshot_ms"] = snapshot / static_cast<double>(n) * 1e3;
    state.counters["add_write_tree_ms"] = baseline / static_cast<double>(n) * 1e3;
    state.counters["snapshot_over_git"] = snapshot / baseline;
    state.counters["snapshots_stored"] = static_cast<double>(stored);
}
// The library's own time also covers the file write, `read-tree` and the baseline, so compare the
// counters instead. The fixed count keeps `n` above zero for the divisions.
BENCHMARK(BM_DavevaSnapshotWorktree)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
