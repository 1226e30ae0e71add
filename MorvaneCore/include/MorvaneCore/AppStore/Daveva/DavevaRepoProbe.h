#pragma once

#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Locks/DavevaService.h"

namespace morvane {

// What the Daveva service asks of a project's repository, answered by the same probe that
// decides which repositories a chat's move can carry.
DavevaService::RepoProbe davevaRepoProbe(GitRunner git = GitRunner("git"));

} // namespace morvane
