#pragma once

// The image store over an OCI image layout at a folder: "oci-layout", "index.json" whose entries
// carry the full reference in "org.opencontainers.image.ref.name", and blobs/<algorithm>/<hex>.
// A reference is served from the layout, else copied from a read-only source layout (the
// default image built locally), else pulled from its registry. Every manifest and blob is
// checked against its digest before it is used or kept.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Containers/ContainerImageStore.h"
#include "MorvaneCore/Containers/OCIRegistryClient.h"

namespace morvane {

class HTTPSClient;

class OCILayoutImageStore final : public ContainerImageStore {
public:
    struct Options {
        std::string root; // made when missing
        // Layouts looked up, in order, before the registry; never written.
        std::vector<std::string> sourceLayouts;
        std::shared_ptr<HTTPSClient> http;
        // Where the file work runs, off the caller's executor.
        boost::asio::any_io_executor blocking;
        OCIPlatform platform = OCIPlatform::host();
    };

    explicit OCILayoutImageStore(Options options);
    ~OCILayoutImageStore() override;

    boost::asio::awaitable<PulledImage> pull(std::string reference, std::optional<RegistryAuth> auth,
                                             ImagePullProgress progress) override;
    boost::asio::awaitable<void> unpack(PulledImage image, std::string targetDir, IdentityMap ids) override;
    boost::asio::awaitable<std::vector<OCILayer>> layers(PulledImage image) override;
    boost::asio::awaitable<void> deleteReference(std::string reference) override;
    boost::asio::awaitable<std::string> remoteDigest(std::string reference,
                                                     std::optional<RegistryAuth> auth) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane
