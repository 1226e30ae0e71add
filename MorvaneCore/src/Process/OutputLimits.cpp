#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

std::string OutputLimits::truncatedLineMarker(std::size_t omittedBytes) {
    return "…[line truncated: " + std::to_string(omittedBytes) + " more bytes]";
}

} // namespace morvane
