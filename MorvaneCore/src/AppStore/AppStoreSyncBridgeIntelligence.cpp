// The sync host's requirements of intelligence workers and agent sign-in for peers, each run on the store's
// main executor.

#include "AppStoreSyncBridgeSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

namespace morvane {

namespace asio = boost::asio;
using namespace app_store_sync_bridge;

struct AppStoreSyncBridgeIntelligenceBodies {
    using Weak = std::weak_ptr<AppStore>;
};

using IntelligenceBodies = AppStoreSyncBridgeIntelligenceBodies;

} // namespace morvane
