#pragma once

#include <string>
#include <vector>

#include "MorvaneCore/Git/FileDiff.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DiffStat.h"

namespace morvane {

// A worktree's changes file by file against its base commit. Compared field by field; never
// coded as a whole.
struct Diff {
    DiffStat stat;               // the number of entries in `files` and the sums of their counts
    std::vector<FileDiff> files; // sorted by path
    // The unified diff of the tracked changes, then the diffs of the untracked files when they
    // were asked for; exactly as git wrote it, final line feed included.
    std::string patch;
};
BOOST_DESCRIBE_STRUCT(Diff, (), (stat, files, patch))

} // namespace morvane
