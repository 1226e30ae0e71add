#pragma once

// What the groups of the store's sync-host requirements share: the store's controller of a chat
// and the errors they answer with.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane {

// Reaches the store's private state for the requirement bodies of every group.
struct AppStoreSyncBridgeAccess {
    static std::shared_ptr<SessionController> controller(AppStore& store, const SessionID& id) {
        auto found = store.controllers().find(id);
        return found == store.controllers().end() ? nullptr : found->second;
    }
};

namespace app_store_sync_bridge {

inline std::shared_ptr<SessionController> controller(AppStore& store, const SessionID& id) {
    return AppStoreSyncBridgeAccess::controller(store, id);
}

inline WireError syncBridgeNoSuchSession(const SessionID& id) {
    return WireError(WireError::Code::unknownSession, "no such session", id);
}

inline WireError syncBridgeUnsupported(std::string what, std::optional<SessionID> id = std::nullopt) {
    return WireError(WireError::Code::unsupported, what + " is not supported by this host yet",
                     std::move(id));
}

} // namespace app_store_sync_bridge

} // namespace morvane
