#pragma once

// What remote access alone writes, observed as the store's state is: the sync host and its
// listeners, the relay, this computer's name and mesh identifier, the transports and their health,
// the tailnet node's status, the paired devices and who of them is connected, and the pairing
// window with a computer's request waiting for an answer. Its readers ask `RemoteAccess`.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/Continuation.h"
#include "MorvaneCore/AppStore/State/StateTable.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneProtocol/MeshRoster.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

class LANListener;
class PairedDeviceStore;
class RelayAccess;
class RelayListener;
class SyncHost;
class SyncListener;
class TailnetListener;

class RemoteAccessState final : public StateTable {
public:
#define MORVANE_STATE_TABLE_CLASS RemoteAccessState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/RemoteAccess/RemoteAccessProperties.def"
#include "MorvaneCore/AppStore/State/StateTableBody.inc"
};

} // namespace morvane
