#pragma once

// The cue sound the store asks for when a chat becomes blocked or done.

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

MORVANE_ENUM(ChatStatusSound, done, blocked)

} // namespace morvane
