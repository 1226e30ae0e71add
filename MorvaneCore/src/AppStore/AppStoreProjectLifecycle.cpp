// The small steps that chat deletion and a project's end share: forgetting a chat's shipping
// bookkeeping and recounting the parked dispatches.

#include <cstdint>
#include <memory>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"

namespace morvane {

namespace asio = boost::asio;

void AppStore::forgetShipState(const SessionID& id) {
    morvane::forgetShipState(*this, id);
    fileLocks_->forgetChat(id);
}

asio::awaitable<void> AppStore::refreshQueuedDispatchCount() {
    return morvane::refreshQueuedDispatchCount(*this);
}

} // namespace morvane
