#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The operating system of a guest machine; coded as its raw value ("macOS", "linux").
MORVANE_ENUM(GuestOS, macOS, linux)

} // namespace morvane
