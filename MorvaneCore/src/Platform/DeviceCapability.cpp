/*
 * Finds the processor's name by reading `/proc/cpuinfo` whole and taking its first `model name`
 * line. An unreadable file or a text without that line gives an empty string.
 */
#include "MorvaneCore/Platform/DeviceCapability.h"

#include <fstream>
#include <sstream>

#include "MorvaneProtocol/Text.h"

namespace morvane::DeviceCapability {

std::string chipName() {
    std::ifstream in("/proc/cpuinfo", std::ios::binary);
    if (!in) return {};
    // The file reports a size of 0, so it is read to its end rather than by its size.
    std::ostringstream text;
    text << in.rdbuf();
    return chipNameFromCPUInfo(text.view());
}

std::string chipNameFromCPUInfo(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        const auto newline = cpuinfo.find('\n');
        const std::string_view line = cpuinfo.substr(0, newline);
        // A last line without a newline was taken whole by `substr(0, npos)`; the empty rest then
        // ends the loop.
        cpuinfo = newline == std::string_view::npos ? std::string_view() : cpuinfo.substr(newline + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (text::trimmedHorizontalSpace(line.substr(0, colon)) != "model name") continue;
        // Only the first colon splits the line, so `model name : A: B` gives `A: B`.
        const std::string value = text::repairedUTF8(line.substr(colon + 1));
        return std::string(text::trimmedHorizontalSpace(value));
    }
    return {};
}

} // namespace morvane::DeviceCapability
