// The lock ledger's reading of a stored event, which arrives from other computers inside their
// sealed manifests. Any bytes either fail with a parse or coding error or give an event that
// writes itself back in one form and reads back equal; and the same bytes filed as the payload
// of a sealed ledger manifest, folded through a real content store, fail only in those ways too
// and fold to the table the event gives alone.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "FuzzSupport.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneProtocol/CBORCoding.h"

using namespace morvane;

namespace {

namespace asio = boost::asio;

constexpr const char* fuzzLedgerProject = "0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B";

const DavevaCrypto::ProjectKey& fuzzLedgerKey() {
    static const DavevaCrypto::ProjectKey key(std::vector<std::uint8_t>(32, 0x3d));
    return key;
}

template <class T> T fuzzLedgerRun(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

// Parse and coding errors are what a stranger's bytes may cause; anything else is a fault.
template <class Work> bool fuzzLedgerDecodes(Work work) {
    try {
        work();
        return true;
    } catch (const CBORParseError&) {
        return false;
    } catch (const CodingError&) {
        return false;
    }
}

std::optional<DavevaLockEvent> fuzzLedgerRecord(std::span<const std::uint8_t> input) {
    DavevaLockEvent event;
    if (!fuzzLedgerDecodes([&] { event = DavevaLockEvent::decode(input); })) return std::nullopt;
    const std::vector<std::uint8_t> written = event.canonicalCBOR();
    DavevaLockEvent back;
    try {
        back = DavevaLockEvent::decode(written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "what the ledger writes reads back");
    }
    FUZZ_CHECK(back == event, "an event reads back equal");
    FUZZ_CHECK(back.canonicalCBOR() == written, "an event has one written form");
    return event;
}

struct FuzzLedgerWorld {
    asio::io_context io;
    DavevaKeyProvider provider = [](const std::string&) { return std::optional(fuzzLedgerKey()); };
    std::shared_ptr<DavevaShardStore> store =
        std::make_shared<DavevaShardStore>(io.get_executor(), fuzz::scratchFolder() / "daveva", provider);
    DavevaLockLedger ledger{io.get_executor(), store, provider};
    std::uint64_t nextSeq = 1;
};

// The bytes as the one event of a ledger manifest chain: sealed as its piece, the manifest
// sealed and filed, made the head, then folded as any computer folds a replicated ledger.
void fuzzLedgerFold(std::span<const std::uint8_t> input, const std::optional<DavevaLockEvent>& decoded) {
    static FuzzLedgerWorld world;
    const DavevaCrypto crypto(fuzzLedgerKey());
    const std::vector<std::uint8_t> payload(input.begin(), input.end());
    DavevaManifest manifest;
    manifest.project.uuid = fuzzLedgerProject;
    manifest.stream = DavevaStreamKind::lock;
    manifest.ownerDeviceID = "fuzz";
    manifest.ownerGeneration = 1;
    manifest.snapshotSeq = world.nextSeq++;
    manifest.payloadKind = DavevaPayloadKind::lockEvent;
    manifest.shards =
        fuzzLedgerRun(world.io, DavevaPayload::shard(payload, fuzzLedgerProject, crypto, *world.store));
    const DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
    fuzzLedgerRun(world.io, world.store->putManifest(fuzzLedgerProject, sealed.ciphertext, sealed.id));
    fuzzLedgerRun(world.io, world.store->advanceHead(manifest.head(sealed.id)));

    DavevaLockFold folded;
    const bool read =
        fuzzLedgerDecodes([&] { folded = fuzzLedgerRun(world.io, world.ledger.fold(fuzzLedgerProject)); });
    FUZZ_CHECK(read == decoded.has_value(), "the fold reads exactly the records that decode");
    if (!read) return;
    FUZZ_CHECK(folded == DavevaLockLedger::fold(std::vector<DavevaLockLedgerEntry>{{1, *decoded}}),
               "the fold is the event's own replay");
    for (const auto& [ref, domain] : folded.domains)
        folded.observedBlockedPaths(ref, [](const std::vector<DavevaHead>& heads) { return heads.empty(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::optional<DavevaLockEvent> decoded = fuzzLedgerRecord(input);
    fuzzLedgerFold(input, decoded);
    return 0;
}
