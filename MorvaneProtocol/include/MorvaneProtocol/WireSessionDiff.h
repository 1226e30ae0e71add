#pragma once

// The code changes of one chat's worktree, as its host answers a `fetchDiff`: the totals, one
// entry per changed file, and the unified patch cut to a fixed number of characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct WireFileDiff {
    std::string path;                   // also the entry's identity
    std::optional<std::string> oldPath; // before a rename or copy
    // Free text: the host writes "added", "modified", "deleted", "renamed", "copied" or
    // "untracked", and any other word reads and writes back unchanged.
    std::string status;
    std::int64_t added = 0;
    std::int64_t removed = 0;

    const std::string& id() const { return path; }
};
BOOST_DESCRIBE_STRUCT(WireFileDiff, (), (path, oldPath, status, added, removed))

struct WireSessionDiff {
    SessionID sessionID;
    DiffStat stat; // the whole change set, also when the patch is cut
    std::vector<WireFileDiff> files;
    std::string patch;
    bool truncated = false; // the host cut `patch` to maxPatchCharacters

    // User-perceived characters, not bytes.
    static constexpr std::size_t maxPatchCharacters = 512'000;

    // The diff with `fullPatch` cut to maxPatchCharacters and `truncated` saying whether it was.
    static WireSessionDiff make(SessionID sessionID, DiffStat stat, std::vector<WireFileDiff> files,
                                std::string_view fullPatch);

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "files" || key == "patch" || key == "truncated" ? FieldRule::defaultWhenMissing
                                                                      : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(WireSessionDiff, (), (sessionID, stat, files, patch, truncated))

} // namespace morvane
