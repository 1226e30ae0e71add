#pragma once

#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

// The access a host grants a connected device, ordered by the cases' order: view < approve <
// control. A host compares a connection's granted scope with what a channel or an operation
// needs by that order. Coded as its raw value, the case name.
MORVANE_ENUM(DeviceScope, view, approve, control)

} // namespace morvane
