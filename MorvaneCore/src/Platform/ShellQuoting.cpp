#include "MorvaneCore/Platform/ShellQuoting.h"

namespace morvane {

std::string shellQuoted(std::string_view value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

} // namespace morvane
