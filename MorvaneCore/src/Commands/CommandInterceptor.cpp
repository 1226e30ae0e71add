#include "MorvaneCore/Commands/CommandInterceptor.h"

namespace morvane {

// Placeholder bodies until the interceptor lands.
std::string CommandInterceptor::installScript() {
    return "true";
}

} // namespace morvane
