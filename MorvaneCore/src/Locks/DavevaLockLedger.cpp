#include "MorvaneCore/Locks/DavevaLockLedger.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/strand.hpp>

#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

using DavevaLockLedgerKind = DavevaLockEvent::Kind;

std::string davevaLockLedgerUUID(std::string_view text) {
    std::optional<std::string> uuid = parseUUIDString(text);
    if (!uuid) throw std::invalid_argument("A Daveva project is named by a UUID");
    return std::move(*uuid);
}

// A clock set before 1970 writes 0 rather than wrapping around to a time far in the future.
std::uint64_t davevaLockLedgerNowMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The owner generation of an event chained onto `prior`. A writer never goes below the head it
// chains onto (that event would sort behind its own parent), and a change of authority goes
// above it, so that the heads two authorities write can never stand at one position.
std::uint64_t davevaLockLedgerGeneration(DavevaLockLedgerKind kind, std::uint64_t asked,
                                         const std::optional<DavevaHead>& prior) {
    if (!prior) return asked;
    if (kind == DavevaLockLedgerKind::authorityChanged) {
        const std::uint64_t above = prior->ownerGeneration == std::numeric_limits<std::uint64_t>::max()
                                        ? prior->ownerGeneration
                                        : prior->ownerGeneration + 1;
        return std::max(asked, above);
    }
    return std::max(asked, prior->ownerGeneration);
}

// One try at an append: either the head it made, or the head that came first.
struct DavevaLockLedgerPlacement {
    std::optional<DavevaHead> made;
    DavevaHead attempted;
    std::optional<DavevaHead> current;
};

} // namespace

struct DavevaLockLedger::Bodies {
    using Self = DavevaLockLedger*;

    static DavevaCrypto cryptoFor(const DavevaLockLedger& self, const std::string& uuid) {
        std::optional<DavevaCrypto::KeyRing> key =
            self.keyProvider_ ? self.keyProvider_(uuid) : std::optional<DavevaCrypto::KeyRing>{};
        if (!key) throw DavevaStoreError(DavevaStoreError::KeyMissing{uuid});
        return DavevaCrypto(*key);
    }

    static asio::awaitable<std::optional<DavevaHead>> streamHead(Self self, std::string uuid) {
        auto reading = self->store_->heads(uuid);
        const DavevaShardStore::HeadsTable heads = co_await std::move(reading);
        const auto head = heads.find(streamKey(uuid));
        if (head == heads.end()) co_return std::nullopt;
        co_return head->second;
    }

    // Numbers the event on top of `prior`, files it and advances the head, unless the head has
    // moved from `prior` by then: the event would otherwise land beside the one that moved it.
    static asio::awaitable<DavevaLockLedgerPlacement>
    place(Self self, DavevaLockEvent event, const DavevaManifest::ProjectRef& project,
          const std::string& uuid, const std::string& ownerDeviceID, std::uint64_t generation,
          const DavevaCrypto& crypto, std::optional<DavevaHead> prior) {
        const std::uint64_t ownerGeneration = davevaLockLedgerGeneration(event.kind, generation, prior);
        event.ledgerSeq = prior && prior->ownerGeneration == ownerGeneration ? prior->snapshotSeq + 1 : 1;
        const std::vector<std::uint8_t> payload = event.canonicalCBOR();
        auto sharding = DavevaPayload::shard(payload, uuid, crypto, *self->store_);
        std::vector<DavevaManifest::ShardRef> shards = co_await std::move(sharding);

        DavevaManifest manifest;
        manifest.v = 1;
        manifest.project = project;
        manifest.project.uuid = uuid;
        manifest.stream = DavevaStreamKind::lock;
        manifest.branch = event.domainRef;
        manifest.ownerDeviceID = ownerDeviceID;
        manifest.ownerGeneration = ownerGeneration;
        manifest.snapshotSeq = event.ledgerSeq;
        // A snapshot carries the whole table, folded at exactly `prior`: no fold reads past it,
        // so it starts the chain afresh, and a computer catching up stops at it rather than
        // needing the events behind it, which collection can then drop.
        if (prior && event.kind != DavevaLockLedgerKind::snapshot)
            manifest.parentManifest = prior->manifestID;
        manifest.indexUnavailable = false;
        manifest.payloadKind = DavevaPayloadKind::lockEvent;
        manifest.shards = std::move(shards);
        manifest.createdAtMs = davevaLockLedgerNowMs();
        DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
        auto filing = self->store_->putManifest(uuid, std::move(sealed.ciphertext), sealed.id);
        co_await std::move(filing);

        DavevaLockLedgerPlacement placement{
            .made = std::nullopt, .attempted = manifest.head(sealed.id), .current = std::nullopt};
        auto rereading = streamHead(self, uuid);
        std::optional<DavevaHead> now = co_await std::move(rereading);
        if (now != prior) {
            placement.current = std::move(now);
            co_return placement;
        }
        bool lost = false;
        try {
            // Only over `prior`: a head of the same position written meanwhile may compare
            // newer or older, but it is another event's and must stay.
            auto advancing = self->store_->advanceHeadFrom(prior, placement.attempted);
            placement.made = co_await std::move(advancing);
        } catch (const DavevaStoreError& error) {
            const auto* stale = std::get_if<DavevaStoreError::StaleHead>(&error.which());
            if (!stale) throw;
            placement.current = stale->current;
            lost = true;
        }
        if (lost) placement.made.reset();
        co_return placement;
    }

    [[noreturn]] static void raiseLost(const DavevaLockLedgerPlacement& last) {
        throw DavevaStoreError(
            DavevaStoreError::StaleHead{last.current.value_or(last.attempted), last.attempted});
    }

    static asio::awaitable<DavevaLockFold> walk(Self self, std::string uuid, DavevaHead head,
                                                const DavevaCrypto& crypto) {
        std::vector<DavevaLockLedgerEntry> entries;
        std::string cursor = head.manifestID;
        // Manifests are named by their content, parent link included, so the chain has no cycle.
        for (;;) {
            auto reading = self->store_->manifest(uuid, cursor);
            std::optional<DavevaManifest> manifest = co_await std::move(reading);
            if (!manifest) throw DavevaRestoreError(DavevaRestoreError::MissingManifest{cursor});
            auto assembling = DavevaPayload::assemble(manifest->shards, uuid, crypto, *self->store_);
            const std::vector<std::uint8_t> payload = co_await std::move(assembling);
            DavevaLockEvent event = DavevaLockEvent::decode(payload);
            const bool snapshot = event.kind == DavevaLockLedgerKind::snapshot;
            entries.push_back(DavevaLockLedgerEntry{manifest->ownerGeneration, std::move(event)});
            if (snapshot || !manifest->parentManifest) break;
            cursor = std::move(*manifest->parentManifest);
        }
        std::reverse(entries.begin(), entries.end());
        co_return DavevaLockLedger::fold(entries);
    }

    static asio::awaitable<DavevaHead> append(Self self, DavevaLockEvent event,
                                              DavevaManifest::ProjectRef project, std::string ownerDeviceID,
                                              std::uint64_t generation) {
        const std::string uuid = davevaLockLedgerUUID(project.uuid);
        const DavevaCrypto crypto = cryptoFor(*self, uuid);
        DavevaLockLedgerPlacement last;
        for (int attempt = 0; attempt < appendAttempts; ++attempt) {
            auto reading = streamHead(self, uuid);
            std::optional<DavevaHead> prior = co_await std::move(reading);
            auto placing =
                place(self, event, project, uuid, ownerDeviceID, generation, crypto, std::move(prior));
            last = co_await std::move(placing);
            if (last.made) co_return std::move(*last.made);
        }
        raiseLost(last);
    }

    static asio::awaitable<DavevaLockFold> fold(Self self, std::string projectUUID) {
        const std::string uuid = davevaLockLedgerUUID(projectUUID);
        auto reading = streamHead(self, uuid);
        std::optional<DavevaHead> head = co_await std::move(reading);
        if (!head) co_return DavevaLockFold{};
        const DavevaCrypto crypto = cryptoFor(*self, uuid);
        auto walking = walk(self, uuid, std::move(*head), crypto);
        co_return co_await std::move(walking);
    }

    static asio::awaitable<std::optional<DavevaHead>> compact(Self self, DavevaManifest::ProjectRef project,
                                                              std::string ownerDeviceID,
                                                              std::uint64_t generation) {
        const std::string uuid = davevaLockLedgerUUID(project.uuid);
        DavevaLockLedgerPlacement last;
        for (int attempt = 0; attempt < appendAttempts; ++attempt) {
            auto reading = streamHead(self, uuid);
            std::optional<DavevaHead> prior = co_await std::move(reading);
            if (!prior) co_return std::nullopt;
            const DavevaCrypto crypto = cryptoFor(*self, uuid);
            // Folded at exactly the head it is chained onto: a snapshot of an older head would
            // hide the events between the two from every later fold.
            DavevaLockEvent snapshot;
            snapshot.kind = DavevaLockLedgerKind::snapshot;
            snapshot.deviceID = ownerDeviceID;
            auto walking = walk(self, uuid, *prior, crypto);
            snapshot.table = co_await std::move(walking);
            auto placing = place(self, std::move(snapshot), project, uuid, ownerDeviceID, generation, crypto,
                                 std::move(prior));
            last = co_await std::move(placing);
            if (last.made) co_return std::move(last.made);
        }
        raiseLost(last);
    }
};

DavevaLockLedger::DavevaLockLedger(asio::any_io_executor executor, std::shared_ptr<DavevaShardStore> store,
                                   DavevaKeyProvider keyProvider)
    : strand_(asio::make_strand(std::move(executor))), store_(std::move(store)),
      keyProvider_(std::move(keyProvider)) {}

DavevaStreamKey DavevaLockLedger::streamKey(const std::string& projectUUID) {
    return DavevaStreamKey{
        .projectUUID = projectUUID, .stream = DavevaStreamKind::lock, .sessionID = std::nullopt};
}

asio::awaitable<DavevaHead> DavevaLockLedger::append(DavevaLockEvent event,
                                                     DavevaManifest::ProjectRef project,
                                                     std::string ownerDeviceID, std::uint64_t generation) {
    co_return co_await onStrand(strand_, &Bodies::append, this, std::move(event), std::move(project),
                                std::move(ownerDeviceID), generation);
}

asio::awaitable<DavevaLockFold> DavevaLockLedger::fold(std::string projectUUID) {
    co_return co_await onStrand(strand_, &Bodies::fold, this, std::move(projectUUID));
}

asio::awaitable<std::optional<DavevaHead>> DavevaLockLedger::compact(DavevaManifest::ProjectRef project,
                                                                     std::string ownerDeviceID,
                                                                     std::uint64_t generation) {
    co_return co_await onStrand(strand_, &Bodies::compact, this, std::move(project), std::move(ownerDeviceID),
                                generation);
}

} // namespace morvane
