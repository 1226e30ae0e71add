#pragma once

// Where container images come from: a local OCI image layout, filled from registries. The
// engine's root-filesystem cache (`LinuxContainerEngine`) sits on top of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/IdentityMap.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"

namespace morvane {

// Basic credentials for a registry's token endpoint.
struct RegistryAuth {
    std::string username;
    std::string password;
    friend bool operator==(const RegistryAuth&, const RegistryAuth&) = default;
};

struct PulledImage {
    std::string reference;
    // The digest the reference resolved to (an index or a manifest): what an update check
    // compares with the registry's.
    std::string digest;
    // The manifest for this host's platform, and the environment its configuration names.
    std::string manifestDigest;
    std::vector<std::string> env;
    friend bool operator==(const PulledImage&, const PulledImage&) = default;
};

// Bytes received and expected, as increments.
using ImagePullProgress = std::function<void(std::int64_t addReceived, std::int64_t addTotal)>;

class ContainerImageStore {
public:
    virtual ~ContainerImageStore() = default;

    // The image of `reference`: the stored one when the layout has it, else pulled from its
    // registry (blobs and manifests checked against their digests) and stored. Throws
    // `std::runtime_error` with the reason.
    virtual boost::asio::awaitable<PulledImage> pull(std::string reference, std::optional<RegistryAuth> auth,
                                                     ImagePullProgress progress) = 0;
    // Unpacks the image's layers into `targetDir` (which must not exist), applying whiteouts,
    // keeping every entry inside the tree, skipping device nodes, and moving ownership through
    // `ids`. Throws `std::runtime_error`; a failed unpack leaves no `targetDir`.
    virtual boost::asio::awaitable<void> unpack(PulledImage image, std::string targetDir,
                                                IdentityMap ids) = 0;
    // The image's layer blobs in the store, in order, with the manifest that lists them checked
    // against its digest: what `unpack` unpacks, for an unpacker elsewhere (the runtime's).
    // Throws `std::runtime_error` when the manifest or a blob is missing or does not match.
    virtual boost::asio::awaitable<std::vector<OCILayer>> layers(PulledImage image) = 0;
    // Forgets the reference and removes content no other reference uses. Never throws.
    virtual boost::asio::awaitable<void> deleteReference(std::string reference) = 0;
    // The digest the registry now gives the reference's tag (or digest). Throws
    // `std::runtime_error` (or `ContainerError`) when it cannot be asked.
    virtual boost::asio::awaitable<std::string> remoteDigest(std::string reference,
                                                             std::optional<RegistryAuth> auth) = 0;
};

} // namespace morvane
