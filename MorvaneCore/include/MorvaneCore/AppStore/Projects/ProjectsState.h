#pragma once

// What the project registry alone writes, observed as the store's state is: the moves' tasks and
// logs, whether a clone runs, and the recent git commands agents ran. Its readers ask
// `ProjectRegistry`. The moves' progress (`moves`) stays in the store's state, since shipping,
// which the registry calls, reads it.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ProjectsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS ProjectsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Projects/ProjectsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
