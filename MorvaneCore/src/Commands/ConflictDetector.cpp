#include "MorvaneCore/Commands/ConflictDetector.h"

#include "MorvaneProtocol/Text.h"

namespace morvane::ConflictDetector {

std::string normalize(std::string_view path) {
    std::string_view s = text::trimmedHorizontalSpace(path);
    while (s.starts_with("./"))
        s.remove_prefix(2);
    while (s.starts_with('/'))
        s.remove_prefix(1);
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace morvane::ConflictDetector
