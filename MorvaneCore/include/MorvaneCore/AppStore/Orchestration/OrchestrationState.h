#pragma once

// What the orchestrator alone writes, observed as the store's state is: how many workers run, the
// coordinator of each orchestrating chat, the workers' run tasks and the requests that wait for a
// free slot. Its readers ask `Orchestrator`.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OrchestraWorkerCoordinator;

class OrchestrationState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS OrchestrationState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Orchestration/OrchestrationProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
