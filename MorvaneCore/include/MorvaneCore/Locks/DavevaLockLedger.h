#pragma once

// The durable, replicated history of every project's file locks. Each change is one event,
// sealed into one manifest of the project's `lock` stream in the content store, chained to the
// stream's previous head; the stream replicates like every other, and folding it back from its
// head to the newest compaction snapshot gives every computer that holds it the same lock table.
// A snapshot names no parent: it starts the chain afresh, so that a computer catching up stops
// there and collection can drop the events behind it.
//
// Every append chains onto the stream's current head: one that lost a race (another append, or a
// replicated head, moved the stream first) is numbered and chained again on the new head, so an
// event the lock manager applied is never dropped here. A change of authority moves the owner
// generation past the stream head's and every later event keeps it, so that two writers of the
// stream end at heads of different positions and the newer one wins everywhere.
//
// An actor: every operation hops onto its strand; it suspends at each call of the store, and
// keeps nothing between calls (no heads, events or folds).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

class DavevaShardStore;

class DavevaLockLedger {
public:
    // How often one append is numbered and chained again after losing its head to another.
    static constexpr int appendAttempts = 8;

    // `executor` is the engine's (sealing and opening run here); the strand is made from it.
    // Touches nothing.
    DavevaLockLedger(boost::asio::any_io_executor executor, std::shared_ptr<DavevaShardStore> store,
                     DavevaKeyProvider keyProvider);
    DavevaLockLedger(const DavevaLockLedger&) = delete;
    DavevaLockLedger& operator=(const DavevaLockLedger&) = delete;

    // Numbers the event, seals and stores it as the next manifest of the project's lock stream
    // and makes that the stream's head, which it answers. The owner generation is `generation`
    // or the head's when that is greater; for `authorityChanged` it is above the head's. The
    // sequence number follows the head's within one generation and starts at 1 in a newer one;
    // the event's own `ledgerSeq` is replaced. Raises DavevaStoreError::KeyMissing without the
    // project's key (nothing written); StaleHead when the head kept moving under every attempt;
    // what encoding, sealing and the store raise. Pieces and manifests stored by a failed or
    // lost attempt stay unreferenced, for garbage collection.
    boost::asio::awaitable<DavevaHead> append(DavevaLockEvent event, DavevaManifest::ProjectRef project,
                                              std::string ownerDeviceID, std::uint64_t generation);

    // The project's lock table as its lock stream's head gives it: the events from the newest
    // snapshot on, replayed oldest first. No head: the empty table, without asking for the key.
    // Raises DavevaStoreError::KeyMissing without the key; DavevaRestoreError::MissingManifest
    // for a manifest of the walk that is absent or damaged, MissingShard for a piece; what
    // opening and decoding raise. Nothing partial is answered.
    boost::asio::awaitable<DavevaLockFold> fold(std::string projectUUID);

    // The table that `entries`, oldest first, give. Within a generation only rising sequence
    // numbers count; an older generation than one replayed is skipped, a newer one restarts the
    // numbering. Never raises.
    static DavevaLockFold fold(const std::vector<DavevaLockLedgerEntry>& entries);

    // Folds the project and appends the table as a `snapshot` event, a manifest without parent,
    // so that later folds and syncs stop there; answers the new head, or nothing (writing nothing) when the
    // project has no lock stream. A snapshot that loses its head to another append is folded again on the new
    // head, so it never hides the event that won. Raises what `fold` and `append` raise.
    boost::asio::awaitable<std::optional<DavevaHead>>
    compact(DavevaManifest::ProjectRef project, std::string ownerDeviceID, std::uint64_t generation);

    // The key of a project's lock stream: one per project, shared by all its domains.
    static DavevaStreamKey streamKey(const std::string& projectUUID);

private:
    struct Bodies;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<DavevaShardStore> store_;
    DavevaKeyProvider keyProvider_;
};

} // namespace morvane
