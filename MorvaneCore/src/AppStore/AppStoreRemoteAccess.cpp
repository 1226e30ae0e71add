// Remote access and snapshot production as this Mac runs them until it can serve its peers:
// both stay off. The chats of other Macs still open from what the sidebar knows of them.

#include <string>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::startDavevaProducer() {}

boost::asio::awaitable<void> AppStore::startSyncServer() {
    co_return;
}

} // namespace morvane
