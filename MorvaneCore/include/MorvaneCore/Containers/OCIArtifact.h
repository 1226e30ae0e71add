#pragma once

// The system's own client of the OCI distribution API for single-layer artifacts: resolves a
// reference to the digest of its one layer and downloads that layer to a file. Stateless; any
// task may call it concurrently.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/RegistryCredentials.h"

namespace morvane {

class HTTPSClient;

class OCIArtifact {
public:
    OCIArtifact() = delete;

    struct Resolved {
        std::string host;
        std::string repo;
        std::string tag;
        std::string bearer; // the registry token obtained for the pull
        std::string digest; // of the artifact's single layer
        friend bool operator==(const Resolved&, const Resolved&) = default;
    };

    class FetchError : public std::runtime_error {
    public:
        enum class Case { authFailed, manifestMissing, noLayer, blobFailed };

        static FetchError authFailed(std::string ref, bool hadToken);
        // The registry sent its sign-in to another host (`realmHost`), which got no credentials
        // and gave no token without them.
        static FetchError credentialsWithheld(std::string ref, std::string realmHost);
        static FetchError manifestMissing(std::string ref, int status);
        static FetchError noLayer(std::string ref);
        static FetchError blobFailed(std::string ref, int status);

        Case errorCase() const { return case_; }
        const std::string& ref() const { return ref_; }
        bool hadToken() const { return hadToken_; }
        int status() const { return status_; } // -1: the answer was not HTTP
        std::string description() const { return what(); }

    private:
        FetchError(Case c, std::string ref, bool hadToken, int status, const std::string& text)
            : std::runtime_error(text), case_(c), ref_(std::move(ref)), hadToken_(hadToken), status_(status) {
        }
        Case case_;
        std::string ref_;
        bool hadToken_ = false;
        int status_ = 0;
    };

    // What the platform's shared URL session and environment are for the caller.
    struct Context {
        std::shared_ptr<HTTPSClient> http;
        RegistryCredentialSources credentials;
        // Where file writes and hashing run, off the caller's executor.
        boost::asio::any_io_executor blocking;
    };

    // Throws `FetchError`, `ContainerError` (a malformed reference) or the HTTP client's error
    // when no response arrived.
    static boost::asio::awaitable<Resolved> resolve(Context context, std::string imageRef,
                                                    std::optional<std::string> explicitToken);
    // Downloads the single layer to `destination`, replacing any file there only with a complete
    // blob that matches its digest; returns the digest. Throws as `resolve` does, `FetchError`
    // for the blob, `OCIDigestMismatch` or the file system's error.
    static boost::asio::awaitable<std::string> fetchSingleBlob(Context context, std::string imageRef,
                                                               std::string destination,
                                                               std::optional<std::string> explicitToken);
};

// Downloaded or stored content that does not hash to the digest it was asked for.
class OCIDigestMismatch : public std::runtime_error {
public:
    OCIDigestMismatch(const std::string& what, const std::string& expected, const std::string& actual)
        : std::runtime_error(what + " does not match its digest " + expected + " (got " + actual + ")") {}
};

} // namespace morvane
