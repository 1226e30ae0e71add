// The content store on real files: where blobs land, that a blob is checked against its name on
// the way in and out (a damaged file going into quarantine), that texts which are no identifiers
// name no file, and that heads move only forward, only to stored manifests, and are written in
// heads.json's exact byte form.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Bytes = DavevaShardStore::Bytes;

// The store's folder for this project carries exactly this uppercase spelling. The provider below
// hands out a key for no other text, while a put under the lowercase spelling still lands in the
// same folder.
constexpr const char* davevaStoreTestProject = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D";

// Runs one store operation to its end on the calling thread. The coroutine counts as outstanding
// work of `io`, so run() returns only once it has finished, and get() then yields its value or
// rethrows what it threw. An awaitable starts only when spawned, so temporaries it refers to must
// outlive it; they do when the operation is written inside the call, as in
// davevaStoreRun(fresh()->heads(P)).
template <class T> T davevaStoreRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

Bytes davevaStoreBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A file that cannot be opened reads as no bytes, so comparing it with non-empty content fails
// rather than throws. The stream buffer iterators keep white space, which formatted extraction
// would skip.
Bytes davevaStoreFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes past the store: no temporary file, no check against a name. The tests use it to plant
// damaged blobs, stray files and a handwritten heads.json. The stream is a temporary, so the bytes
// are flushed and the file closed when the statement ends.
void davevaStoreWrite(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Every path below `folder`, relative to it.
std::set<std::string> davevaStoreTree(const fs::path& folder) {
    // Folders are listed as well as files, so comparing two results also shows an empty folder
    // that was made on the way. A folder that does not exist gives the empty set, since the
    // iterator would throw on it.
    std::set<std::string> paths;
    if (!fs::exists(folder)) return paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        paths.insert(fs::relative(entry.path(), folder).string());
    return paths;
}

// Null when the error is of another case. The pointer leads into `error`, so a test that reads the
// fields keeps the error in a named variable; one that only asks for the case can pass a
// temporary.
template <class Case> const Case* davevaStoreCase(const DavevaStoreError& error) {
    return std::get_if<Case>(&error.which());
}

// The error `operation` raised, failing the test when it raised none or another.
template <class T> DavevaStoreError davevaStoreFailure(asio::awaitable<T> operation) {
    // Only DavevaStoreError is caught; an exception of another type passes through and fails the
    // test under its own message.
    try {
        davevaStoreRun(std::move(operation));
    } catch (const DavevaStoreError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and goes on, so a value must still be returned. A caller
    // that expects the IO case would match this one, but the test has failed by then.
    ADD_FAILURE() << "no DavevaStoreError";
    return DavevaStoreError(DavevaStoreError::IO{"none"});
}

// The members depend on their order: `store` is built from `pool`, `root` and `provider`, so it is
// declared last, and being last it is destroyed first, while the pool that runs its work still
// exists.
struct DavevaShardStoreTest : ::testing::Test {
    testing::TempDir tmp{"daveva-store"};
    // Only named here, not created: the store makes the folder with its first write, which lets a
    // test prove that a refused put wrote nothing.
    fs::path root = tmp.path / "daveva";
    asio::thread_pool pool{1};
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x42)};
    // The provider reads this through `this` at each call, so a test can take the key away from a
    // store that is already running and give it back later.
    bool haveKey = true;
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (!haveKey || uuid != davevaStoreTestProject) return std::nullopt;
        return key;
    };
    std::unique_ptr<DavevaShardStore> store = fresh();

    // The store a new run of the application makes over the same root.
    std::unique_ptr<DavevaShardStore> fresh() {
        // In `store = fresh()` the new store is built before the old one is destroyed, so for a
        // moment two stores share the root. The new one starts without the old one's cached heads
        // and has to read them from disk.
        return std::make_unique<DavevaShardStore>(pool.get_executor(), root, provider);
    }
    fs::path projectFolder() const { return root / davevaStoreTestProject; }

    // The smallest manifest that can be filed. Streams of the whole project, such as history, pass
    // no session. The generation and the sequence together give the place by which heads are
    // compared.
    DavevaManifest manifest(DavevaStreamKind stream, std::optional<std::string> session,
                            std::uint64_t generation, std::uint64_t sequence) const {
        DavevaManifest m;
        m.project.uuid = davevaStoreTestProject;
        m.stream = stream;
        m.sessionID = std::move(session);
        m.ownerDeviceID = "device-1";
        m.ownerGeneration = generation;
        m.snapshotSeq = sequence;
        return m;
    }
    // The manifest sealed and filed; its head.
    DavevaHead filed(const DavevaManifest& m) {
        DavevaCrypto::Sealed sealed = m.sealed(DavevaCrypto(key));
        davevaStoreRun(store->putManifest(davevaStoreTestProject, sealed.ciphertext, sealed.id));
        return m.head(sealed.id);
    }
    DavevaHead advance(const DavevaHead& head) { return davevaStoreRun(store->advanceHead(head)); }
    // The raw text, not parsed, since the tests compare the file byte for byte.
    std::string headsFile() const {
        const Bytes bytes = davevaStoreFile(projectFolder() / "heads.json");
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(DavevaShardStoreTest, FilesEachBlobOnceUnderItsNameInItsKindsFolder) {
    const Bytes shard = davevaStoreBytes("sealed shard bytes");
    const Bytes manifestBlob = davevaStoreBytes("sealed manifest bytes");
    const std::string shardID = DavevaCrypto::blobID(shard), manifestID = DavevaCrypto::blobID(manifestBlob);
    EXPECT_EQ(DavevaShardStore::blobID(shard), shardID);

    // Asked before anything was written: a missing project folder means a missing shard, not an
    // error.
    EXPECT_FALSE(davevaStoreRun(store->hasShard(davevaStoreTestProject, shardID)));
    davevaStoreRun(store->putShard(davevaStoreTestProject, shard, shardID));
    // The lowercase spelling of the project must lead to the same folder; the tree compared below
    // would otherwise hold a second one.
    davevaStoreRun(store->putManifest("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d", manifestBlob, manifestID));
    // Blobs are spread over subfolders named by the first two digits of their identifier: one that
    // starts with "ab" lies in objects/ab/ under its full name.
    const fs::path shardFile = projectFolder() / "objects" / shardID.substr(0, 2) / shardID;
    const fs::path manifestFile = projectFolder() / "manifests" / manifestID.substr(0, 2) / manifestID;
    EXPECT_EQ(store->blobPath(DavevaShardStore::BlobKind::shard, davevaStoreTestProject, shardID), shardFile);
    EXPECT_EQ(davevaStoreFile(shardFile), shard);
    EXPECT_EQ(davevaStoreFile(manifestFile), manifestBlob);
    // The whole tree is compared, not just the two files: the project folder, two kind folders,
    // two prefix folders and two blobs, seven entries in all. Anything else left under the root
    // would break the equality.
    EXPECT_EQ(davevaStoreTree(root),
              (std::set<std::string>{
                  davevaStoreTestProject, std::string(davevaStoreTestProject) + "/objects",
                  std::string(davevaStoreTestProject) + "/objects/" + shardID.substr(0, 2),
                  fs::relative(shardFile, root).string(), std::string(davevaStoreTestProject) + "/manifests",
                  std::string(davevaStoreTestProject) + "/manifests/" + manifestID.substr(0, 2),
                  fs::relative(manifestFile, root).string()}))
        << "no temporary file stays behind";

    // A second put of the same blob leaves the file as it is.
    struct stat before {};
    // The inode tells a kept file from a replaced one. A put that wrote a temporary file and
    // renamed it over the target would leave the same bytes under another inode.
    ASSERT_EQ(::stat(shardFile.c_str(), &before), 0);
    davevaStoreRun(store->putShard(davevaStoreTestProject, shard, shardID));
    struct stat after {};
    ASSERT_EQ(::stat(shardFile.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    EXPECT_TRUE(davevaStoreRun(store->hasShard(davevaStoreTestProject, shardID)));
    EXPECT_EQ(davevaStoreRun(store->shard(davevaStoreTestProject, shardID)), shard);
    EXPECT_EQ(davevaStoreRun(store->readShard(davevaStoreTestProject, shardID)), shard);
    EXPECT_EQ(davevaStoreRun(store->manifestBlob(davevaStoreTestProject, manifestID)), manifestBlob);
    EXPECT_EQ(davevaStoreRun(store->verifiedBlob(DavevaShardStore::BlobKind::manifest, davevaStoreTestProject,
                                                 manifestID)),
              manifestBlob);
    // Kinds are apart: a manifest is no shard.
    EXPECT_FALSE(davevaStoreRun(store->shard(davevaStoreTestProject, manifestID)));
}

// A write cut off by a crash leaves its temporary file beside the target; the next run sweeps the
// stale ones and leaves a fresh one, which may be another store's write under way.
TEST_F(DavevaShardStoreTest, ANewRunSweepsTheTemporaryFilesOfInterruptedWrites) {
    // Four files separate the two conditions of the sweep: `young` has the temporary name but not
    // the age, `kept` has the age but not the name, and the two stale ones have both. One of these
    // lies beside heads.json, so the sweep must reach the project folder as well as the blob
    // folders.
    const fs::path objects = projectFolder() / "objects" / "ab";
    const fs::path stale = objects / ".tmp-0D5C0C4E-1B7D-4E0B-9C55-3E2F6A0B9D11";
    const fs::path young = objects / ".tmp-7A1F3C2B-2D4E-4F60-8A1B-5C6D7E8F9A0B";
    const fs::path staleHeads = projectFolder() / ".tmp-1E2D3C4B-5A69-4788-9A0B-1C2D3E4F5A6B";
    const fs::path kept = objects / "ab12-not-a-temporary";
    for (const fs::path& file : {stale, young, staleHeads, kept})
        davevaStoreWrite(file, "half a blob");
    // The times are set after all files are written, because writing would set them to now again.
    const auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const fs::path& file : {stale, staleHeads, kept})
        fs::last_write_time(file, hoursAgo);

    store = fresh();
    // Any operation runs after the sweep on the store's strand.
    EXPECT_FALSE(davevaStoreRun(store->hasShard(davevaStoreTestProject, "ab12")));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleHeads));
    EXPECT_TRUE(fs::exists(young)) << "a temporary file of a write that may be under way stays";
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(DavevaShardStoreTest, RefusesBytesOfferedUnderAnotherNameWritingNothing) {
    const Bytes blob = davevaStoreBytes("what was sealed");
    const std::string other = DavevaCrypto::blobID(davevaStoreBytes("something else"));
    const DavevaStoreError error = davevaStoreFailure(store->putShard(davevaStoreTestProject, blob, other));
    const auto* mismatch = davevaStoreCase<DavevaStoreError::IdMismatch>(error);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->expected, other);
    EXPECT_EQ(mismatch->actual, DavevaCrypto::blobID(blob));
    // Not even the root exists, so the name is checked before any folder is made.
    EXPECT_FALSE(fs::exists(root));
}

// Identifiers come from other computers: one that is not 64 lowercase hexadecimal digits names
// no file, inside the root or out of it.
TEST_F(DavevaShardStoreTest, ATextThatIsNoIdentifierNamesNoFile) {
    const Bytes blob = davevaStoreBytes("a blob");
    const std::string id = DavevaCrypto::blobID(blob);
    davevaStoreRun(store->putShard(davevaStoreTestProject, blob, id));
    // Files a path out of the project would reach: "../victim" would name the root's,
    // "../../victim" the temporary folder's.
    davevaStoreWrite(tmp.path / "victim", "not a blob");
    davevaStoreWrite(root / "victim", "not a blob");
    // Taken from the temporary folder and not from the root, so that a file made or moved outside
    // the root would show as well.
    const std::set<std::string> before = davevaStoreTree(tmp.path);

    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each text breaks the form in its own way: uppercase digits, 63 and 65 digits, two paths that
    // climb out, 64 characters with a slash among them (62 + 2), nothing at all, and 64 letters
    // that are not hexadecimal.
    const std::vector<std::string> bad = {
        upper, id.substr(0, 63),    id + "0", "../../victim", "../victim", std::string(62, 'a') + "/b",
        "",    std::string(64, 'g')};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        // Reads treat such a text like an absent blob and raise nothing. Quarantining it does
        // nothing, and a put fails with IdMismatch, since no hash of the bytes can equal it.
        EXPECT_FALSE(davevaStoreRun(store->shard(davevaStoreTestProject, text)));
        EXPECT_FALSE(davevaStoreRun(store->readShard(davevaStoreTestProject, text)));
        EXPECT_FALSE(davevaStoreRun(store->manifestBlob(davevaStoreTestProject, text)));
        EXPECT_FALSE(davevaStoreRun(store->hasShard(davevaStoreTestProject, text)));
        EXPECT_FALSE(davevaStoreRun(store->manifest(davevaStoreTestProject, text)));
        davevaStoreRun(store->quarantineShard(davevaStoreTestProject, text));
        const DavevaStoreError error =
            davevaStoreFailure(store->putShard(davevaStoreTestProject, blob, text));
        EXPECT_TRUE(davevaStoreCase<DavevaStoreError::IdMismatch>(error));
    }
    DavevaManifest listing = manifest(DavevaStreamKind::history, std::nullopt, 1, 1);
    // Only the first entry names a stored blob. The other two cannot name any, so they are
    // reported as missing instead of making the call fail.
    listing.shards = {{id, 6}, {"../victim", 1}, {upper, 1}};
    EXPECT_EQ(davevaStoreRun(store->missingShards(listing)), (std::vector<std::string>{"../victim", upper}));
    EXPECT_EQ(davevaStoreTree(tmp.path), before);
    // A project that is no UUID names no folder either.
    EXPECT_FALSE(davevaStoreRun(store->shard("../" + std::string(davevaStoreTestProject), id)));
    // Reading under a malformed project finds nothing, but writing has no folder to go to and
    // throws std::invalid_argument, which is not a DavevaStoreError.
    EXPECT_THROW(davevaStoreRun(store->putShard("..", blob, id)), std::invalid_argument);
}

TEST_F(DavevaShardStoreTest, ADamagedBlobGoesIntoQuarantineAndCanBeFiledAgain) {
    const Bytes blob = davevaStoreBytes("the real bytes");
    const std::string id = DavevaCrypto::blobID(blob);
    davevaStoreRun(store->putShard(davevaStoreTestProject, blob, id));
    const fs::path file = store->blobPath(DavevaShardStore::BlobKind::shard, davevaStoreTestProject, id);
    const fs::path quarantined = projectFolder() / "objects" / "quarantine" / id;

    // Overwritten in place, so the name stays taken while the content no longer hashes to it.
    davevaStoreWrite(file, "first damage");
    // A put finds the name taken and keeps the damaged file until a read has moved it.
    davevaStoreRun(store->putShard(davevaStoreTestProject, blob, id));
    EXPECT_TRUE(davevaStoreRun(store->hasShard(davevaStoreTestProject, id)))
        << "existence alone is not checked";
    // This read does the work: it hashes the file, finds another name than the one asked for,
    // moves the file away and answers as if it were absent. With the name free again, the next put
    // can write the good bytes.
    EXPECT_FALSE(davevaStoreRun(store->shard(davevaStoreTestProject, id)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(davevaStoreFile(quarantined), davevaStoreBytes("first damage"));
    EXPECT_FALSE(davevaStoreRun(store->hasShard(davevaStoreTestProject, id)));

    // Filed again, damaged again: the newer copy replaces the older in quarantine.
    davevaStoreRun(store->putShard(davevaStoreTestProject, blob, id));
    EXPECT_EQ(davevaStoreRun(store->shard(davevaStoreTestProject, id)), blob);
    davevaStoreWrite(file, "second damage");
    EXPECT_FALSE(
        davevaStoreRun(store->verifiedBlob(DavevaShardStore::BlobKind::shard, davevaStoreTestProject, id)));
    // Quarantine holds one file for an identifier, so repeated damage to the same blob does not
    // pile up.
    EXPECT_EQ(davevaStoreFile(quarantined), davevaStoreBytes("second damage"));

    // Manifests have a quarantine of their own; a missing file is only missing.
    const Bytes manifestBlob = davevaStoreBytes("a manifest blob");
    const std::string manifestID = DavevaCrypto::blobID(manifestBlob);
    davevaStoreRun(store->putManifest(davevaStoreTestProject, manifestBlob, manifestID));
    davevaStoreWrite(
        store->blobPath(DavevaShardStore::BlobKind::manifest, davevaStoreTestProject, manifestID), "x");
    EXPECT_FALSE(davevaStoreRun(store->manifestBlob(davevaStoreTestProject, manifestID)));
    EXPECT_TRUE(fs::exists(projectFolder() / "manifests" / "quarantine" / manifestID));
    // The read before has moved the file away, so this one finds nothing at the path. Both answer
    // alike, and a caller cannot tell damaged from absent by the result.
    EXPECT_FALSE(davevaStoreRun(store->manifestBlob(davevaStoreTestProject, manifestID)));
}

TEST_F(DavevaShardStoreTest, OpensManifestsOnlyWithTheProjectsKey) {
    const DavevaManifest stored = manifest(DavevaStreamKind::history, std::nullopt, 1, 3);
    const std::string id = filed(stored).manifestID;
    EXPECT_EQ(davevaStoreRun(store->manifest(davevaStoreTestProject, id)), stored);

    haveKey = false;
    // The identifier is well formed, so the answer comes from looking for the file and not from
    // refusing the text. The lookup comes before the key is asked for.
    EXPECT_FALSE(davevaStoreRun(store->manifest(davevaStoreTestProject, std::string(64, 'a'))))
        << "an absent manifest needs no key";
    const DavevaStoreError error = davevaStoreFailure(store->manifest(davevaStoreTestProject, id));
    const auto* missing = davevaStoreCase<DavevaStoreError::KeyMissing>(error);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->projectUUID, davevaStoreTestProject);

    // A blob sealed under another key fails to open, and stays where it is.
    haveKey = true;
    // The name is the hash of the sealed bytes, so the store can file and check this blob without
    // being able to open it. Opening is what fails, with DavevaCryptoError. Because the bytes do
    // match their name, the blob is not damaged and does not go into quarantine.
    const Bytes foreign =
        stored.sealed(DavevaCrypto(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 1)))).ciphertext;
    const std::string foreignID = DavevaCrypto::blobID(foreign);
    davevaStoreRun(store->putManifest(davevaStoreTestProject, foreign, foreignID));
    EXPECT_THROW(davevaStoreRun(store->manifest(davevaStoreTestProject, foreignID)), DavevaCryptoError);
    EXPECT_TRUE(
        fs::exists(store->blobPath(DavevaShardStore::BlobKind::manifest, davevaStoreTestProject, foreignID)));
}

TEST_F(DavevaShardStoreTest, ListsTheMissingShardsOfAManifestInItsOrder) {
    const Bytes present = davevaStoreBytes("present");
    const std::string presentID = DavevaCrypto::blobID(present);
    davevaStoreRun(store->putShard(davevaStoreTestProject, present, presentID));
    const std::string absent = std::string(64, 'b');
    DavevaManifest m = manifest(DavevaStreamKind::history, std::nullopt, 1, 1);
    EXPECT_TRUE(davevaStoreRun(store->missingShards(m)).empty());
    // Duplicates are kept: with the stored shard between two mentions of the absent one, the
    // answer names the absent one twice. A caller that wants each shard once has to remove the
    // repeats itself.
    m.shards = {{absent, 1}, {presentID, 7}, {absent, 1}};
    EXPECT_EQ(davevaStoreRun(store->missingShards(m)), (std::vector<std::string>{absent, absent}));
}

TEST_F(DavevaShardStoreTest, HeadsMoveOnlyForwardAndOnlyToAStoredManifestOfTheirStream) {
    const DavevaHead first = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 1, 5));
    EXPECT_EQ(advance(first), first) << "a stream's first head is always taken";

    // Filing an equal manifest again gives an equal head, identifier included, so sealing the same
    // content under the same key gives the same bytes.
    const DavevaHead again = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 1, 5));
    EXPECT_EQ(again, first);
    DavevaStoreError error = davevaStoreFailure(store->advanceHead(again));
    // An equal place is stale too: a head must be strictly beyond the current one, so announcing
    // (1, 5) twice is refused the second time.
    const auto* stale = davevaStoreCase<DavevaStoreError::StaleHead>(error);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->current, first);
    EXPECT_EQ(stale->attempted, again);

    const DavevaHead older = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 1, 4));
    EXPECT_TRUE(davevaStoreCase<DavevaStoreError::StaleHead>(davevaStoreFailure(store->advanceHead(older))));
    // The generation is compared before the sequence, so (2, 1) follows (1, 5).
    const DavevaHead nextGeneration = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 2, 1));
    EXPECT_EQ(advance(nextGeneration), nextGeneration) << "a higher generation wins whatever its sequence";

    // What another computer might announce: a head naming no stored manifest, one that claims a
    // place its manifest does not have, one naming another stream's manifest.
    DavevaHead inflated = nextGeneration;
    // Were this taken on its word, no later generation could ever pass it and the stream would be
    // stuck.
    inflated.ownerGeneration = std::numeric_limits<std::uint64_t>::max();
    DavevaHead unknown = nextGeneration;
    unknown.manifestID = std::string(64, 'c');
    unknown.snapshotSeq = 9;
    // The manifest is really stored, and its place is the one claimed; only the key is rewritten
    // to point at the other stream. The check must therefore compare stream and session as well as
    // the numbers.
    DavevaHead otherStream = filed(manifest(DavevaStreamKind::history, std::nullopt, 3, 1));
    otherStream.key = nextGeneration.key;
    DavevaHead otherSession = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-2", 3, 1));
    otherSession.key.sessionID = "S-1";
    DavevaHead notAnID = nextGeneration;
    notAnID.manifestID = "../heads.json";
    notAnID.snapshotSeq = 2;
    // The current head is at (2, 1), and each of these claims a place beyond it: the highest
    // generation, (2, 9), (3, 1), (3, 1) and (2, 2). None is stale, so the refusal can only come
    // from checking the manifest.
    for (const DavevaHead& bad : {inflated, unknown, otherStream, otherSession, notAnID}) {
        SCOPED_TRACE(bad.manifestID);
        const DavevaStoreError refused = davevaStoreFailure(store->advanceHead(bad));
        const auto* unverified = davevaStoreCase<DavevaStoreError::UnverifiedHead>(refused);
        ASSERT_TRUE(unverified) << refused.what();
        EXPECT_EQ(unverified->attempted, bad);
    }
    const DavevaShardStore::HeadsTable table = davevaStoreRun(store->heads(davevaStoreTestProject));
    // One entry is left: the refused heads neither replaced it nor added a stream of their own,
    // and "S-2" was filed but never advanced.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(first.key), nextGeneration);

    // A head that could not be written is not served either: after a restart it would be gone.
    const DavevaHead unwritten = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 2, 3));
    fs::remove(projectFolder() / "heads.json");
    // A folder that is not empty stands where the file belongs, so the new file cannot be put in
    // its place and the write fails.
    fs::create_directories(projectFolder() / "heads.json" / "in the way");
    EXPECT_TRUE(davevaStoreCase<DavevaStoreError::IO>(davevaStoreFailure(store->advanceHead(unwritten))));
    // The table in memory still holds (2, 1), so a head is served only after it has been written.
    // That the same head is accepted further down shows that the failed attempt left nothing
    // behind that would make it stale.
    EXPECT_EQ(davevaStoreRun(store->heads(davevaStoreTestProject)).at(first.key), nextGeneration);
    fs::remove_all(projectFolder() / "heads.json");
    EXPECT_EQ(advance(unwritten), unwritten);
    EXPECT_EQ(davevaStoreRun(fresh()->heads(davevaStoreTestProject)).at(first.key), unwritten);

    // Without the key nothing can be checked, so nothing moves.
    haveKey = false;
    // The manifest is stored and its place is new; the missing key alone stops the head, because
    // its manifest cannot be opened to compare.
    const DavevaHead later = filed(manifest(DavevaStreamKind::worktreeSnapshot, "S-1", 2, 4));
    EXPECT_TRUE(davevaStoreCase<DavevaStoreError::KeyMissing>(davevaStoreFailure(store->advanceHead(later))));
}

TEST_F(DavevaShardStoreTest, WritesHeadsJSONCompactWithSortedKeysInStreamAndSessionOrder) {
    // The heads are advanced in another order than the file must show. Streams sort by name,
    // history before lock before worktreeSnapshot, and within a stream the sessions sort, so the
    // one starting with "a" precedes "b" although it came later.
    const DavevaHead worktree = filed(manifest(DavevaStreamKind::worktreeSnapshot, "b", 1, 2));
    // A quote and a backslash in the session show that strings are escaped in the file.
    const DavevaHead worktreeA = filed(manifest(DavevaStreamKind::worktreeSnapshot, "a\"\\", 1, 1));
    const DavevaHead history = filed(manifest(DavevaStreamKind::history, std::nullopt, 1, 1));
    // The largest 64-bit value must come out as all its digits, 18446744073709551615. A writer
    // that went through a double would round it, and a signed one would print it as negative.
    const DavevaHead lock =
        filed(manifest(DavevaStreamKind::lock, std::nullopt, std::numeric_limits<std::uint64_t>::max(), 7));
    advance(worktree);
    EXPECT_EQ(headsFile(), "[{\"key\":{\"projectUUID\":\"" + std::string(davevaStoreTestProject) +
                               "\",\"sessionID\":\"b\",\"stream\":\"worktreeSnapshot\"},\"keyMissing\":false,"
                               "\"manifestID\":\"" +
                               worktree.manifestID + "\",\"ownerGeneration\":1,\"snapshotSeq\":2}]");
    advance(worktreeA);
    advance(history);
    advance(lock);
    const std::string P = davevaStoreTestProject;
    EXPECT_EQ(
        headsFile(),
        "[{\"key\":{\"projectUUID\":\"" + P +
            "\",\"stream\":\"history\"},\"keyMissing\":false,\"manifestID\":\"" + history.manifestID +
            "\",\"ownerGeneration\":1,\"snapshotSeq\":1}," + "{\"key\":{\"projectUUID\":\"" + P +
            "\",\"stream\":\"lock\"},\"keyMissing\":false,\"manifestID\":\"" + lock.manifestID +
            "\",\"ownerGeneration\":18446744073709551615,\"snapshotSeq\":7}," +
            "{\"key\":{\"projectUUID\":\"" + P +
            "\",\"sessionID\":\"a\\\"\\\\\",\"stream\":\"worktreeSnapshot\"},\"keyMissing\":false,"
            "\"manifestID\":\"" +
            worktreeA.manifestID + "\",\"ownerGeneration\":1,\"snapshotSeq\":1}," +
            "{\"key\":{\"projectUUID\":\"" + P +
            "\",\"sessionID\":\"b\",\"stream\":\"worktreeSnapshot\"},\"keyMissing\":false,\"manifestID\":\"" +
            worktree.manifestID + "\",\"ownerGeneration\":1,\"snapshotSeq\":2}]");
    for (const fs::directory_entry& entry : fs::directory_iterator(projectFolder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();

    // A new run reads the same table back.
    const DavevaShardStore::HeadsTable table = davevaStoreRun(fresh()->heads(davevaStoreTestProject));
    // One side was parsed from disk, the other is what the first store holds in memory, so this
    // checks that writing and reading agree, for the escaped session and the largest generation
    // too.
    EXPECT_EQ(table, davevaStoreRun(store->heads(davevaStoreTestProject)));
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at(lock.key), lock);
}

TEST_F(DavevaShardStoreTest, ReadsHeadsJSONOnceAndTakesADamagedOneForNoHeads) {
    const std::string P = davevaStoreTestProject;
    // Written by hand: no "keyMissing", keys out of order, an unknown key.
    davevaStoreWrite(
        projectFolder() / "heads.json",
        "[ {\"snapshotSeq\": 3, \"ownerGeneration\": 1, \"manifestID\": \"" + std::string(64, 'd') +
            "\", \"extra\": [1], \"key\": {\"stream\": \"history\", \"projectUUID\": \"" + P +
            "\"}},\n {\"key\": {\"projectUUID\": \"" + P + "\", \"stream\": \"lock\"}, \"manifestID\": \"" +
            std::string(64, 'e') + "\", \"ownerGeneration\": 2, \"snapshotSeq\": 1, \"keyMissing\": true} ]");
    // The file is written before the store's first question about this project, because that
    // question is what loads it.
    const DavevaShardStore::HeadsTable table = davevaStoreRun(store->heads(P));
    ASSERT_EQ(table.size(), 2u);
    const DavevaHead& history =
        table.at(DavevaStreamKey{.projectUUID = P, .stream = DavevaStreamKind::history});
    // Absent from the first entry, so it takes its default; the second entry sets it to true and
    // is read as such.
    EXPECT_FALSE(history.keyMissing);
    EXPECT_EQ(history.snapshotSeq, 3u);
    EXPECT_TRUE(table.at(DavevaStreamKey{.projectUUID = P, .stream = DavevaStreamKind::lock}).keyMissing);
    // Read once per run: a later change of the file is not seen.
    davevaStoreWrite(projectFolder() / "heads.json", "[]");
    EXPECT_EQ(davevaStoreRun(store->heads(P)).size(), 2u);

    // Each is wrong at another level: no JSON, an object instead of the list, an entry lacking
    // required fields, a negative number for an unsigned field, and a stream of unknown name.
    const std::vector<std::string> damaged = {
        "not json", "{}", "[{\"key\":{\"projectUUID\":\"" + P + "\"},\"manifestID\":\"x\"}]",
        "[{\"key\":{\"projectUUID\":\"" + P +
            "\",\"stream\":\"history\"},\"manifestID\":\"x\",\"ownerGeneration\":-1,\"snapshotSeq\":0}]",
        "[{\"key\":{\"projectUUID\":\"" + P +
            "\",\"stream\":\"elsewhere\"},\"manifestID\":\"x\",\"ownerGeneration\":1,\"snapshotSeq\":0}]"};
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        davevaStoreWrite(projectFolder() / "heads.json", text);
        // A new store for each text, since one that has already loaded its heads would not look at
        // the file again.
        EXPECT_TRUE(davevaStoreRun(fresh()->heads(P)).empty());
    }
    // The next advance writes the file from what this run holds.
    store = fresh();
    const DavevaHead head = filed(manifest(DavevaStreamKind::history, std::nullopt, 1, 1));
    EXPECT_EQ(davevaStoreRun(store->advanceHead(head)), head);
    EXPECT_EQ(davevaStoreRun(fresh()->heads(P)).size(), 1u);
}

TEST_F(DavevaShardStoreTest, KnowsOnlyUUIDFoldersAndEvictsAProjectWhole) {
    const std::string other = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    // None of the next entries may count as a project: three folders whose names are no UUID, a
    // folder named by a lowercase UUID, and a plain file with a proper name. The empty folder
    // `other` does count, so a project needs no content to be known.
    fs::create_directories(root / "keys");
    fs::create_directories(root / ".hidden");
    fs::create_directories(root / "not-a-project");
    fs::create_directories(root / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e");
    davevaStoreWrite(root / "9A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "a file");
    fs::create_directories(root / other);
    const DavevaHead head = filed(manifest(DavevaStreamKind::history, std::nullopt, 1, 1));
    advance(head);
    std::vector<std::string> projects = davevaStoreRun(store->knownProjects());
    // The order in which a folder lists its entries is unspecified, so the names are sorted before
    // they are compared.
    std::sort(projects.begin(), projects.end());
    EXPECT_EQ(projects, (std::vector<std::string>{other, davevaStoreTestProject}));
    EXPECT_TRUE(davevaStoreRun(fresh()->knownProjects()).size() == 2u);

    davevaStoreRun(store->evict(davevaStoreTestProject));
    EXPECT_FALSE(fs::exists(projectFolder()));
    // The heads in memory must go together with the folder; otherwise the store would still serve
    // heads whose manifests are deleted.
    EXPECT_TRUE(davevaStoreRun(store->heads(davevaStoreTestProject)).empty());
    EXPECT_TRUE(fs::exists(root / "keys"));

    // A project without a folder only loses its cached heads.
    std::unique_ptr<DavevaShardStore> cached = fresh();
    // Filed through `store` but advanced through `cached`: the two share the root, so the second
    // finds the manifest on disk.
    const DavevaHead again = filed(manifest(DavevaStreamKind::history, std::nullopt, 1, 1));
    davevaStoreRun(cached->advanceHead(again));
    fs::remove_all(projectFolder());
    // With the folder gone the heads still come from memory, which proves that evict has something
    // left to clear.
    EXPECT_EQ(davevaStoreRun(cached->heads(davevaStoreTestProject)).size(), 1u);
    davevaStoreRun(cached->evict(davevaStoreTestProject));
    EXPECT_TRUE(davevaStoreRun(cached->heads(davevaStoreTestProject)).empty());

    // A root that was never created has no projects and raises nothing. This store is also made
    // without a key provider, which listing does not need.
    EXPECT_TRUE(
        davevaStoreRun(DavevaShardStore(pool.get_executor(), tmp.path / "absent").knownProjects()).empty());
}

// The payload's own sharding and assembling over this store, as the snapshots use it.
TEST_F(DavevaShardStoreTest, CarriesAShardedPayloadAndQuarantinesAPieceDamagedOnDisk) {
    // A hundred bytes more than one shard holds, so the payload splits into a full piece and a
    // short one.
    Bytes payload(DavevaPayload::shardSize + 100);
    // The quotient keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
    // is 1792 + 1, which is 1 modulo 256. Pieces put together at a wrong offset would therefore
    // show.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const DavevaCrypto crypto(key);
    const std::vector<DavevaManifest::ShardRef> shards =
        davevaStoreRun(DavevaPayload::shard(payload, davevaStoreTestProject, crypto, *store));
    ASSERT_EQ(shards.size(), 2u);
    // byteCount must be the size of the sealed file as it lies on disk.
    for (const DavevaManifest::ShardRef& shard : shards)
        EXPECT_EQ(fs::file_size(
                      store->blobPath(DavevaShardStore::BlobKind::shard, davevaStoreTestProject, shard.id)),
                  shard.byteCount);
    EXPECT_EQ(davevaStoreRun(DavevaPayload::assemble(shards, davevaStoreTestProject, crypto, *store)),
              payload);

    const fs::path damaged =
        store->blobPath(DavevaShardStore::BlobKind::shard, davevaStoreTestProject, shards[1].id);
    // The second piece is damaged and the first left whole, so the error has to name the right
    // shard and not simply the first of the list.
    davevaStoreWrite(damaged, "damaged on disk");
    try {
        davevaStoreRun(DavevaPayload::assemble(shards, davevaStoreTestProject, crypto, *store));
        ADD_FAILURE() << "a damaged shard was assembled";
    } catch (const DavevaRestoreError& error) {
        // std::get throws when the error is of another case, so the test fails then as well. The
        // store only reports the damaged shard as absent; assembling turns that into this error.
        EXPECT_EQ(std::get<DavevaRestoreError::MissingShard>(error.which()).id, shards[1].id);
    }
    EXPECT_TRUE(fs::exists(projectFolder() / "objects" / "quarantine" / shards[1].id));
    EXPECT_FALSE(fs::exists(damaged));
}

} // namespace
} // namespace morvane
