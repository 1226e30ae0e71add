/*
 * Rebuilds the lock table by replaying ledger entries, oldest first: who holds each path, who
 * waits, and which released paths are fenced. The loop in fold tracks generation and sequence
 * number, skips entries at or behind that position, and hands the others to a helper that changes
 * the table. A skipped entry is not revisited, so the order of the input matters.
 */
#include <algorithm>
#include <utility>

#include "MorvaneCore/Locks/DavevaLockLedger.h"

namespace morvane {

namespace {

using DavevaLockLedgerFoldKind = DavevaLockEvent::Kind;

void davevaLockLedgerDropWaiters(DavevaLockFold::Domain& domain, const std::string& sessionID) {
    std::erase_if(domain.waiters,
                  [&](const DavevaLockFold::Waiter& waiter) { return waiter.sessionID == sessionID; });
}

// One event's change of the table; the numbering is the replay's.
void davevaLockLedgerApply(const DavevaLockEvent& event, DavevaLockFold& fold) {
    switch (event.kind) {
    case DavevaLockLedgerFoldKind::acquired: {
        if (!event.domainRef || !event.sessionID) return;
        DavevaLockFold::Domain& domain = fold.domains[*event.domainRef];
        for (const std::string& path : event.paths) {
            // The latest grant wins: it replaces an earlier holder and ends the path's fence.
            domain.held.insert_or_assign(path, DavevaLockFold::Holder{*event.sessionID, event.deviceID});
            domain.releasing.erase(path);
        }
        davevaLockLedgerDropWaiters(domain, *event.sessionID);
        return;
    }
    case DavevaLockLedgerFoldKind::queued: {
        if (!event.domainRef || !event.sessionID) return;
        DavevaLockFold::Domain& domain = fold.domains[*event.domainRef];
        // Keeps one place per session in a domain; queuing again moves it to the back with its new
        // paths.
        davevaLockLedgerDropWaiters(domain, *event.sessionID);
        domain.waiters.push_back(DavevaLockFold::Waiter{*event.sessionID, event.deviceID, event.paths});
        return;
    }
    case DavevaLockLedgerFoldKind::released: {
        if (!event.domainRef) return;
        DavevaLockFold::Domain& domain = fold.domains[*event.domainRef];
        const std::vector<DavevaHead> noHeads;
        // A missing list counts as an empty one, and neither leaves a fence.
        const std::vector<DavevaHead>& required = event.requiredHeads ? *event.requiredHeads : noHeads;
        for (const std::string& path : event.paths) {
            const auto holder = domain.held.find(path);
            // A session releases only what it holds itself; a release naming nobody frees the
            // path whoever holds it.
            if (holder != domain.held.end() && event.sessionID &&
                holder->second.sessionID != *event.sessionID)
                continue;
            if (holder != domain.held.end()) domain.held.erase(holder);
            if (required.empty())
                domain.releasing.erase(path);
            else
                domain.releasing.insert_or_assign(
                    path, DavevaLockFold::Fence{required, event.sessionID, event.deviceID, event.ledgerSeq});
        }
        // Runs even if every path was skipped above, so a release also withdraws the session's
        // waiting request.
        if (event.sessionID) davevaLockLedgerDropWaiters(domain, *event.sessionID);
        // The lookup above may have created this domain just now. The reference is dead after the
        // erase.
        if (domain.isEmpty()) fold.domains.erase(*event.domainRef);
        return;
    }
    case DavevaLockLedgerFoldKind::retargeted:
        return;
    case DavevaLockLedgerFoldKind::authorityChanged:
        // The new authority's queues start empty; who holds what, and the fences, carry over.
        for (auto& [ref, domain] : fold.domains)
            domain.waiters.clear();
        return;
    case DavevaLockLedgerFoldKind::snapshot:
        // Replaces every domain but not the position, which stays that of the snapshot's own
        // entry.
        if (event.table) fold.domains = event.table->domains;
        return;
    }
}

} // namespace

DavevaLockFold DavevaLockLedger::fold(const std::vector<DavevaLockLedgerEntry>& entries) {
    DavevaLockFold fold;
    for (const DavevaLockLedgerEntry& entry : entries) {
        if (entry.generation < fold.generation) continue;
        // After generation 3, sequence 7, an entry of generation 4, sequence 1 counts as new only
        // because the sequence restarts at 0.
        if (entry.generation > fold.generation) {
            fold.generation = entry.generation;
            fold.ledgerSeq = 0;
        }
        // A repeated or out-of-order event of the same generation.
        if (entry.event.ledgerSeq <= fold.ledgerSeq) continue;
        // Recorded before the change, so an event that alters nothing still uses up its number.
        fold.ledgerSeq = entry.event.ledgerSeq;
        davevaLockLedgerApply(entry.event, fold);
    }
    return fold;
}

} // namespace morvane
