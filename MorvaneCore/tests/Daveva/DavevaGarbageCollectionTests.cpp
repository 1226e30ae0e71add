// The content store's garbage collection on real files: which manifests and shards each kind of
// chain keeps, that a kept snapshot keeps the chain it needs to be restored, what heads protect,
// and that only regular, old, unreferenced blob files inside the fan-out folders ever go.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using DavevaGCTestBytes = DavevaShardStore::Bytes;

constexpr const char* davevaGCProject = "7B1E2D3C-4A5F-4B6E-9C8D-1A2B3C4D5E6F";

template <class T> T davevaGCRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

DavevaGCTestBytes davevaGCBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

void davevaGCWrite(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Dates the file (not a link's target) two hours back: well past any minimum age below.
void davevaGCAge(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

// Every path below `folder`, relative to it, links not followed.
std::set<std::string> davevaGCTree(const fs::path& folder) {
    std::set<std::string> paths;
    if (!fs::exists(folder)) return paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        paths.insert(fs::relative(entry.path(), folder).string());
    return paths;
}

struct DavevaGarbageCollectionTest : ::testing::Test {
    testing::TempDir tmp{"daveva-gc"};
    fs::path root = tmp.path / "daveva";
    asio::thread_pool pool{1};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x5A)};
    DavevaCrypto crypto{key};
    bool haveKey = true;
    std::unique_ptr<DavevaShardStore> store = std::make_unique<DavevaShardStore>(
        pool.get_executor(), root,
        [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
            if (!haveKey || uuid != davevaGCProject) return std::nullopt;
            return key;
        });
    int shardsMade = 0;

    fs::path project() const { return root / davevaGCProject; }
    fs::path manifestFile(const std::string& id) const {
        return store->blobPath(DavevaShardStore::BlobKind::manifest, davevaGCProject, id);
    }
    fs::path shardFile(const std::string& id) const {
        return store->blobPath(DavevaShardStore::BlobKind::shard, davevaGCProject, id);
    }
    bool hasManifest(const std::string& id) const { return fs::exists(manifestFile(id)); }
    bool hasShard(const std::string& id) const { return fs::exists(shardFile(id)); }

    // A fresh shard, sealed and filed.
    DavevaShardRef shard() {
        const DavevaCrypto::Sealed sealed =
            crypto.seal(davevaGCBytes("piece " + std::to_string(++shardsMade)));
        davevaGCRun(store->putShard(davevaGCProject, sealed.ciphertext, sealed.id));
        return DavevaShardRef{sealed.id, sealed.ciphertext.size()};
    }

    struct Filed {
        std::string id;
        DavevaManifest manifest;
        const std::string& shardID() const { return manifest.shards.front().id; }
    };
    // A manifest with one shard of its own, sealed and filed.
    Filed file(DavevaStreamKind stream, std::optional<std::string> session, std::uint64_t generation,
               std::uint64_t sequence, std::optional<std::string> parent = std::nullopt) {
        DavevaManifest m;
        m.project.uuid = davevaGCProject;
        m.stream = stream;
        m.sessionID = std::move(session);
        m.ownerDeviceID = "device-1";
        m.ownerGeneration = generation;
        m.snapshotSeq = sequence;
        m.parentManifest = std::move(parent);
        m.shards = {shard()};
        const DavevaCrypto::Sealed sealed = m.sealed(crypto);
        davevaGCRun(store->putManifest(davevaGCProject, sealed.ciphertext, sealed.id));
        return Filed{sealed.id, std::move(m)};
    }
    // A worktree chain of `count` linked manifests of generation 1, oldest first.
    std::vector<Filed> chain(const std::string& session, int count) {
        std::vector<Filed> links;
        for (int i = 1; i <= count; ++i)
            links.push_back(file(DavevaStreamKind::worktreeSnapshot, session, 1,
                                 static_cast<std::uint64_t>(i),
                                 links.empty() ? std::nullopt : std::optional<std::string>(links.back().id)));
        return links;
    }
    void advance(const Filed& filed) { davevaGCRun(store->advanceHead(filed.manifest.head(filed.id))); }

    void ageEverything() {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(project()))
            if (entry.is_regular_file() && !entry.is_symlink()) davevaGCAge(entry.path());
    }
    DavevaGCReport collect(std::int64_t keep, std::set<std::string> dropped = {}, bool unretained = false) {
        return davevaGCRun(store->collectGarbage(
            davevaGCProject, DavevaRetention(keep, std::move(dropped), unretained, 3600)));
    }
};

// Manifests without parents, so that only the per-chain rule decides.
TEST_F(DavevaGarbageCollectionTest, AWorktreeChainKeepsItsNewestSnapshotsAndEveryOlderGeneration) {
    struct Case {
        std::int64_t keep;
        std::vector<bool> kept; // per manifest below, in order
    };
    // (generation, sequence)
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> manifests = {
        {1, 1}, {1, 2}, {2, 1}, {2, 3}, {2, 2}};
    const std::vector<Case> cases = {
        {2, {true, true, false, true, true}},   {1, {true, true, false, true, false}},
        {0, {true, true, false, true, false}},  // below 1 acts as 1
        {-4, {true, true, false, true, false}}, //
        {9, {true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep));
        fs::remove_all(root);
        std::vector<Filed> filed;
        for (const auto& [generation, sequence] : manifests)
            filed.push_back(file(DavevaStreamKind::worktreeSnapshot, "s1", generation, sequence));
        ageEverything();
        const DavevaGCReport report = collect(c.keep);
        std::int64_t removed = 0;
        for (std::size_t i = 0; i < filed.size(); ++i) {
            EXPECT_EQ(hasManifest(filed[i].id), c.kept[i]) << "manifest " << i;
            EXPECT_EQ(hasShard(filed[i].shardID()), c.kept[i]) << "its shard " << i;
            removed += c.kept[i] ? 0 : 1;
        }
        EXPECT_EQ(report.manifestsRemoved, removed);
        EXPECT_EQ(report.shardsRemoved, removed);
    }
}

TEST_F(DavevaGarbageCollectionTest, OfTwoEqualSequencesTheOneListedLaterStays) {
    const Filed a = file(DavevaStreamKind::worktreeSnapshot, "s1", 1, 4);
    const Filed b = file(DavevaStreamKind::worktreeSnapshot, "s1", 1, 4);
    ageEverything();
    // The listing order of the fan-out folders and their files, as the collection walks them.
    std::vector<std::string> listed;
    for (const fs::directory_entry& fan : fs::directory_iterator(project() / "manifests"))
        for (const fs::directory_entry& entry : fs::directory_iterator(fan.path()))
            listed.push_back(entry.path().filename().string());
    ASSERT_EQ(listed.size(), 2u);
    collect(1);
    EXPECT_TRUE(hasManifest(listed[1]));
    EXPECT_FALSE(hasManifest(listed[0]));
    EXPECT_NE(a.id, b.id);
}

TEST_F(DavevaGarbageCollectionTest, HistoryTranscriptAndLockChainsKeepEveryManifest) {
    std::vector<Filed> filed;
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        filed.push_back(file(DavevaStreamKind::history, std::nullopt, 1, sequence));
        filed.push_back(file(DavevaStreamKind::history, "s1", 1, sequence));
        filed.push_back(file(DavevaStreamKind::nativeTranscript, "s1", 1, sequence));
        filed.push_back(file(DavevaStreamKind::lock, std::nullopt, 1, sequence));
    }
    ageEverything();
    EXPECT_EQ(collect(1), DavevaGCReport{});
    for (const Filed& f : filed) {
        EXPECT_TRUE(hasManifest(f.id));
        EXPECT_TRUE(hasShard(f.shardID()));
    }
}

// A history, transcript or lock chain that a compaction (a manifest without parent) started
// afresh gives up what lies before the compaction, once every other computer known to hold the
// stream holds the compaction; the head's chain from the compaction on, and anything at least
// as new (a sync not yet made the head), stay.
TEST_F(DavevaGarbageCollectionTest, WhatAStreamHeldBeforeItsCompactionGoesOnceEveryHolderHasTheCompaction) {
    const auto headAt = [](const Filed& f, std::uint64_t sequence) {
        DavevaHead head = f.manifest.head(f.id);
        head.snapshotSeq = sequence;
        return head;
    };
    struct Case {
        const char* what;
        // The sequence every other computer holds; none: nobody else announced the stream.
        std::optional<std::uint64_t> heldAt;
        bool oldRunGoes;
    };
    const Case cases[] = {
        {"nobody else holds the stream", std::nullopt, true},
        {"the others hold the head", 5, true},
        {"the others hold exactly the compaction", 4, true},
        {"one still stands before the compaction", 3, false},
    };
    // Each case a generation above the last: its head is newer than the one the store still
    // remembers of the case before, whose files are gone.
    std::uint64_t generation = 0;
    for (const DavevaStreamKind stream :
         {DavevaStreamKind::history, DavevaStreamKind::nativeTranscript, DavevaStreamKind::lock}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(rawValue(stream)) + ": " + c.what);
            ++generation;
            const std::optional<std::string> session =
                stream == DavevaStreamKind::lock ? std::nullopt : std::optional<std::string>("s1");
            std::vector<Filed> old;
            for (std::uint64_t sequence = 1; sequence <= 3; ++sequence)
                old.push_back(file(stream, session, generation, sequence,
                                   old.empty() ? std::nullopt : std::optional<std::string>(old.back().id)));
            const Filed compaction = file(stream, session, generation, 4);
            const Filed head = file(stream, session, generation, 5, compaction.id);
            const Filed fetched = file(stream, session, generation, 6, head.id); // filed by a sync under way
            advance(head);
            ageEverything();

            std::vector<DavevaHead> held;
            if (c.heldAt) held.push_back(headAt(head, *c.heldAt));
            // Another stream's holders say nothing of this one.
            held.push_back(headAt(file(DavevaStreamKind::history, "other", 1, 1), 0));
            const DavevaGCReport report = davevaGCRun(
                store->collectGarbage(davevaGCProject, DavevaRetention(30, {}, false, 3600, held)));
            for (const Filed& f : old) {
                EXPECT_EQ(hasManifest(f.id), !c.oldRunGoes) << f.manifest.snapshotSeq;
                EXPECT_EQ(hasShard(f.shardID()), !c.oldRunGoes) << f.manifest.snapshotSeq;
            }
            for (const Filed* f : {&compaction, &head, &fetched})
                EXPECT_TRUE(hasManifest(f->id) && hasShard(f->shardID())) << f->manifest.snapshotSeq;
            EXPECT_EQ(report.manifestsRemoved, c.oldRunGoes ? 3 : 0);
            fs::remove_all(project());
        }
    }
}

// A head whose chain cannot be followed to its start here (a manifest of it is missing) tells
// nothing of where the stream starts: every manifest of the stream stays.
TEST_F(DavevaGarbageCollectionTest, AStreamWhoseHeadChainIsBrokenKeepsEveryManifest) {
    const Filed older = file(DavevaStreamKind::nativeTranscript, "s1", 1, 1);
    const Filed head = file(DavevaStreamKind::nativeTranscript, "s1", 1, 3, std::string(64, 'e'));
    advance(head);
    ageEverything();
    EXPECT_EQ(collect(1), DavevaGCReport{});
    EXPECT_TRUE(hasManifest(older.id) && hasShard(older.shardID()));
}

// Each snapshot's pack leaves out what its parent's packs hold, and restore walks the chain to
// its root: trimming a chain to its newest snapshots would leave none of them restorable.
TEST_F(DavevaGarbageCollectionTest, AKeptSnapshotKeepsTheWholeChainItDescendsFrom) {
    const std::vector<Filed> links = chain("s1", 5);
    advance(links.back());
    const Filed stray = file(DavevaStreamKind::worktreeSnapshot, "s1", 1, 0); // on no chain of a kept one
    const DavevaGCTestBytes unreferenced = crypto.seal(davevaGCBytes("left by a failed snapshot")).ciphertext;
    const std::string unreferencedID = DavevaCrypto::blobID(unreferenced);
    davevaGCRun(store->putShard(davevaGCProject, unreferenced, unreferencedID));
    ageEverything();
    const std::uintmax_t strayBytes = fs::file_size(manifestFile(stray.id)) +
                                      fs::file_size(shardFile(stray.shardID())) +
                                      fs::file_size(shardFile(unreferencedID));

    const DavevaGCReport report = collect(2);
    for (const Filed& link : links) {
        EXPECT_TRUE(hasManifest(link.id)) << "seq " << link.manifest.snapshotSeq;
        EXPECT_TRUE(hasShard(link.shardID())) << "seq " << link.manifest.snapshotSeq;
    }
    EXPECT_FALSE(hasManifest(stray.id));
    EXPECT_FALSE(hasShard(stray.shardID()));
    EXPECT_FALSE(hasShard(unreferencedID));
    EXPECT_EQ(report, (DavevaGCReport{1, 2, static_cast<std::int64_t>(strayBytes)}));

    // The heads table is left alone and the collection is repeatable.
    EXPECT_EQ(davevaGCRun(store->heads(davevaGCProject))
                  .at(links.back().manifest.head(links.back().id).key)
                  .manifestID,
              links.back().id);
    EXPECT_EQ(collect(2), DavevaGCReport{});
}

TEST_F(DavevaGarbageCollectionTest, ADroppedSessionKeepsOnlyWhatItsHeadNames) {
    const std::vector<Filed> dropped = chain("gone", 3);
    advance(dropped.back());
    const std::vector<Filed> live = chain("live", 3);
    advance(live.back());
    const Filed transcript = file(DavevaStreamKind::nativeTranscript, "gone", 1, 1);
    // Each chat's own transcript, a stream of its own that goes or stays with its chat.
    const Filed chatFirst =
        file(DavevaStreamKind::nativeTranscript, davevaChatTranscriptStream("gone"), 1, 1);
    const Filed chatHead =
        file(DavevaStreamKind::nativeTranscript, davevaChatTranscriptStream("gone"), 1, 2, chatFirst.id);
    advance(chatHead);
    const Filed liveChat = file(DavevaStreamKind::nativeTranscript, davevaChatTranscriptStream("live"), 1, 1);
    ageEverything();

    collect(1, {"gone"});
    EXPECT_FALSE(hasManifest(dropped[0].id));
    EXPECT_FALSE(hasManifest(dropped[1].id));
    EXPECT_FALSE(hasShard(dropped[0].shardID()));
    EXPECT_TRUE(hasManifest(dropped[2].id)) << "a head never names a missing manifest";
    EXPECT_TRUE(hasShard(dropped[2].shardID()));
    EXPECT_FALSE(hasManifest(transcript.id)) << "every chain of the session is given up";
    EXPECT_FALSE(hasManifest(chatFirst.id)) << "the chat's own transcript is given up with it";
    EXPECT_TRUE(hasManifest(chatHead.id));
    EXPECT_TRUE(hasManifest(liveChat.id));
    for (const Filed& link : live)
        EXPECT_TRUE(hasManifest(link.id));
}

TEST_F(DavevaGarbageCollectionTest, ADamagedManifestGoesUnlessAHeadNamesIt) {
    const Filed named = file(DavevaStreamKind::worktreeSnapshot, "s1", 1, 1);
    advance(named);
    const Filed intact = file(DavevaStreamKind::worktreeSnapshot, "s2", 1, 1);
    // Damaged on disk after its head was recorded; and a file under a name that is not its
    // content's.
    davevaGCWrite(manifestFile(named.id), "bit rot");
    const std::string strayID = DavevaCrypto::blobID(davevaGCBytes("something else"));
    davevaGCWrite(manifestFile(strayID), "not what the name says");
    ageEverything();

    EXPECT_EQ(collect(5),
              (DavevaGCReport{1, 1,
                              static_cast<std::int64_t>(std::string_view("not what the name says").size() +
                                                        named.manifest.shards.front().byteCount)}));
    EXPECT_TRUE(hasManifest(named.id));
    EXPECT_FALSE(hasManifest(strayID));
    // What the damaged manifest referenced can no longer be told, so it is not protected.
    EXPECT_FALSE(hasShard(named.shardID()));
    EXPECT_TRUE(hasManifest(intact.id));
    EXPECT_TRUE(hasShard(intact.shardID()));
}

TEST_F(DavevaGarbageCollectionTest, WithoutTheKeyNothingGoesUnlessTheProjectIsUnretained) {
    const std::vector<Filed> links = chain("s1", 2);
    advance(links.back());
    const Filed young = file(DavevaStreamKind::history, std::nullopt, 1, 1);
    for (const Filed& link : links) {
        davevaGCAge(manifestFile(link.id));
        davevaGCAge(shardFile(link.shardID()));
    }
    const fs::path heads = project() / "heads.json";
    std::ifstream in(heads);
    const std::string headsBefore((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::set<std::string> before = davevaGCTree(root);

    haveKey = false;
    EXPECT_EQ(collect(1), DavevaGCReport{});
    EXPECT_EQ(davevaGCTree(root), before);

    // Unretained, with or without a key: every old file goes, heads or not; young ones stay.
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with key" : "without key");
        haveKey = withKey;
        if (withKey) {
            const Filed again = file(DavevaStreamKind::history, std::nullopt, 1, 2);
            davevaGCAge(manifestFile(again.id));
            davevaGCAge(shardFile(again.shardID()));
            EXPECT_EQ(collect(1, {}, true).manifestsRemoved, 1);
            EXPECT_FALSE(hasManifest(again.id));
        } else {
            const DavevaGCReport report = collect(1, {}, true);
            EXPECT_EQ(report.manifestsRemoved, 2);
            EXPECT_EQ(report.shardsRemoved, 2);
            for (const Filed& link : links)
                EXPECT_FALSE(hasManifest(link.id));
        }
        EXPECT_TRUE(hasManifest(young.id));
        EXPECT_TRUE(hasShard(young.shardID()));
        std::ifstream after(heads);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()),
                  headsBefore);
    }
}

// A snapshot or a fetch files its shards before the manifest that names them.
TEST_F(DavevaGarbageCollectionTest, TheStandardRetentionLeavesBlobsOfAWriteUnderWay) {
    const DavevaGCTestBytes pending =
        crypto.seal(davevaGCBytes("shard of a snapshot still being made")).ciphertext;
    const std::string pendingID = DavevaCrypto::blobID(pending);
    davevaGCRun(store->putShard(davevaGCProject, pending, pendingID));
    const DavevaGCTestBytes old =
        crypto.seal(davevaGCBytes("left by a snapshot that failed yesterday")).ciphertext;
    const std::string oldID = DavevaCrypto::blobID(old);
    davevaGCRun(store->putShard(davevaGCProject, old, oldID));
    davevaGCAge(shardFile(oldID));

    const DavevaRetention standard = DavevaRetention::standard();
    EXPECT_TRUE(standard.droppedSessionIDs.empty());
    EXPECT_FALSE(standard.projectUnretained);
    const DavevaGCReport report = davevaGCRun(store->collectGarbage(davevaGCProject, standard));
    EXPECT_TRUE(hasShard(pendingID));
    EXPECT_FALSE(hasShard(oldID));
    EXPECT_EQ(report, (DavevaGCReport{0, 1, static_cast<std::int64_t>(old.size())}));
}

TEST_F(DavevaGarbageCollectionTest, OnlyRegularFilesInTheFanOutFoldersAreCandidates) {
    const Filed kept = file(DavevaStreamKind::history, std::nullopt, 1, 1);
    const std::string id = DavevaCrypto::blobID(davevaGCBytes("x"));
    const fs::path objects = project() / "objects";
    davevaGCWrite(objects / "quarantine" / id, "damaged");
    davevaGCWrite(objects / id.substr(0, 2) / ".tmp-3C5D8E0A-1B2C-4D3E-8F9A-0B1C2D3E4F5A", "half written");
    davevaGCWrite(objects / "stray", "lies directly in the folder");
    // A fan-out folder that is a link to a folder outside the store, and a blob that is a link
    // to a file outside it: neither target may go.
    const fs::path outside = tmp.path / "outside";
    davevaGCWrite(outside / id, "someone else's file");
    davevaGCWrite(outside / "file", "someone else's file");
    fs::create_directory_symlink(outside, objects / "ff");
    fs::create_symlink(outside / "file", objects / kept.shardID().substr(0, 2) / id);
    ageEverything();
    davevaGCAge(outside / id);
    davevaGCAge(outside / "file");
    const std::set<std::string> before = davevaGCTree(tmp.path);

    EXPECT_EQ(collect(1, {}, true),
              (DavevaGCReport{1, 1,
                              static_cast<std::int64_t>(kept.manifest.shards.front().byteCount +
                                                        kept.manifest.canonicalCBOR().size() +
                                                        DavevaCrypto::overhead)}));
    std::set<std::string> expected = before;
    expected.erase(fs::relative(manifestFile(kept.id), tmp.path).string());
    expected.erase(fs::relative(shardFile(kept.shardID()), tmp.path).string());
    EXPECT_EQ(davevaGCTree(tmp.path), expected);
}

// After its name check a manifest is exactly what was sealed: if it does not open, the key in
// hand is not the project's, and nothing can tell what the project still needs.
TEST_F(DavevaGarbageCollectionTest, AManifestThatIsWhatWasStoredButDoesNotOpenStopsTheRun) {
    const Filed ours = file(DavevaStreamKind::worktreeSnapshot, "s1", 1, 1);
    const DavevaCrypto otherKey(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 0x01)));
    DavevaManifest foreign = ours.manifest;
    foreign.snapshotSeq = 2;
    const DavevaCrypto::Sealed sealed = foreign.sealed(otherKey);
    davevaGCRun(store->putManifest(davevaGCProject, sealed.ciphertext, sealed.id));
    const DavevaGCTestBytes loose = crypto.seal(davevaGCBytes("unreferenced")).ciphertext;
    davevaGCRun(store->putShard(davevaGCProject, loose, DavevaCrypto::blobID(loose)));
    ageEverything();
    const std::set<std::string> before = davevaGCTree(root);

    EXPECT_EQ(collect(1), DavevaGCReport{});
    EXPECT_EQ(davevaGCTree(root), before);
}

TEST_F(DavevaGarbageCollectionTest, AProjectWithoutAFolderOrNoUUIDReportsZeros) {
    EXPECT_EQ(collect(1), DavevaGCReport{});
    EXPECT_EQ(davevaGCRun(store->collectGarbage("../..", DavevaRetention(1, {}, true, 0))), DavevaGCReport{});
    EXPECT_FALSE(fs::exists(root));
}

} // namespace
} // namespace morvane
