#include "MorvaneCore/Backends/ACPAgent.h"

namespace morvane {

std::optional<ACPAgent> ACPAgent::forBackend(BackendID) {
    return std::nullopt;
}

} // namespace morvane
