#pragma once

// A client of the OCI distribution API for container images: the token exchange, manifests and
// indexes (an index matched to one platform), blobs downloaded to files and checked against
// their digests, and the digest a tag resolves to. Nothing it returns is used before its bytes
// have matched their digest.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerImageStore.h"
#include "MorvaneCore/Containers/ImageReference.h"

namespace morvane {

class HTTPSClient;

// The platform an index is matched to: "linux" and the host's architecture in OCI's words.
struct OCIPlatform {
    std::string os = "linux";
    std::string architecture;
    static OCIPlatform host();
};

struct OCIManifestBytes {
    std::string digest; // of `bytes`, checked
    std::string mediaType;
    std::string bytes;
    bool isIndex() const;
};

// Bytes written to a blob's file, as they arrive.
using BlobProgress = std::function<void(std::int64_t addReceived)>;

class OCIRegistryClient {
public:
    // `blocking` runs the file writes and hashing.
    OCIRegistryClient(std::shared_ptr<HTTPSClient> http, boost::asio::any_io_executor blocking);

    struct Session {
        ImageReference ref;
        std::string bearer;
    };

    // The pull token for the reference's repository from the host's "/token" endpoint, with
    // Basic credentials when given. Throws `OCIArtifact::FetchError::authFailed` on any answer
    // but 200 with a token, the HTTP client's error when none arrived.
    boost::asio::awaitable<Session> authorize(ImageReference ref, std::optional<RegistryAuth> auth) const;

    // The manifest or index for a tag or digest. Asked by digest, the bytes must hash to it;
    // asked by tag, to the Docker-Content-Digest the registry sent when it sent one. Throws
    // `FetchError::manifestMissing` (status, or -1), `OCIDigestMismatch`.
    boost::asio::awaitable<OCIManifestBytes> fetchManifest(const Session& session,
                                                           std::string tagOrDigest) const;

    // The manifest for `platform`: the one asked for, or the entry of its index for that platform
    // (fetched by digest). Throws as `fetchManifest`, and `std::runtime_error` when the index has
    // no such entry.
    boost::asio::awaitable<OCIManifestBytes>
    platformManifest(const Session& session, const OCIManifestBytes& top, const OCIPlatform& platform) const;

    // Downloads a blob to a new file at `destination` (written through a temporary file beside
    // it, renamed into place only after the digest matched). Throws `FetchError::blobFailed`
    // (status, or -1), `OCIDigestMismatch`, the file system's error.
    boost::asio::awaitable<void> downloadBlob(const Session& session, std::string digest,
                                              std::string destination, BlobProgress progress) const;

    // The digest the registry now gives the reference's tag or digest.
    boost::asio::awaitable<std::string> resolveDigest(const Session& session) const;

private:
    std::shared_ptr<HTTPSClient> http_;
    boost::asio::any_io_executor blocking_;
};

// The index entry for `platform` in an index's JSON text; nothing when none matches.
std::optional<std::string> matchIndexEntry(std::string_view indexJSON, const OCIPlatform& platform);

} // namespace morvane
