#include "Shell/ProviderAvailability.h"

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

boost::asio::awaitable<std::vector<ProviderStatus>> NoProviderAvailability::probeAll() {
    co_return std::vector<ProviderStatus>{};
}

boost::asio::awaitable<std::vector<ProviderStatus>> LocalProviderAvailability::probeAll() {
    ProviderAvailability::Probing probing;
    probing.keychain = keychain_;
    probing.runs = runs_;
    co_return co_await runOn(executor_, ProviderAvailability::probeAll(processHost_, std::move(probing)));
}

} // namespace morvane
