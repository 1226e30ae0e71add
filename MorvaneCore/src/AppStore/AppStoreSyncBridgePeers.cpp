// The sync host's requirements of peer client wiring, casts and mesh-derived state, each run on the store's
// main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgePeersBodies {
    using Weak = std::weak_ptr<AppStore>;
};

using PeersBodies = AppStoreSyncBridgePeersBodies;

} // namespace morvane
