#pragma once

// What the chats' domain alone writes, observed as the store's state is: the chats made in this
// run, the first messages and automatic titles of new chats and the renamed ones, the chats being
// deleted and those given keywords, the automatic archive's timer, and the chats' last cues and
// alarms. Its readers ask `Chats`.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class ChatsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS ChatsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Chats/ChatsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
