// Which live chats of this Mac the snapshots cover.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

boost::asio::awaitable<std::vector<DavevaService::SessionInput>> AppStore::davevaSessionInputs() {
    co_return std::vector<DavevaService::SessionInput>{};
}

} // namespace morvane
