// Placeholder bodies until the composer's machine check lands.
#include "Composer/LocalMachine.h"

namespace morvane::LocalMachine {
const std::string& symbolName() {
    static const std::string name = "desktopcomputer";
    return name;
}
std::string resolveSymbol(const std::filesystem::path&) {
    return "desktopcomputer";
}
} // namespace morvane::LocalMachine
