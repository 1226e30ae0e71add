#include "MorvaneCore/Containers/ContainerInterceptorSources.h"

namespace morvane {

// Placeholder bodies until the interceptors land.
const std::string& gitInterceptorSource() {
    static const std::string source = "#!/usr/bin/env node\n";
    return source;
}

const std::string& ghInterceptorSource() {
    return gitInterceptorSource();
}

} // namespace morvane
