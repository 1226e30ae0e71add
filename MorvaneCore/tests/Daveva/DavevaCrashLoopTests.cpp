// Kills a program that loops one content-store operation (a worktree snapshot, a shard write, a
// head persist, a garbage collection) with SIGKILL at seeded random moments, and after every kill
// opens a fresh store on what it left: every blob it reported verified still reads back, every
// head names a stored manifest whose shards are all there, every file under a blob's name holds
// exactly that blob, the repository is whole, and the store goes on working. Temporary files a
// kill leaves are allowed, as long as nothing reads them as blobs.
//
// Each loop keeps one store (and one tiny repository) across its rounds, so damage that only
// shows after many kills adds up where the next round sees it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../Git/GitKillSupport.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRetention.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using BlobKind = DavevaShardStore::BlobKind;

constexpr const char* davevaCrashProject = "5D2E3F40-5162-4A73-8B84-95A6B7C8D9EA";
constexpr int davevaCrashRounds = 200;

template <class T> T davevaCrashRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// One line the child printed: its kind and the IDs (and for heads, session and sequence).
struct DavevaCrashLine {
    std::string kind; // "shard", "head", "snapshot"
    std::string session;
    std::uint64_t sequence = 0;
    std::string manifestID;
    std::vector<std::string> shardIDs;
};

std::vector<std::string> davevaCrashWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class DavevaCrashLoopTest : public gittest::GitKillTest {
protected:
    void SetUp() override {
        GitKillTest::SetUp();
        scratch = tmp / "scratch";
        fs::create_directories(scratch);
        // The snapshotter's temporary files, the child's as well, land where they are cleaned up.
        env.set("TMPDIR", scratch.string());
        storeRoot = tmp / "daveva";
        keysRoot = tmp / "keys";
        DavevaKeyCustody(keysRoot).persist(key, davevaCrashProject);
    }

    std::shared_ptr<DavevaShardStore> freshStore() {
        return std::make_shared<DavevaShardStore>(pool.get_executor(), storeRoot, provider);
    }

    // One kill round: the child runs for `runFor`, is killed, its git runs are waited for; the
    // lines it completed are answered. A child that failed on its own fails the test.
    std::vector<DavevaCrashLine> runChild(const std::string& mode, std::chrono::microseconds runFor,
                                          std::uint64_t seed) {
        const fs::path output = tmp / "child.out";
        fs::remove(output);
        std::vector<std::string> arguments{MORVANE_DAVEVA_CRASH_CHILD_PATH,
                                           mode,
                                           storeRoot.string(),
                                           keysRoot.string(),
                                           davevaCrashProject,
                                           std::to_string(seed)};
        if (mode == "snapshot") arguments.push_back(repo.string());
        runUntil(arguments, output, gittest::Clock::now() + runFor);
        std::vector<DavevaCrashLine> lines;
        std::istringstream in(gittest::readFile(output));
        for (std::string line; std::getline(in, line);) {
            EXPECT_FALSE(line.starts_with("failed")) << line;
            const std::vector<std::string> words = davevaCrashWords(line);
            if (words.size() < 3 || words[0] != "verified") continue;
            DavevaCrashLine parsed;
            parsed.kind = words[1];
            std::size_t at = 2;
            if (parsed.kind == "shard") {
                parsed.shardIDs.push_back(words[2]);
            } else {
                if (parsed.kind == "head") {
                    parsed.session = words[at++];
                    parsed.sequence = std::stoull(words[at++]);
                }
                if (at < words.size()) parsed.manifestID = words[at++];
                parsed.shardIDs.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
            }
            lines.push_back(std::move(parsed));
        }
        return lines;
    }

    // Every file under a blob's name in its own two-character folder holds exactly that blob
    // (a half-written one would not), and nothing was ever quarantined. Other names (the
    // temporary files of killed writes) are only counted.
    void expectEveryNamedFileWhole() {
        for (const char* folder : {"objects", "manifests"}) {
            const fs::path base = storeRoot / davevaCrashProject / folder;
            if (!fs::exists(base)) continue;
            EXPECT_FALSE(fs::exists(base / "quarantine") && !fs::is_empty(base / "quarantine")) << base;
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base)) {
                if (!entry.is_regular_file()) continue;
                const std::string name = entry.path().filename().string();
                if (!DavevaShardStore::isBlobID(name)) {
                    temporaryLeftovers.insert(entry.path().string());
                    continue;
                }
                // A stored blob is never rewritten: each file is checked once.
                if (!checkedFiles.insert(entry.path().string()).second) continue;
                const std::string bytes = gittest::readFile(entry.path());
                EXPECT_EQ(DavevaShardStore::blobID(Bytes(bytes.begin(), bytes.end())), name) << entry.path();
                EXPECT_EQ(entry.path().parent_path().filename().string(), name.substr(0, 2)) << entry.path();
            }
        }
    }

    void expectReadsBack(DavevaShardStore& store, BlobKind kind, const std::string& id) {
        EXPECT_TRUE(davevaCrashRun(store.verifiedBlob(kind, davevaCrashProject, id)))
            << (kind == BlobKind::manifest ? "manifest " : "shard ") << id;
    }

    // Every head names a manifest that opens, of its own stream and position, with all its
    // shards whole. The heads' table.
    DavevaShardStore::HeadsTable expectHeadsResolve(DavevaShardStore& store) {
        const DavevaShardStore::HeadsTable heads = davevaCrashRun(store.heads(davevaCrashProject));
        // heads.json is only ever written whole: a file that is there names heads.
        if (fs::exists(storeRoot / davevaCrashProject / "heads.json")) {
            EXPECT_FALSE(heads.empty()) << gittest::readFile(storeRoot / davevaCrashProject / "heads.json");
        }
        for (const auto& [key, head] : heads) {
            std::optional<DavevaManifest> manifest;
            EXPECT_NO_THROW(manifest = davevaCrashRun(store.manifest(davevaCrashProject, head.manifestID)));
            if (!manifest) {
                ADD_FAILURE() << "the head of " << key.sessionID.value_or("") << " names a missing manifest "
                              << head.manifestID;
                continue;
            }
            EXPECT_EQ(manifest->head(head.manifestID).snapshotSeq, head.snapshotSeq);
            EXPECT_EQ(davevaCrashRun(store.missingShards(*manifest)), std::vector<std::string>{});
            for (const DavevaShardRef& shard : manifest->shards)
                expectReadsBack(store, BlobKind::shard, shard.id);
        }
        return heads;
    }

    std::optional<DavevaHead> headOf(const DavevaShardStore::HeadsTable& heads, DavevaStreamKind stream,
                                     const std::string& session) {
        const auto found = heads.find(DavevaStreamKey{davevaCrashProject, stream, session});
        if (found == heads.end()) return std::nullopt;
        return found->second;
    }

    // Files a manifest over `payload` as its stream's next head, chained to the one before,
    // through `store`.
    std::string fileNext(DavevaShardStore& store, DavevaStreamKind stream, const std::string& session,
                         const std::string& payload) {
        const std::optional<DavevaHead> previous =
            headOf(davevaCrashRun(store.heads(davevaCrashProject)), stream, session);
        DavevaManifest manifest;
        manifest.project = DavevaManifest::ProjectRef{.uuid = davevaCrashProject, .localOnly = true};
        manifest.stream = stream;
        manifest.sessionID = session;
        manifest.ownerDeviceID = "device-test";
        manifest.ownerGeneration = 1;
        manifest.snapshotSeq = previous ? previous->snapshotSeq + 1 : 1;
        if (previous) manifest.parentManifest = previous->manifestID;
        manifest.payloadKind = DavevaPayloadKind::jsonlSegment;
        manifest.createdAtMs = 1;
        const DavevaCrypto crypto(key);
        manifest.shards = davevaCrashRun(
            DavevaPayload::shard(Bytes(payload.begin(), payload.end()), davevaCrashProject, crypto, store));
        const DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
        davevaCrashRun(store.putManifest(davevaCrashProject, sealed.ciphertext, sealed.id));
        davevaCrashRun(store.advanceHead(manifest.head(sealed.id)));
        return sealed.id;
    }

    // `davevaCrashRounds` kills of the child in `mode`, each after a seeded time between 2 and
    // 50 ms, with `check` run on a fresh store after each; a first, longer run shows that the
    // child does its work at all.
    template <class Check> void crashLoop(const std::string& mode, std::uint64_t seed, Check check) {
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<long long> runFor(2000, 50000);
        long long calibration = 400000;
        std::size_t verified = 0;
        for (int round = 0; round <= davevaCrashRounds && !HasFatalFailure(); ++round) {
            SCOPED_TRACE("mode " + mode + ", seed " + std::to_string(seed) + ", round " +
                         std::to_string(round));
            const std::chrono::microseconds time(round == 0 ? calibration : runFor(random));
            std::vector<DavevaCrashLine> lines = runChild(mode, time, random());
            // A loaded machine may not finish one operation in the first run: it is given longer,
            // up to 12.8 s, before the child counts as doing nothing.
            while (round == 0 && lines.empty() && calibration < 12800000) {
                calibration *= 2;
                lines = runChild(mode, std::chrono::microseconds(calibration), random());
            }
            if (round == 0) {
                ASSERT_FALSE(lines.empty()) << gittest::readFile(tmp / "child.out");
                // Kills reach the end of an operation that takes longer than 50 ms as well.
                const long long perOperation = calibration / static_cast<long long>(lines.size());
                if (perOperation > 40000)
                    runFor = std::uniform_int_distribution<long long>(2000, perOperation * 3 / 2);
            }
            verified += lines.size();
            expectEveryNamedFileWhole();
            const std::shared_ptr<DavevaShardStore> store = freshStore();
            for (const DavevaCrashLine& line : lines) {
                if (!line.manifestID.empty() && mode != "gc")
                    expectReadsBack(*store, BlobKind::manifest, line.manifestID);
                if (mode != "gc")
                    for (const std::string& shard : line.shardIDs)
                        expectReadsBack(*store, BlobKind::shard, shard);
            }
            check(*store, lines, round);
            if (HasFailure()) {
                ADD_FAILURE() << "first failure in mode " << mode << ", seed " << seed << ", round " << round;
                return;
            }
        }
        std::printf("[ crash    ] %s: %d kills, %zu operations verified, %zu temporary files left\n",
                    mode.c_str(), davevaCrashRounds, verified, temporaryLeftovers.size());
    }

    fs::path scratch;
    fs::path storeRoot;
    fs::path keysRoot;
    fs::path repo;
    std::set<std::string> temporaryLeftovers;
    std::set<std::string> checkedFiles;
    asio::thread_pool pool{2};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x3c)};
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (uuid != davevaCrashProject) return std::nullopt;
        return key;
    };
};

TEST_F(DavevaCrashLoopTest, DavevaShardWritesKilledAnywhereLoseNoVerifiedShard) {
    std::set<std::string> everVerified;
    crashLoop("shards", 0x5ead1,
              [&](DavevaShardStore& store, const std::vector<DavevaCrashLine>& lines, int round) {
                  for (const DavevaCrashLine& line : lines)
                      everVerified.insert(line.shardIDs.begin(), line.shardIDs.end());
                  // Shards of every earlier round as well: a later write must not disturb them.
                  if (round % 50 == 0)
                      for (const std::string& id : everVerified)
                          expectReadsBack(store, BlobKind::shard, id);
                  const Bytes blob{'p',
                                   'r',
                                   'o',
                                   'b',
                                   'e',
                                   static_cast<std::uint8_t>(round),
                                   static_cast<std::uint8_t>(round >> 8)};
                  const std::string id = DavevaShardStore::blobID(blob);
                  davevaCrashRun(store.putShard(davevaCrashProject, blob, id));
                  EXPECT_EQ(davevaCrashRun(store.shard(davevaCrashProject, id)), blob);
              });
}

TEST_F(DavevaCrashLoopTest, DavevaHeadPersistsKilledAnywhereKeepEveryHeadWholeAndForward) {
    std::map<std::string, std::uint64_t> newest; // per session, the highest sequence reported
    crashLoop(
        "heads", 0x4eadd, [&](DavevaShardStore& store, const std::vector<DavevaCrashLine>& lines, int round) {
            for (const DavevaCrashLine& line : lines)
                newest[line.session] = std::max(newest[line.session], line.sequence);
            const DavevaShardStore::HeadsTable heads = expectHeadsResolve(store);
            for (const auto& [session, sequence] : newest) {
                const std::optional<DavevaHead> head = headOf(heads, DavevaStreamKind::history, session);
                ASSERT_TRUE(head) << "the head of " << session << " is gone";
                EXPECT_GE(head->snapshotSeq, sequence) << session << " moved back";
            }
            // Another writer of the same heads.json after the kill, whose head the child must keep.
            fileNext(store, DavevaStreamKind::history, "probe", "probe " + std::to_string(round));
            const std::optional<DavevaHead> probe = headOf(
                davevaCrashRun(freshStore()->heads(davevaCrashProject)), DavevaStreamKind::history, "probe");
            ASSERT_TRUE(probe);
            EXPECT_EQ(probe->snapshotSeq, static_cast<std::uint64_t>(round + 1));
        });
}

TEST_F(DavevaCrashLoopTest, DavevaCollectionsKilledAnywhereKeepEveryHeadAndWhatIsRetained) {
    // Kept by every collection: a history chain of two, filed before the first kill.
    const std::shared_ptr<DavevaShardStore> setup = freshStore();
    const std::string root = fileNext(*setup, DavevaStreamKind::history, "kept", std::string(300000, 'k'));
    const std::string tip = fileNext(*setup, DavevaStreamKind::history, "kept", "second");
    std::vector<std::string> kept{root, tip};
    std::set<std::string> keptShards;
    for (const std::string& id : kept) {
        const std::optional<DavevaManifest> manifest =
            davevaCrashRun(setup->manifest(davevaCrashProject, id));
        ASSERT_TRUE(manifest);
        for (const DavevaShardRef& shard : manifest->shards)
            keptShards.insert(shard.id);
    }
    std::optional<DavevaCrashLine> lastHead;
    crashLoop("gc", 0x9c0, [&](DavevaShardStore& store, const std::vector<DavevaCrashLine>& lines, int) {
        for (const DavevaCrashLine& line : lines)
            lastHead = line;
        const DavevaShardStore::HeadsTable heads = expectHeadsResolve(store);
        // The newest head reported stays while it is still the head.
        if (lastHead) {
            const std::optional<DavevaHead> head =
                headOf(heads, DavevaStreamKind::worktreeSnapshot, "crash-gc");
            ASSERT_TRUE(head);
            EXPECT_GE(head->snapshotSeq, lastHead->sequence);
            // Once a killed run advanced past it unreported, the two newest may no longer include it
            // (an unreported manifest of a run killed before its advance counts among them too).
            if (head->snapshotSeq == lastHead->sequence) {
                expectReadsBack(store, BlobKind::manifest, lastHead->manifestID);
                for (const std::string& shard : lastHead->shardIDs)
                    expectReadsBack(store, BlobKind::shard, shard);
            }
        }
        for (const std::string& id : kept)
            expectReadsBack(store, BlobKind::manifest, id);
        for (const std::string& id : keptShards)
            expectReadsBack(store, BlobKind::shard, id);
        // A collection of a fresh store over what the kill left goes through and keeps the heads.
        davevaCrashRun(store.collectGarbage(davevaCrashProject, DavevaRetention(2, {}, false, 0)));
        expectHeadsResolve(*freshStore());
    });
}

TEST_F(DavevaCrashLoopTest, DavevaSnapshotsKilledAnywhereLeaveStoreAndRepositoryWhole) {
    repo = makeRepo(tmp / "repo");
    gittest::writeFile(repo / "work.txt", "start\n");
    git(repo, {"add", "work.txt"});
    git(repo, {"commit", "-q", "-m", "work"});
    const std::string wtRef = DavevaSnapshotter::anchorRef("crash-snapshot", "wt");
    int probes = 0;
    crashLoop("snapshot", 0x54a9, [&](DavevaShardStore&, const std::vector<DavevaCrashLine>&, int round) {
        const GitCommandResult fsck = gitResult(repo, {"fsck", "--no-dangling", "--no-progress"});
        EXPECT_EQ(fsck.status, 0) << fsck.stdout << fsck.stderr;
        const std::shared_ptr<DavevaShardStore> store = freshStore();
        const DavevaShardStore::HeadsTable heads = expectHeadsResolve(*store);
        // The head's snapshot commit stays reachable from the anchor ref, whatever a kill left it at.
        if (const std::optional<DavevaHead> head =
                headOf(heads, DavevaStreamKind::worktreeSnapshot, "crash-snapshot")) {
            const std::optional<DavevaManifest> manifest =
                davevaCrashRun(store->manifest(davevaCrashProject, head->manifestID));
            ASSERT_TRUE(manifest && manifest->wtCommitSHA);
            EXPECT_EQ(gitResult(repo, {"merge-base", "--is-ancestor", *manifest->wtCommitSHA, wtRef}).status,
                      0)
                << *manifest->wtCommitSHA;
        }
        // A fresh snapshotter on what is left snapshots again; every few rounds, to keep the loop short.
        if (round % 4 != 0) return;
        gittest::writeFile(repo / "work.txt", "probe " + std::to_string(++probes) + "\n");
        DavevaSnapshotter snapshotter(pool.get_executor(), GitRunner(), store, provider);
        const DavevaSnapshotter::Outcome outcome = davevaCrashRun(snapshotter.snapshotWorktree(
            {"crash-snapshot", repo.string(), "main", std::nullopt,
             DavevaManifest::ProjectRef{.uuid = davevaCrashProject, .localOnly = true}, "device-crash", 1}));
        EXPECT_TRUE(outcome.manifestID()) << outcome.name();
    });
    // The scratch folders of the children killed mid-snapshot are gone once a snapshotter runs
    // again, and its own went when it finished.
    gittest::writeFile(repo / "work.txt", "after the kills\n");
    DavevaSnapshotter snapshotter(pool.get_executor(), GitRunner(), freshStore(), provider);
    davevaCrashRun(snapshotter.snapshotWorktree(
        {"crash-snapshot", repo.string(), "main", std::nullopt,
         DavevaManifest::ProjectRef{.uuid = davevaCrashProject, .localOnly = true}, "device-crash", 1}));
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch))
        EXPECT_FALSE(entry.path().filename().string().starts_with("daveva-")) << entry.path();
}

} // namespace
} // namespace morvane
