#include "Shell/ProviderAvailability.h"

namespace morvane {

boost::asio::awaitable<std::vector<ProviderStatus>> NoProviderAvailability::probeAll() {
    co_return std::vector<ProviderStatus>{};
}

} // namespace morvane
