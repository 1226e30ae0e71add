#pragma once

#include <stop_token>
#include <string>

#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

// Lists ".morvane/" once in the exclude file of the repository at `root` (the common git
// folder's info/exclude, which every linked worktree shares), so that what the application
// keeps in the repository's private folder never shows as untracked files of the user's
// checkout. Does nothing when git cannot name the common folder; throws when git cannot run or
// the exclude file cannot be read or written.
void excludePrivateFolder(const GitRunner& git, const std::string& root, const std::stop_token& cancel = {});

} // namespace morvane
