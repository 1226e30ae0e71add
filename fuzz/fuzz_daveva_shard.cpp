// The shard reader over whatever a file of the content store holds. Input: one byte choosing the
// case, then the file bytes:
//   0: one file named by its own bytes' identifier;
//   1: one file named by another identifier;
//   2: a byte n, then two files named by their own identifiers, the first n % (rest + 1) bytes
//      of the rest and what follows.
// A verified read gives a file's bytes exactly when they hash to its name, and otherwise moves
// the file into quarantine; assembling gives the opened pieces joined in order, fails with a
// sealing error for a piece that does not open under the key, and with a missing shard naming
// the piece whose bytes do not match its name. Nothing else is ever raised.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "FuzzSupport.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"

using namespace morvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using FuzzShardBytes = std::vector<std::uint8_t>;

constexpr const char* fuzzShardProject = "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D";

struct FuzzShardRig {
    asio::io_context io;
    DavevaShardStore store{io.get_executor(), fuzz::scratchFolder() / "daveva"};
    // The key the seed corpus's sealed pieces were sealed under.
    DavevaCrypto crypto{DavevaCrypto::ProjectKey(std::vector<std::uint8_t>(32, 0x42))};

    template <class T> T run(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    }
    fs::path file(const std::string& id) const {
        return store.blobPath(DavevaShardStore::BlobKind::shard, fuzzShardProject, id);
    }
    void place(const std::string& id, const FuzzShardBytes& bytes) const {
        fs::create_directories(file(id).parent_path());
        std::ofstream(file(id), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

FuzzShardRig& fuzzShardRig() {
    static FuzzShardRig rig;
    return rig;
}

std::optional<FuzzShardBytes> fuzzShardOpen(const DavevaCrypto& crypto, const FuzzShardBytes& blob) {
    try {
        return crypto.open(blob);
    } catch (const DavevaCryptoError&) {
        return std::nullopt;
    }
}

struct FuzzShardPiece {
    std::string name;
    FuzzShardBytes bytes;
};

void fuzzShardCheck(FuzzShardRig& rig, const std::vector<FuzzShardPiece>& pieces) {
    std::vector<DavevaManifest::ShardRef> refs;
    for (const FuzzShardPiece& piece : pieces)
        refs.push_back({piece.name, piece.bytes.size()});

    // What assembling must give: the first piece that is damaged or does not open decides.
    std::optional<std::string> missing;
    bool sealing = false;
    FuzzShardBytes joined;
    for (const FuzzShardPiece& piece : pieces) {
        if (DavevaCrypto::blobID(piece.bytes) != piece.name) {
            missing = piece.name;
            break;
        }
        const std::optional<FuzzShardBytes> plain = fuzzShardOpen(rig.crypto, piece.bytes);
        if (!plain) {
            sealing = true;
            break;
        }
        joined.insert(joined.end(), plain->begin(), plain->end());
    }
    for (const FuzzShardPiece& piece : pieces)
        rig.place(piece.name, piece.bytes);
    try {
        const FuzzShardBytes assembled =
            rig.run(DavevaPayload::assemble(refs, fuzzShardProject, rig.crypto, rig.store));
        FUZZ_CHECK(!missing && !sealing, "assembling fails for a damaged or foreign piece");
        FUZZ_CHECK(assembled == joined, "assembling joins the opened pieces in order");
    } catch (const DavevaRestoreError& error) {
        const auto* shard = std::get_if<DavevaRestoreError::MissingShard>(&error.which());
        FUZZ_CHECK(shard && missing && shard->id == *missing, "a missing shard names the damaged piece");
    } catch (const DavevaCryptoError&) {
        FUZZ_CHECK(sealing && !missing, "a sealing error only for a piece that does not open");
    }

    for (const FuzzShardPiece& piece : pieces) {
        rig.place(piece.name, piece.bytes);
        const std::optional<FuzzShardBytes> read =
            rig.run(rig.store.verifiedBlob(DavevaShardStore::BlobKind::shard, fuzzShardProject, piece.name));
        const bool intact = DavevaCrypto::blobID(piece.bytes) == piece.name;
        FUZZ_CHECK(read.has_value() == intact, "a verified read answers exactly the intact file");
        if (read) FUZZ_CHECK(*read == piece.bytes, "a verified read gives the file's bytes");
        std::error_code ignored;
        FUZZ_CHECK(intact == fs::exists(rig.file(piece.name), ignored), "a damaged file leaves its place");
        if (!intact) {
            const fs::path quarantined =
                rig.file(piece.name).parent_path().parent_path() / "quarantine" / piece.name;
            std::ifstream in(quarantined, std::ios::binary);
            const FuzzShardBytes kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            FUZZ_CHECK(kept == piece.bytes, "a damaged file is kept whole in quarantine");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FuzzShardRig& rig = fuzzShardRig();
    const FuzzShardBytes rest(data + 1, data + size);
    std::vector<FuzzShardPiece> pieces;
    switch (data[0] % 3) {
    case 0:
        pieces.push_back({DavevaCrypto::blobID(rest), rest});
        break;
    case 1: {
        FuzzShardBytes other = rest;
        other.push_back(0);
        pieces.push_back({DavevaCrypto::blobID(other), rest});
        break;
    }
    default: {
        if (rest.empty()) return 0;
        const std::size_t split = rest[0] % rest.size();
        const FuzzShardBytes first(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(split));
        const FuzzShardBytes second(rest.begin() + 1 + static_cast<std::ptrdiff_t>(split), rest.end());
        pieces.push_back({DavevaCrypto::blobID(first), first});
        pieces.push_back({DavevaCrypto::blobID(second), second});
    }
    }
    fuzzShardCheck(rig, pieces);
    std::error_code ignored;
    fs::remove_all(rig.store.root() / fuzzShardProject, ignored);
    return 0;
}
