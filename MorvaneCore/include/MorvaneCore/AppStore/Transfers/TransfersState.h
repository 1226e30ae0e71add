#pragma once

// What the transfers' domain alone writes, observed as the store's state is: whether the start-up
// recovery of interrupted transfers runs, and the chats that arrived half-way, offered to the
// user. Its readers ask `Transfers`; the chats being transferred away stay the store's, since the
// domains below this one read them too.

#include <vector>

#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"

namespace morvane {

class TransfersState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS TransfersState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Transfers/TransfersProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
