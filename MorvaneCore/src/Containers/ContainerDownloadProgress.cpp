#include "MorvaneCore/Containers/ContainerDownloadProgress.h"

#include <algorithm>
#include <cstdio>

namespace morvane {

namespace {

// printf's rounding, which the byte counts are defined by (1.5 MB shows as 2).
std::string wholeMegabytes(std::int64_t bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", double(bytes) / 1048576.0);
    return buffer;
}

} // namespace

ContainerDownloadProgress::ContainerDownloadProgress(std::int64_t receivedBytes, std::int64_t totalBytes,
                                                     Phase phase)
    : receivedBytes(std::max<std::int64_t>(receivedBytes, 0)),
      totalBytes(std::max<std::int64_t>(totalBytes, 0)), phase(phase) {}

std::string_view ContainerDownloadProgress::label(Phase phase) {
    switch (phase) {
    case Phase::kernel:
        return "Downloading runtime kernel";
    case Phase::initfs:
        return "Downloading container runtime";
    case Phase::image:
        return "Downloading sandbox image";
    case Phase::unpack:
        return "Unpacking sandbox image";
    }
    return "Downloading container runtime";
}

std::optional<double> ContainerDownloadProgress::fraction() const {
    if (totalBytes < 1) return std::nullopt;
    return std::clamp(double(receivedBytes) / double(totalBytes), 0.0, 1.0);
}

std::optional<std::string> ContainerDownloadProgress::byteDetail() const {
    if (totalBytes < 1) return std::nullopt;
    return wholeMegabytes(receivedBytes) + " / " + wholeMegabytes(totalBytes) + " MB";
}

} // namespace morvane
