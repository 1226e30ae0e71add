// Loops one content-store operation until it is killed, so that the crash-loop tests can kill it
// at any moment of a snapshot, a shard write, a head persist or a garbage collection and then
// look at what it left behind.
//
// daveva_crash_child <mode> <store root> <keys root> <project UUID> <seed> [<repository>]
//
// Modes: "snapshot" (edits a file of the repository, snapshots its worktree, again and again),
// "shards" (files random shards), "heads" (files a manifest over a small payload and makes it
// its stream's head, round robin over a few streams), "gc" (files garbage and a new worktree
// head, then collects). After each completed operation one line goes to standard output, in a
// single write so that a kill never leaves half of it:
//
//   verified shard <id>
//   verified head <session> <sequence> <manifest ID> <shard ID>...
//   verified snapshot <manifest ID> <shard ID>...
//   collected <manifests removed> <shards removed>
//
// Every ID listed has been read back through the store and matched its name. A failure is one
// line "failed: <what>" on standard error and exit status 2.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Git/GitRunner.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using Bytes = std::vector<std::uint8_t>;

// The streams of "heads" mode and the session of "snapshot" and "gc"; the tests read them back.
constexpr int crashChildHeadStreams = 12;
constexpr const char* crashChildSnapshotSession = "crash-snapshot";
constexpr const char* crashChildGCSession = "crash-gc";

template <class T> T crashChildRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

void crashChildSay(const std::string& line) {
    const std::string whole = line + "\n";
    // A pipe or file write this short is one piece: the reader sees the line whole or not at all.
    if (::write(STDOUT_FILENO, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size()))
        std::exit(3);
}

std::uint64_t crashChildNowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

struct CrashChild {
    std::string mode;
    fs::path storeRoot;
    std::string project;
    std::mt19937_64 random;
    std::optional<fs::path> repo;
    DavevaCrypto::ProjectKey key;
    asio::thread_pool pool{2};
    std::shared_ptr<DavevaShardStore> store;

    CrashChild(std::string mode, fs::path storeRoot, std::string project, std::uint64_t seed,
               std::optional<fs::path> repo, DavevaCrypto::ProjectKey key)
        : mode(std::move(mode)), storeRoot(std::move(storeRoot)), project(std::move(project)), random(seed),
          repo(std::move(repo)), key(std::move(key)) {
        const DavevaCrypto::ProjectKey known = this->key;
        const std::string uuid = this->project;
        store = std::make_shared<DavevaShardStore>(
            pool.get_executor(), this->storeRoot,
            [known, uuid](const std::string& asked) -> std::optional<DavevaCrypto::ProjectKey> {
                if (asked != uuid) return std::nullopt;
                return known;
            });
    }

    Bytes randomBytes(std::size_t size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            for (std::size_t j = 0; j < 8 && i + j < size; ++j)
                bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
        return bytes;
    }
    std::size_t randomSize(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    }

    // Reads the blob back and fails unless it is there and matches its name.
    void expectVerified(DavevaShardStore::BlobKind kind, const std::string& id) {
        if (!crashChildRun(store->verifiedBlob(kind, project, id)))
            throw std::runtime_error("blob " + id + " does not read back");
    }

    std::optional<DavevaHead> headOf(DavevaStreamKind stream, const std::string& session) {
        const DavevaShardStore::HeadsTable heads = crashChildRun(store->heads(project));
        const auto found = heads.find(DavevaStreamKey{project, stream, session});
        if (found == heads.end()) return std::nullopt;
        return found->second;
    }

    // The manifest filed the way the snapshotter files one: shards, then the manifest, then the
    // head. The shards' IDs after the manifest's, for the line.
    std::string fileManifest(DavevaManifest manifest, const Bytes& payload) {
        const DavevaCrypto crypto(key);
        manifest.shards = crashChildRun(DavevaPayload::shard(payload, project, crypto, *store));
        const DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
        crashChildRun(store->putManifest(project, sealed.ciphertext, sealed.id));
        crashChildRun(store->advanceHead(manifest.head(sealed.id)));
        expectVerified(DavevaShardStore::BlobKind::manifest, sealed.id);
        std::string ids = sealed.id;
        for (const DavevaShardRef& shard : manifest.shards) {
            expectVerified(DavevaShardStore::BlobKind::shard, shard.id);
            ids += " " + shard.id;
        }
        return ids;
    }

    DavevaManifest manifestOf(DavevaStreamKind stream, const std::string& session,
                              const std::optional<DavevaHead>& previous, bool chained) const {
        DavevaManifest manifest;
        manifest.project = DavevaManifest::ProjectRef{.uuid = project, .localOnly = true};
        manifest.stream = stream;
        manifest.sessionID = session;
        manifest.ownerDeviceID = "device-crash";
        manifest.ownerGeneration = 1;
        manifest.snapshotSeq = previous ? previous->snapshotSeq + 1 : 1;
        if (chained && previous) manifest.parentManifest = previous->manifestID;
        manifest.payloadKind = DavevaPayloadKind::jsonlSegment;
        manifest.createdAtMs = crashChildNowMs();
        return manifest;
    }

    // Large enough that a kill often lands inside the write.
    void shardsRound() {
        const Bytes blob = randomBytes(randomSize(1, 768 * 1024));
        const std::string id = DavevaShardStore::blobID(blob);
        crashChildRun(store->putShard(project, blob, id));
        expectVerified(DavevaShardStore::BlobKind::shard, id);
        crashChildSay("verified shard " + id);
    }

    // heads.json holds every stream's head, so each persist rewrites a file of some size.
    void headsRound(std::uint64_t round) {
        const std::string session = "crash-head-" + std::to_string(round % crashChildHeadStreams);
        const std::optional<DavevaHead> previous = headOf(DavevaStreamKind::history, session);
        DavevaManifest manifest = manifestOf(DavevaStreamKind::history, session, previous, true);
        const std::string ids = fileManifest(std::move(manifest), randomBytes(randomSize(1, 16 * 1024)));
        crashChildSay("verified head " + session + " " +
                      std::to_string(previous ? previous->snapshotSeq + 1 : 1) + " " + ids);
    }

    // Unchained worktree manifests, so that all but the newest two are garbage, and unreferenced
    // shards; the sweep takes every old enough file, so it runs on fresh ones.
    void gcRound() {
        for (std::size_t garbage = randomSize(1, 4); garbage > 0; --garbage) {
            const Bytes blob = randomBytes(randomSize(1, 64 * 1024));
            crashChildRun(store->putShard(project, blob, DavevaShardStore::blobID(blob)));
        }
        const std::optional<DavevaHead> previous =
            headOf(DavevaStreamKind::worktreeSnapshot, crashChildGCSession);
        DavevaManifest manifest =
            manifestOf(DavevaStreamKind::worktreeSnapshot, crashChildGCSession, previous, false);
        const std::uint64_t sequence = manifest.snapshotSeq;
        const std::string ids =
            fileManifest(std::move(manifest), randomBytes(randomSize(1, DavevaPayload::shardSize + 4096)));
        crashChildSay("verified head " + std::string(crashChildGCSession) + " " + std::to_string(sequence) +
                      " " + ids);
        const DavevaGCReport report =
            crashChildRun(store->collectGarbage(project, DavevaRetention(2, {}, false, 0)));
        crashChildSay("collected " + std::to_string(report.manifestsRemoved) + " " +
                      std::to_string(report.shardsRemoved));
    }

    void snapshotRounds() {
        if (!repo) throw std::runtime_error("snapshot mode needs a repository");
        const auto provider = [known = key, uuid = project](const std::string& asked) {
            return asked == uuid ? std::optional<DavevaCrypto::ProjectKey>(known) : std::nullopt;
        };
        DavevaSnapshotter snapshotter(pool.get_executor(), GitRunner(), store, provider);
        DavevaSnapshotter::SessionContext context{
            crashChildSnapshotSession,
            repo->string(),
            "main",
            std::nullopt,
            DavevaManifest::ProjectRef{.uuid = project, .localOnly = true},
            "device-crash",
            1};
        for (std::uint64_t round = 0;; ++round) {
            // A tracked file changed and, now and then, an untracked one added.
            std::ofstream(*repo / "work.txt", std::ios::trunc)
                << "edit " << round << " by " << ::getpid() << " " << random() << "\n";
            if (round % 3 == 0)
                std::ofstream(*repo / ("new-" + std::to_string(random() % 4) + ".txt"), std::ios::trunc)
                    << random() << "\n";
            const DavevaSnapshotter::Outcome outcome = crashChildRun(snapshotter.snapshotWorktree(context));
            const std::string* manifestID = outcome.manifestID();
            if (!manifestID)
                throw std::runtime_error(std::string("snapshot made nothing: ") + outcome.name());
            std::optional<DavevaManifest> manifest = crashChildRun(store->manifest(project, *manifestID));
            if (!manifest) throw std::runtime_error("manifest " + *manifestID + " does not read back");
            std::string ids = *manifestID;
            for (const DavevaShardRef& shard : manifest->shards) {
                expectVerified(DavevaShardStore::BlobKind::shard, shard.id);
                ids += " " + shard.id;
            }
            crashChildSay("verified snapshot " + ids);
        }
    }

    void loop() {
        if (mode == "snapshot") return snapshotRounds();
        for (std::uint64_t round = 0;; ++round) {
            if (mode == "shards")
                shardsRound();
            else if (mode == "heads")
                headsRound(round);
            else if (mode == "gc")
                gcRound();
            else
                throw std::runtime_error("unknown mode " + mode);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <mode> <store root> <keys root> <project UUID> <seed> [<repository>]\n",
                     argv[0]);
        return 64;
    }
    try {
        DavevaKeyCustody custody{fs::path(argv[3])};
        std::optional<DavevaCrypto::ProjectKey> key = custody.key(argv[4]);
        if (!key) throw std::runtime_error("no key for the project");
        std::optional<fs::path> repo;
        if (argc > 6) repo = fs::path(argv[6]);
        CrashChild child(argv[1], argv[2], argv[4], std::strtoull(argv[5], nullptr, 10), std::move(repo),
                         std::move(*key));
        child.loop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 2;
    }
    return 0;
}
