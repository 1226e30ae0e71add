#pragma once

// Where a worktree's git data lives, read from its pointer files without running git: a linked
// worktree's ".git" names its private folder, which names the repository's common folder. A
// container that gets the worktree needs the common folder too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Backends/ContainerSpec.h"

namespace morvane {

struct GitDirResolver {
    static std::optional<std::string> parseGitdirPointer(std::string_view text, std::string_view relativeTo);
    static std::optional<std::string> commonDir(std::string_view worktree);
    static std::optional<ContainerSpec::Mount> commonDirMount(std::string_view worktree, bool readOnly);
};

} // namespace morvane
