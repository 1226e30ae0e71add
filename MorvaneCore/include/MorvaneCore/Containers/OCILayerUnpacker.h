#pragma once

#include <string>
#include <vector>

#include "MorvaneCore/Containers/IdentityMap.h"

namespace morvane {

// One layer blob of an image, as its manifest lists it.
struct OCILayer {
    std::string blobPath;  // the blob's file in the image layout
    std::string mediaType; // tar, tar+gzip, tar+zstd
    std::string digest;
    friend bool operator==(const OCILayer&, const OCILayer&) = default;
};

// Unpacks an image's layers, in order, into a new tree.
struct OCILayerUnpacker {
    // `targetDir` must not exist. Whiteouts are applied, every entry is kept inside the tree,
    // device nodes are skipped and ownership is moved through `ids`. Blocking; throws
    // `std::runtime_error` with the reason, and then no `targetDir` remains.
    static void unpack(const std::vector<OCILayer>& layers, const std::string& targetDir,
                       const IdentityMap& ids);
};

} // namespace morvane
