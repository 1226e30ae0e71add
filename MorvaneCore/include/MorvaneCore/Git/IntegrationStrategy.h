#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// How a session branch is brought into its target: a merge commit, a rebase followed by a
// fast-forward of the target, or one squash commit on the target.
MORVANE_ENUM(IntegrationStrategy, merge, rebase, squash)

} // namespace morvane
