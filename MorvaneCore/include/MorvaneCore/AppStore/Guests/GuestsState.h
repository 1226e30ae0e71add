#pragma once

// What the guests alone write, observed as the store's state is: whether a Control project keeps
// the container service on, the sandbox image's update check and its task, and the work on a
// virtual machine's base. Its readers ask `Guests`.

#include <optional>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"

namespace morvane {

class GuestsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS GuestsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Guests/GuestsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
