#include "MorvaneCore/Backends/OrchestrationMode.h"

#include <algorithm>
#include <cctype>

#include "MorvaneProtocol/Text.h"

namespace morvane::OrchestrationMode {

bool isOrchestra(const std::optional<std::string>& effort) {
    if (!effort) return false;
    std::string word = text::trimmed(*effort);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word == effortSentinel || word == legacyEffortSentinel;
}

std::optional<std::string> resolvedEffort(const std::optional<std::string>& effort) {
    if (isOrchestra(effort)) return std::string("xhigh");
    return effort;
}

} // namespace morvane::OrchestrationMode
