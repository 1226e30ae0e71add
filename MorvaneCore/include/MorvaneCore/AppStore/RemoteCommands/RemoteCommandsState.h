#pragma once

// What the remote commands alone write, observed as the store's state is: the chats a paired
// device's recent starts made, so that a start sent again is answered with the same chat. Its
// readers ask `RemoteCommands`.

#include <map>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreTypes.h"
#include "MorvaneCore/AppStore/State/StateTable.h"

namespace morvane {

class RemoteCommandsState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS RemoteCommandsState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteCommands/RemoteCommandsProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
