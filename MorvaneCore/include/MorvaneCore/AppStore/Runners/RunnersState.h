#pragma once

// What the runners alone write, observed as the store's state is: the mirrors of chats sent to
// other computers and their rebalancing, the presence publish and dispatch reconcile in flight,
// and the cloud runner pool with its provisioning. Its readers ask `Runners`.

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirror.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class RunnerPoolClient;

class RunnersState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS RunnersState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Runners/RunnersProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
