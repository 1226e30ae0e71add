#pragma once

// The records of a project's lock ledger: one event per change of the project's file locks, and
// the lock table that folding the events gives (which a compaction event carries whole). Both
// are stored as canonical CBOR, one map keyed by the field names, absent optionals left out and
// every other field written, so every computer reads the same table from the same chain.
//
// Plain values; every operation is pure and may run on any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DavevaHead.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The session that holds a path, and the computer it runs on.
struct DavevaLockFoldHolder {
    std::string sessionID;
    std::string deviceID;
    friend bool operator==(const DavevaLockFoldHolder&, const DavevaLockFoldHolder&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockFoldHolder, (), (sessionID, deviceID))

// A released path that is not free until the heads carrying the released work are present.
struct DavevaLockFoldFence {
    std::vector<DavevaHead> requiredHeads;
    std::optional<std::string> sessionID; // the releasing session
    std::string deviceID;                 // the computer of the release
    std::uint64_t ledgerSeq = 0;          // the sequence number of the release
    friend bool operator==(const DavevaLockFoldFence&, const DavevaLockFoldFence&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockFoldFence, (), (requiredHeads, sessionID, deviceID, ledgerSeq))

// A session waiting for paths of a domain.
struct DavevaLockFoldWaiter {
    std::string sessionID;
    std::string deviceID;
    std::vector<std::string> paths;
    friend bool operator==(const DavevaLockFoldWaiter&, const DavevaLockFoldWaiter&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockFoldWaiter, (), (sessionID, deviceID, paths))

// The locks of one domain.
struct DavevaLockFoldDomain {
    std::map<std::string, DavevaLockFoldHolder> held;     // by path
    std::map<std::string, DavevaLockFoldFence> releasing; // by path
    std::vector<DavevaLockFoldWaiter> waiters;            // oldest first

    bool isEmpty() const { return held.empty() && releasing.empty() && waiters.empty(); }
    friend bool operator==(const DavevaLockFoldDomain&, const DavevaLockFoldDomain&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockFoldDomain, (), (held, releasing, waiters))

// A project's lock table as its ledger's events give it.
struct DavevaLockFold {
    using Holder = DavevaLockFoldHolder;
    using Fence = DavevaLockFoldFence;
    using Waiter = DavevaLockFoldWaiter;
    using Domain = DavevaLockFoldDomain;
    // Told a fence's required heads, whether this computer holds them.
    using FenceSatisfied = std::function<bool(const std::vector<DavevaHead>&)>;

    std::map<std::string, Domain> domains; // by domain ref
    std::uint64_t generation = 0;          // the newest owner generation folded
    std::uint64_t ledgerSeq = 0;           // the newest sequence number folded within it

    // The domain's paths that are not free: every held one, and every releasing one whose fence
    // `fenceSatisfied` (asked once per releasing path) says is still up. Empty for a domain the
    // table lacks.
    std::set<std::string> observedBlockedPaths(const std::string& domainRef,
                                               const FenceSatisfied& fenceSatisfied) const;

    friend bool operator==(const DavevaLockFold&, const DavevaLockFold&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockFold, (), (domains, generation, ledgerSeq))

// One change of a project's locks, as its ledger stores it.
struct DavevaLockEvent {
    // What happened; the lock manager produces the first three kinds.
    MORVANE_NESTED_ENUM(Kind, acquired, queued, released, retargeted, authorityChanged, snapshot)

    Kind kind = Kind::acquired;
    std::optional<std::string> domainRef; // the lock domain's ref
    std::optional<std::string> sessionID;
    std::string deviceID; // the session's computer, or the writer's for the ledger's own events
    std::vector<std::string> paths;
    // For a release: the heads a computer must hold before the paths are free there. An empty
    // list is written as one; an absent list is left out.
    std::optional<std::vector<DavevaHead>> requiredHeads;
    std::uint64_t ledgerSeq = 0; // given by the append, whatever was passed
    std::optional<std::string> newParentRef;
    std::optional<DavevaLockFold> table; // for a snapshot: the whole table it compacts

    // Raises only what the CBOR coder raises.
    std::vector<std::uint8_t> canonicalCBOR() const;
    // Raises CBORParseError for bytes that are not exactly one CBOR item, CodingError for a
    // missing required key, a value of the wrong type or a kind outside the six. Unknown keys
    // are ignored.
    static DavevaLockEvent decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const DavevaLockEvent&, const DavevaLockEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(DavevaLockEvent, (),
                      (kind, domainRef, sessionID, deviceID, paths, requiredHeads, ledgerSeq, newParentRef,
                       table))

// An event and the owner generation of the manifest that carried it; only in a fold's memory.
struct DavevaLockLedgerEntry {
    std::uint64_t generation = 0;
    DavevaLockEvent event;
    friend bool operator==(const DavevaLockLedgerEntry&, const DavevaLockLedgerEntry&) = default;
};

} // namespace morvane
