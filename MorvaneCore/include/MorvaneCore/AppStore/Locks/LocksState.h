#pragma once

// What the file locks' domain alone writes, observed as the store's state is: the chats waiting
// for access and those deadlocked, what each waits for and the contention note last written for
// it, the lock paths each chat's work holds, the edits its tools made by path and the periodic
// reconciliation's task. Its readers ask `FileLocks`.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class LocksState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS LocksState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Locks/LocksProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
