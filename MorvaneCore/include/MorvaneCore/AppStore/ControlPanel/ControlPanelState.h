#pragma once

// What the control panel alone writes, observed as the store's state is: the background samples
// of the control container's and the guests' resource use, and the probes in flight.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Guests/MacVMResourceSample.h"

namespace morvane {

class ControlPanelState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS ControlPanelState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ControlPanel/ControlPanelProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
