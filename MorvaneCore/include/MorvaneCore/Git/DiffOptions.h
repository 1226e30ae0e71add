#pragma once

namespace morvane {

// What a worktree diff takes in. There is deliberately no default: every caller says whether
// untracked files belong to the diff it shows or sends.
struct DiffOptions {
    bool includeUntracked;
};

} // namespace morvane
