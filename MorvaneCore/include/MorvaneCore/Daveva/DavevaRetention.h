#pragma once

// What a garbage collection of one project's content store keeps, and what it reports having
// deleted. Plain values; any thread.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/DavevaHead.h"

namespace morvane {

struct DavevaRetention {
    // Manifests of the newest owner generation each worktree-snapshot chain keeps, the newest
    // by sequence; below 1 acts as 1. Every manifest a kept one descends from stays as well.
    std::int64_t snapshotManifestsPerChain;
    // Sessions whose chains are given up: of them only what a head names stays.
    std::set<std::string> droppedSessionIDs;
    // Nothing of the project is kept: every blob file older than the minimum age goes.
    bool projectUnretained;
    // Seconds. A blob file modified less than this long ago stays, referenced or not: it may
    // belong to a snapshot or a fetch still under way. A negative age counts as 0; NaN keeps
    // every file.
    double sweepMinAge;
    // What the other computers hold of the project's streams, as this one heard: for each stream
    // one of them announced, the least new head among those that did. A history, transcript or
    // lock chain starts afresh at each compaction (a manifest that carries the stream's whole
    // content and names no parent); the manifests of the stream older than the compaction its
    // head descends from go only once this head is at least as new as that compaction, so that
    // no computer holding the stream is still catching up through them. A stream nobody else
    // announced holds nothing back: a computer that comes to it later starts at the compaction.
    std::vector<DavevaHead> heldElsewhere;

    DavevaRetention(std::int64_t snapshotManifestsPerChain, std::set<std::string> droppedSessionIDs,
                    bool projectUnretained, double sweepMinAge, std::vector<DavevaHead> heldElsewhere = {})
        : snapshotManifestsPerChain(snapshotManifestsPerChain),
          droppedSessionIDs(std::move(droppedSessionIDs)), projectUnretained(projectUnretained),
          sweepMinAge(sweepMinAge), heldElsewhere(std::move(heldElsewhere)) {}

    // At the slowest snapshot cadence (one every 2 minutes) 30 snapshots cover an hour of a
    // chat's work.
    static constexpr std::int64_t standardSnapshotManifestsPerChain = 30;
    // A snapshot or a fetch puts its shards before the manifest that names them; an hour is far
    // longer than either takes, so a collection never takes those shards for garbage.
    static constexpr double standardSweepMinAge = 3600;

    // What the Daveva service collects with on its own schedule: the standard values above, no
    // dropped sessions, the project retained.
    static DavevaRetention standard() {
        return DavevaRetention(standardSnapshotManifestsPerChain, {}, false, standardSweepMinAge);
    }
};

struct DavevaGCReport {
    std::int64_t manifestsRemoved = 0;
    std::int64_t shardsRemoved = 0;
    // Sizes of every file deleted, manifests and shards together, as read just before deletion.
    std::int64_t bytesReclaimed = 0;

    friend bool operator==(const DavevaGCReport&, const DavevaGCReport&) = default;
};

} // namespace morvane
