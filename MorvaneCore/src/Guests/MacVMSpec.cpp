#include "MorvaneCore/Guests/MacVMSpec.h"

namespace morvane {

std::string MacVMSpec::workdirPrefix(const std::vector<std::string>& candidates) {
    std::string prefix;
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        std::string quoted;
        for (const char c : candidate)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        prefix += "cd '" + quoted + "' 2>/dev/null || ";
    }
    if (prefix.empty()) return prefix;
    return prefix + "true; ";
}

} // namespace morvane
