// The sync host's requirements of credential mirroring, each run on the store's main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeCredentialsBodies {
    using Weak = std::weak_ptr<AppStore>;
};

using CredentialsBodies = AppStoreSyncBridgeCredentialsBodies;

} // namespace morvane
