// Payload shards over an in-memory store that checks names as the content store does: sizes
// around the 2 MiB boundary, shared pieces stored once, and every way a shard can be bad.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// First half of every key in the test store. Sharding and assembling both use it, so the tests can
// look up, damage or erase a file by this text and the shard's id.
constexpr const char* davevaPayloadTestProject = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D";
constexpr std::size_t davevaPayloadMiB = 1024 * 1024;

// Files keyed by (project, id), refusing a blob whose identifier is not its name, never
// overwriting one; a quarantined file leaves the objects.
struct DavevaPayloadTestStore final : DavevaShardStorage {
    // Open to the tests, which erase or change entries here directly to play a lost or damaged
    // file.
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> objects;
    // Holds the bytes as they were when the file was set aside, so a test can compare them with
    // the damage it made.
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> quarantined;
    std::vector<std::string> asked; // every id handed to any operation
    int puts = 0;
    // puts is raised before it is compared and so starts at 1; the default of -1 never matches and
    // no put fails.
    int failPutNumber = -1; // the 1-based put that fails

    asio::awaitable<void> putShard(std::string projectUUID, std::vector<std::uint8_t> blob,
                                   std::string id) override {
        // Recorded before any check, so an id that is then refused still shows up in the list.
        asked.push_back(id);
        // Fails before anything is stored: the failing put counts in puts but leaves no object.
        if (++puts == failPutNumber) throw std::runtime_error("disk full");
        if (DavevaCrypto::blobID(blob) != id) throw std::runtime_error("identifier mismatch");
        // try_emplace leaves an existing entry as it is, so filing the same piece twice keeps one
        // object.
        objects.try_emplace({std::move(projectUUID), std::move(id)}, std::move(blob));
        co_return;
    }
    // An absent shard is an empty optional and not an exception. The bytes are returned as a copy
    // and without comparing them to their name, so finding damage is left to the code under test.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> readShard(std::string projectUUID,
                                                                        std::string id) override {
        asked.push_back(id);
        const auto found = objects.find({projectUUID, id});
        if (found == objects.end()) co_return std::nullopt;
        co_return found->second;
    }
    asio::awaitable<void> quarantineShard(std::string projectUUID, std::string id) override {
        asked.push_back(id);
        // extract takes the entry out of the map without copying the bytes. For an unknown id the
        // node is empty and nothing further happens.
        auto node = objects.extract({projectUUID, id});
        if (node) quarantined.insert({node.key(), std::move(node.mapped())});
        co_return;
    }
};

// Runs one coroutine to its end on a context of its own. co_spawn only queues the work; run()
// carries it out and returns when none is left, so get() does not wait. An exception from the
// coroutine comes out of get() with its own type, which the failure tests rely on.
template <class T> T davevaPayloadRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// computer and a failing case can be repeated.
std::vector<std::uint8_t> davevaPayloadBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// The fill byte stands for a project: equal fills give equal keys, different fills keys that
// cannot open each other's shards.
DavevaCrypto davevaPayloadCrypto(std::uint8_t fill) {
    return DavevaCrypto(DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, fill)));
}

// The span does not own the payload. That is enough because the coroutine finishes inside this
// call, while the caller's buffer still exists.
std::vector<DavevaManifest::ShardRef> davevaPayloadShard(std::span<const std::uint8_t> payload,
                                                         const DavevaCrypto& crypto,
                                                         DavevaShardStorage& store) {
    return davevaPayloadRun(DavevaPayload::shard(payload, davevaPayloadTestProject, crypto, store));
}

std::vector<std::uint8_t> davevaPayloadAssemble(std::vector<DavevaManifest::ShardRef> shards,
                                                const DavevaCrypto& crypto, DavevaShardStorage& store) {
    return davevaPayloadRun(
        DavevaPayload::assemble(std::move(shards), davevaPayloadTestProject, crypto, store));
}

// Turns only a DavevaRestoreError into a value. An empty result means the payload was assembled;
// other exceptions, DavevaCryptoError among them, pass through to the test.
std::optional<DavevaRestoreError> davevaPayloadAssembleFailure(std::vector<DavevaManifest::ShardRef> shards,
                                                               const DavevaCrypto& crypto,
                                                               DavevaShardStorage& store) {
    try {
        davevaPayloadAssemble(std::move(shards), crypto, store);
    } catch (const DavevaRestoreError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(DavevaPayloadShard, CutsAtTwoMiBAndAssemblesBackByteForByte) {
    const DavevaCrypto crypto = davevaPayloadCrypto(1);
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> byteCounts;
    };
    // A sealed piece is 28 bytes longer than its content: 1 byte gives 29, and 2 MiB = 2097152
    // gives 2097180. 5 MiB are cut into 2 + 2 + 1 MiB. An empty payload has no shards at all, and
    // exactly 2 MiB gives one shard with no empty piece after it.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {29}},
        {2 * davevaPayloadMiB - 1, {2097179}},
        {2 * davevaPayloadMiB, {2097180}},
        {2 * davevaPayloadMiB + 1, {2097180, 29}},
        {5 * davevaPayloadMiB, {2097180, 2097180, davevaPayloadMiB + 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        DavevaPayloadTestStore store;
        const auto payload = davevaPayloadBytes(c.size, static_cast<unsigned>(c.size));
        const auto shards = davevaPayloadShard(payload, crypto, store);
        std::vector<std::uint64_t> byteCounts;
        for (const auto& shard : shards) {
            byteCounts.push_back(shard.byteCount);
            // byteCount is the size of the sealed file, not of the content. at() throws if the
            // listed shard was never stored.
            EXPECT_EQ(store.objects.at({davevaPayloadTestProject, shard.id}).size(), shard.byteCount);
        }
        EXPECT_EQ(byteCounts, c.byteCounts);
        // The pieces hold different pseudo-random bytes and so have different ids; equal numbers
        // mean that no listed shard is missing and nothing else was stored.
        EXPECT_EQ(store.objects.size(), shards.size());
        EXPECT_EQ(davevaPayloadAssemble(shards, crypto, store), payload);
    }
}

TEST(DavevaPayloadShard, StoresARepeatedPieceOnceAndListsItTwice) {
    const DavevaCrypto crypto = davevaPayloadCrypto(2);
    DavevaPayloadTestStore store;
    auto payload = davevaPayloadBytes(2 * davevaPayloadMiB, 5);
    payload.insert(payload.end(), payload.begin(), payload.end());
    const auto shards = davevaPayloadShard(payload, crypto, store);
    ASSERT_EQ(shards.size(), 2u);
    // Equal content sealed under one key gives an equal id and size. The list still needs both
    // entries, since assembling joins the pieces in list order.
    EXPECT_EQ(shards[0], shards[1]);
    EXPECT_EQ(store.objects.size(), 1u);
    EXPECT_EQ(davevaPayloadAssemble(shards, crypto, store), payload);
}

TEST(DavevaPayloadShard, StopsAtTheFirstFailingWriteKeepingWhatWasFiled) {
    const DavevaCrypto crypto = davevaPayloadCrypto(3);
    DavevaPayloadTestStore store;
    // 5 MiB make three pieces, so a failure at the second leaves one that must never be tried. The
    // first stays in the store; nothing is rolled back.
    store.failPutNumber = 2;
    const auto payload = davevaPayloadBytes(5 * davevaPayloadMiB, 6);
    EXPECT_THROW(davevaPayloadShard(payload, crypto, store), std::runtime_error);
    EXPECT_EQ(store.puts, 2) << "no piece after the failing one";
    EXPECT_EQ(store.objects.size(), 1u);
}

TEST(DavevaPayloadAssemble, FailsOnAMissingDamagedMisnamedOrForeignShard) {
    const DavevaCrypto crypto = davevaPayloadCrypto(4);
    // 100 bytes over the boundary make two shards, so the cases below can use both shards[0] and
    // shards[1].
    const auto payload = davevaPayloadBytes(2 * davevaPayloadMiB + 100, 7);
    const auto missingError = [](const std::string& id) {
        return DavevaRestoreError(DavevaRestoreError::MissingShard{id});
    };

    {
        SCOPED_TRACE("missing");
        DavevaPayloadTestStore store;
        const auto shards = davevaPayloadShard(payload, crypto, store);
        // Takes the second shard, so the failure comes after the first one could be read, and the
        // error has to name the right id.
        store.objects.erase({davevaPayloadTestProject, shards[1].id});
        EXPECT_EQ(davevaPayloadAssembleFailure(shards, crypto, store), missingError(shards[1].id));
    }
    {
        SCOPED_TRACE("overwritten with other bytes");
        DavevaPayloadTestStore store;
        const auto shards = davevaPayloadShard(payload, crypto, store);
        auto& file = store.objects.at({davevaPayloadTestProject, shards[0].id});
        file[40] ^= 0xFF;
        // A copy, because file refers to an entry of the store: quarantining removes that entry
        // and the reference would be left dangling.
        const auto damaged = file;
        // Damage is reported in the same way as absence. The bad file must also leave the objects,
        // since the store does not overwrite and a good copy put later under that name would be
        // ignored.
        EXPECT_EQ(davevaPayloadAssembleFailure(shards, crypto, store), missingError(shards[0].id));
        EXPECT_FALSE(store.objects.contains({davevaPayloadTestProject, shards[0].id}));
        EXPECT_EQ(store.quarantined.at({davevaPayloadTestProject, shards[0].id}), damaged);
    }
    {
        SCOPED_TRACE("sealed under another project's key, stored under its right name");
        DavevaPayloadTestStore store;
        // Sealed with fill 5 and opened with fill 4. The id fits the bytes, so the name check
        // passes and the failure has to come from decryption.
        const auto shards = davevaPayloadShard(payload, davevaPayloadCrypto(5), store);
        // The failure helper catches only DavevaRestoreError, so this error is caught here.
        try {
            davevaPayloadAssemble(shards, crypto, store);
            ADD_FAILURE() << "assembled";
        } catch (const DavevaCryptoError& error) {
            EXPECT_EQ(error, DavevaCryptoError(DavevaCryptoError::IntegrityFailure{}));
        }
        EXPECT_TRUE(store.quarantined.empty()) << "the file matches its name";
    }
    {
        // A manifest from another computer names its shards; a name that is no identifier
        // must never reach the store, where it would become a path.
        SCOPED_TRACE("names that are no identifiers");
        // Each fails for a reason of its own: characters of a path, capitals at the right length,
        // one character too few, one too many, and nothing at all.
        for (const std::string& id : {std::string("../../keys/secret"), std::string(64, 'A'),
                                      std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
            DavevaPayloadTestStore store;
            EXPECT_EQ(davevaPayloadAssembleFailure({{.id = id, .byteCount = 29}}, crypto, store),
                      missingError(id));
            // Reads and quarantines both record their id, so an empty list shows that the name was
            // refused before any store operation.
            EXPECT_TRUE(store.asked.empty());
        }
    }
    {
        SCOPED_TRACE("empty list");
        DavevaPayloadTestStore store;
        // The way back for the empty payload, which was cut into no shards: an empty result and no
        // error.
        EXPECT_TRUE(davevaPayloadAssemble({}, crypto, store).empty());
    }
}

} // namespace
} // namespace morvane
