#pragma once

#include <map>
#include <string>
#include <vector>

#include "MorvaneCore/Git/ConflictedPath.h"

namespace morvane {

// What merging the parent branch into a session worktree brought, as far as the files the
// session asked for are concerned.
struct ParentUpdate {
    // The unmerged files when the merge stopped on conflicts (it was then aborted).
    std::vector<ConflictedPath> conflicts;
    // The requested files, normalised, that differ between the session's HEAD before the merge
    // and the parent; sorted.
    std::vector<std::string> changedFiles;
    // Their unified diff, when there are at most 5 of them and it fits in 8192 bytes; else empty.
    std::string diff;
    // For each changed file its blob id in the parent, or empty text where it has none (the
    // parent deleted it).
    std::map<std::string, std::string> changedBlobs;

    // Nothing to report: the parent was already contained, or nothing requested changed.
    static ParentUpdate clean() { return {}; }

    friend bool operator==(const ParentUpdate&, const ParentUpdate&) = default;
};

} // namespace morvane
