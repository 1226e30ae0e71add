// Steps of the chat operations whose full form is still being written; each keeps the least
// behaviour its callers can rely on.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

void AppStore::reportSandboxCleanupFailures(std::vector<std::string>) {}

boost::asio::awaitable<void> AppStore::reapSharedControlContainerIfUnused() {
    co_return;
}

} // namespace morvane
