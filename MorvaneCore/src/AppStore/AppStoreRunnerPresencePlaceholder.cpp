#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

// Publishes nothing yet: the runner presence this Mac announces is built with the mesh client.
// Its debounced caller, publishRunnerPresence, is complete.
boost::asio::awaitable<void> AppStore::publishRunnerPresenceNow() {
    co_return;
}

} // namespace morvane
