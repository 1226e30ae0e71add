#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// Progress of the container runtime's one-time download.
struct ContainerDownloadProgress {
    // What is being fetched, in the order the download goes through.
    MORVANE_NESTED_ENUM(Phase, kernel, initfs, image, unpack)

    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0; // less than 1 until the total size is known
    Phase phase = Phase::kernel;

    ContainerDownloadProgress() = default;
    // A negative count is taken as 0.
    ContainerDownloadProgress(std::int64_t receivedBytes, std::int64_t totalBytes,
                              Phase phase = Phase::kernel);

    // "Downloading runtime kernel", "Downloading container runtime", "Downloading sandbox image",
    // "Unpacking sandbox image".
    static std::string_view label(Phase phase);
    std::string_view label() const { return label(phase); }
    // From 0 to 1; absent until the total is known.
    std::optional<double> fraction() const;
    // Both counts in whole MB (of 1,048,576 bytes, rounded): "5 / 100 MB"; absent until the total
    // is known.
    std::optional<std::string> byteDetail() const;
};
BOOST_DESCRIBE_STRUCT(ContainerDownloadProgress, (), (receivedBytes, totalBytes, phase))

} // namespace morvane
