#pragma once

#include <cstdint>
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
    // What one unpack may write, counted by the sizes of the files' contents as their entries
    // give them: a small compressed layer can stand for any amount of data.
    struct Limits {
        std::uint64_t layerBytes = std::uint64_t(16) << 30;
        std::uint64_t imageBytes = std::uint64_t(32) << 30;
        // Left free on the tree's file system after each file.
        std::uint64_t keepFreeBytes = std::uint64_t(1) << 30;
    };

    // `targetDir` must not exist. Whiteouts are applied, every entry is kept inside the tree,
    // device nodes are skipped and ownership is moved through `ids`. Blocking; throws
    // `std::runtime_error` with the reason (a limit passed among them), and then no
    // `targetDir` remains.
    static void unpack(const std::vector<OCILayer>& layers, const std::string& targetDir,
                       const IdentityMap& ids, const Limits& limits);
    // The same within the default limits.
    static void unpack(const std::vector<OCILayer>& layers, const std::string& targetDir,
                       const IdentityMap& ids);
};

} // namespace morvane
