#pragma once

#include <cstdint>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// Progress of the container runtime's one-time download.
struct ContainerDownloadProgress {
    // What is being fetched, in the order the download goes through.
    MORVANE_NESTED_ENUM(Phase, kernel, initfs, image, unpack)

    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0; // less than 1 until the total size is known
    Phase phase = Phase::kernel;
};
BOOST_DESCRIBE_STRUCT(ContainerDownloadProgress, (), (receivedBytes, totalBytes, phase))

} // namespace morvane
