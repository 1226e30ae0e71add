#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// How a reported stall ended: the process became active again, or it ended.
MORVANE_ENUM(StallResolution, resumed, exited)

} // namespace morvane
