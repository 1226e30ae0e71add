#pragma once

// What the mesh messenger alone writes, observed as the store's state is: the topics each chat
// listens to. Its readers ask `MeshMessenger`.

#include <map>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class MeshMessagingState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS MeshMessagingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/MeshMessaging/MeshMessagingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
