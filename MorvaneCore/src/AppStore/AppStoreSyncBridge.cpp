// The store as the sync host reaches it. The requirements are grouped by what they serve, one
// file each; what the groups share is in AppStoreSyncBridgeSupport.h.

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

#include <utility>

namespace morvane {

namespace asio = boost::asio;

AppStoreSyncBridge::AppStoreSyncBridge(std::weak_ptr<AppStore> store, asio::any_io_executor mainExecutor)
    : store_(std::move(store)), main_(std::move(mainExecutor)) {}

} // namespace morvane
