#include "Shell/StartupEnvironment.h"

#include <cstdlib>

#include "MorvaneProtocol/Text.h"

namespace morvane {

void removeBlankVendorKeyVariables() {
    for (const char* name : {"ANTHROPIC_API_KEY", "XAI_API_KEY"}) {
        const char* value = std::getenv(name);
        if (value && text::trimmed(value).empty()) ::unsetenv(name);
    }
}

} // namespace morvane
