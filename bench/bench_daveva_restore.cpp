// Restoring a chat's worktree from a Daveva snapshot of about 200 MB of incompressible
// uncommitted files, against git checking the same tree out into a fresh worktree. The restore
// is `materializeWorktree` into another clone of the repository, from its start to its return:
// the shards read and opened, the pack written and indexed, the branch found, the worktree
// added and moved to the snapshot's tree and index. The checkout is `git worktree add` of the
// snapshot's worktree commit in the same clone once it holds the objects, so both write the
// same files from the same pack. Goal: the restore at most 1.5x the checkout. One run: making
// the files and the snapshot stay out of the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "EnvironmentBenchSupport.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "Support/TempDir.h"

namespace {

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using DavevaRestoreBenchClock = std::chrono::steady_clock;

constexpr std::size_t davevaRestoreBenchFiles = 100;
constexpr std::size_t davevaRestoreBenchFileBytes = 2u << 20; // 100 files of 2 MiB: 200 MiB
constexpr const char* davevaRestoreBenchProject = "0B7E3A52-91C4-4D6F-8E2A-5F1C9D3B7A64";
constexpr const char* davevaRestoreBenchSession = "bench-session";

template <class T> T davevaRestoreBenchRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

std::string davevaRestoreBenchGit(const std::vector<std::string>& arguments, const fs::path& folder) {
    const GitRunner::Environment env{{"GIT_AUTHOR_NAME", "Bench"},
                                     {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                                     {"GIT_COMMITTER_NAME", "Bench"},
                                     {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
                                     {"GIT_CONFIG_NOSYSTEM", "1"}};
    return GitRunner("git").checked(arguments, folder.string(), env, {0}, 600);
}

class DavevaRestoreBenchRig {
public:
    DavevaRestoreBenchRig() {
        // git of this run alone: no configuration of the machine's or the user's. The folder goes
        // with the rig, so the variables that name it are put back with it.
        environment.set("TMPDIR", folder.path.string());
        std::ofstream(folder.path / "gitconfig").flush();
        environment.set("GIT_CONFIG_GLOBAL", (folder.path / "gitconfig").string());
        environment.set("GIT_CONFIG_NOSYSTEM", "1");
        const fs::path producer = folder.path / "producer";
        fs::create_directories(producer);
        davevaRestoreBenchGit({"init", "-q", "-b", "main"}, producer);
        { std::ofstream(producer / "README", std::ios::binary) << "bench\n"; }
        davevaRestoreBenchGit({"add", "README"}, producer);
        davevaRestoreBenchGit({"commit", "-q", "-m", "first"}, producer);
        davevaRestoreBenchGit({"clone", "-q", producer.string(), consumer.string()}, folder.path);
        const fs::path chat = folder.path / "chat";
        davevaRestoreBenchGit({"worktree", "add", "-q", "-b", "heavy", chat.string(), "main"}, producer);

        std::mt19937_64 random(20261221);
        std::vector<std::uint64_t> words(davevaRestoreBenchFileBytes / 8);
        fs::create_directories(chat / "assets");
        for (std::size_t n = 0; n < davevaRestoreBenchFiles; ++n) {
            for (std::uint64_t& word : words)
                word = random();
            std::ofstream out(chat / "assets" / ("blob-" + std::to_string(n) + ".bin"),
                              std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(words.data()),
                      static_cast<std::streamsize>(davevaRestoreBenchFileBytes));
        }

        DavevaSnapshotter snapshotter(blocking.get_executor(), GitRunner("git"), store, keys);
        const DavevaSnapshotter::Outcome outcome =
            davevaRestoreBenchRun(snapshotter.snapshotWorktree(DavevaSnapshotter::SessionContext{
                .sessionID = davevaRestoreBenchSession,
                .worktreePath = chat.string(),
                .branch = "heavy",
                .baseSHA = std::nullopt,
                .project = DavevaManifest::ProjectRef{.uuid = davevaRestoreBenchProject},
                .ownerDeviceID = "bench",
                .ownerGeneration = 1,
            }));
        if (const std::string* id = outcome.manifestID()) {
            const std::optional<DavevaManifest> manifest =
                davevaRestoreBenchRun(store->manifest(davevaRestoreBenchProject, *id));
            if (manifest && manifest->wtCommitSHA) snapshotCommit = *manifest->wtCommitSHA;
            for (const DavevaManifest::ShardRef& shard :
                 manifest ? manifest->shards : std::vector<DavevaShardRef>{})
                snapshotBytes += shard.byteCount;
        }
    }

    bool ready() const { return !snapshotCommit.empty(); }
    double snapshotMB() const { return static_cast<double>(snapshotBytes) / double(1 << 20); }

    // Seconds of the restore, or a negative number with the failure's text.
    double restore(std::string& failure) {
        const DavevaRestore restoring(blocking.get_executor(), GitRunner("git"), store, keys);
        const auto started = DavevaRestoreBenchClock::now();
        try {
            davevaRestoreBenchRun(restoring.materializeWorktree(consumer.string(), davevaRestoreBenchProject,
                                                                davevaRestoreBenchSession,
                                                                (folder.path / "restored").string()));
        } catch (const std::exception& error) {
            failure = error.what();
            return -1;
        }
        return std::chrono::duration<double>(DavevaRestoreBenchClock::now() - started).count();
    }

    // Seconds of git checking the snapshot's tree out into a fresh worktree of the same clone.
    double checkout(std::string& failure) {
        const auto started = DavevaRestoreBenchClock::now();
        try {
            davevaRestoreBenchGit(
                {"worktree", "add", "-q", "--detach", (folder.path / "checked-out").string(), snapshotCommit},
                consumer);
        } catch (const std::exception& error) {
            failure = error.what();
            return -1;
        }
        return std::chrono::duration<double>(DavevaRestoreBenchClock::now() - started).count();
    }

private:
    morvane::testing::TempDir folder{"morvane-bench-daveva-restore"};
    morvane::bench::ScopedEnvironment environment;
    asio::thread_pool blocking{2};
    fs::path consumer = folder.path / "consumer";
    DavevaCrypto::ProjectKey key = DavevaCrypto::ProjectKey::random();
    DavevaKeyProvider keys = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (uuid != davevaRestoreBenchProject) return std::nullopt;
        return key;
    };
    std::shared_ptr<DavevaShardStore> store =
        std::make_shared<DavevaShardStore>(blocking.get_executor(), folder.path / "daveva", keys);
    std::string snapshotCommit;
    std::uint64_t snapshotBytes = 0;
};

void BM_DavevaRestore(benchmark::State& state) {
    DavevaRestoreBenchRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the snapshot was not stored");
        return;
    }
    std::string failure;
    double restoreSeconds = 0;
    double checkoutSeconds = 0;
    for (auto _ : state) {
        restoreSeconds = rig.restore(failure);
        if (restoreSeconds > 0) checkoutSeconds = rig.checkout(failure);
        state.SetIterationTime(std::max(restoreSeconds, 0.0));
    }
    if (restoreSeconds <= 0 || checkoutSeconds <= 0) {
        state.SkipWithError(("the run failed: " + failure).c_str());
        return;
    }
    state.counters["restore_ms"] = restoreSeconds * 1e3;
    state.counters["checkout_ms"] = checkoutSeconds * 1e3;
    state.counters["restore_to_checkout_ratio"] = restoreSeconds / checkoutSeconds;
    state.counters["snapshot_MB"] = rig.snapshotMB();
}

} // namespace

BENCHMARK(BM_DavevaRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
