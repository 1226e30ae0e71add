#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

std::string OutputLimits::truncatedLineMarker(std::size_t omittedBytes) {
    return "…[line truncated: " + std::to_string(omittedBytes) + " more bytes]";
}

std::string OutputLimits::droppedLinesMarker(std::size_t lines, std::size_t bytes) {
    return "…[output dropped: " + std::to_string(lines) + (lines == 1 ? " line, " : " lines, ") +
           std::to_string(bytes) + " bytes not read in time]";
}

} // namespace morvane
