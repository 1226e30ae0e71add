#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// One changed file of a worktree against its base commit.
struct FileDiff {
    // typeChanged: the path changed kind (a file became a symbolic link, a submodule, or back).
    MORVANE_NESTED_ENUM(Status, added, modified, deleted, renamed, copied, untracked, typeChanged)

    std::string path;                   // relative to the worktree; the new path of a rename or copy
    std::optional<std::string> oldPath; // the source of a rename or copy
    Status status = Status::modified;
    std::int64_t added = 0; // 0 for a binary file, whose lines git does not count
    std::int64_t removed = 0;
};
BOOST_DESCRIBE_STRUCT(FileDiff, (), (path, oldPath, status, added, removed))

} // namespace morvane
