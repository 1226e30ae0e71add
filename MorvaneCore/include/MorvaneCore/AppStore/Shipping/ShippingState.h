#pragma once

// What the shipping domain alone writes, observed as the store's state is: the merge queue's
// observer, the trunk road's pending work, failures, landings and tasks, the host-command register
// and queue, and the commands agents reported. Its readers ask `Shipping`.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Commands/CommandInterceptorEvent.h"
#include "MorvaneCore/Commands/HostCommandConflicts.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ShippingState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS ShippingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Shipping/ShippingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
