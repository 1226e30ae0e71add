#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The verdict of arbitrating a task against the work of other active agents. Raw values are
// the case names; `enumFromRaw` gives nothing for any other text, other capitalisations
// included.
// - noConflict: nothing overlaps; the agent goes on.
// - deferred: the task went to the to-do list; the agent must stop and not do it.
// - cancelled: the user cancelled the task because of the conflict; the agent must stop.
// - proceed: the task conflicts, but the user let it go ahead.
MORVANE_ENUM(ConflictResolution, noConflict, deferred, cancelled, proceed)

} // namespace morvane
