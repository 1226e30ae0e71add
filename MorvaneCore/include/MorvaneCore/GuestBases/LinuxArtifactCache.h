#pragma once

// The download cache of the Linux base's inputs (kernel, initial RAM disk, root filesystem
// tarball). Each entry is revalidated against its source on every build: an HTTP artifact by the
// validator of a HEAD request, an OCI artifact by the digest of its single layer. An entry is
// only ever put in place whole and checked: the bytes are hashed while they stream into a
// temporary file beside it, and only a blob matching its digest (or a pinned SHA-256) is renamed
// to the final name.
//
// Not thread-safe on its own: the engine calls it from its one executor. Progress reports may
// arrive on any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/OCIArtifact.h"

namespace morvane {

// A download that did not produce the artifact: a status other than 200, a body cut short, or
// bytes that do not match the SHA-256 they were pinned to.
class LinuxArtifactError : public std::runtime_error {
public:
    enum class Case { httpStatus, truncated, checksumMismatch };
    LinuxArtifactError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
    Case errorCase() const { return case_; }

private:
    Case case_;
};

class LinuxArtifactCache {
public:
    struct Progress {
        std::optional<double> fraction; // 0 to 1; absent when not known
        std::string detail;
    };
    // Called from any thread; the engine hops to its own executor before touching its state.
    using ProgressSink = std::function<void(Progress)>;

    // `context.http` sends every request; `cacheRoot` is "<storage root>/linux-artifacts".
    LinuxArtifactCache(std::filesystem::path cacheRoot, OCIArtifact::Context context, ProgressSink progress);

    const std::filesystem::path& cacheRoot() const { return cacheRoot_; }

    // Returns `cacheFile`, downloaded again when the source's validator differs from the stamp.
    // With `pinnedSHA256` (lowercase hex) a download whose bytes hash otherwise is refused.
    boost::asio::awaitable<std::filesystem::path>
    cachedHTTPArtifact(std::string url, std::filesystem::path cacheFile, std::string label,
                       std::vector<std::filesystem::path> derived,
                       std::optional<std::string> pinnedSHA256 = {});
    // Returns `cacheFile`, fetched again when the registry's layer digest differs from the stamp.
    boost::asio::awaitable<std::filesystem::path>
    cachedOCIArtifact(std::string ref, std::filesystem::path cacheFile, std::string label,
                      std::vector<std::filesystem::path> derived);

    // "etag:<ETag>", else "mtime:<Last-Modified>;len:<Content-Length>", from a HEAD answered 200;
    // nothing when unreachable, another status, or none of those headers.
    boost::asio::awaitable<std::optional<std::string>> httpValidator(std::string url);

    // Streams `url` into `destination`, replacing it only with a complete body (and one matching
    // `pinnedSHA256` when given). `onFraction` may be called with 0 to 1 as bytes arrive.
    boost::asio::awaitable<void> downloadFile(std::string url, std::filesystem::path destination,
                                              std::function<void(double)> onFraction,
                                              std::optional<std::string> pinnedSHA256 = {});

    static std::optional<std::string> readUpstreamStamp(const std::filesystem::path& cacheFile);
    // Deletes the file, its stamp, each derived file and its stamp; every error is ignored.
    static void purgeCachedArtifact(const std::filesystem::path& cacheFile,
                                    const std::vector<std::filesystem::path>& derived);
    void purgeLinuxArtifactCache() const;

    // A hash of the whole URL, then its last path component made safe as a file name.
    static std::string linuxCacheName(const std::string& url);
    static std::string linuxRefSlug(const std::string& ref);

private:
    void report(std::optional<double> fraction, std::string detail) const;

    std::filesystem::path cacheRoot_;
    OCIArtifact::Context context_;
    ProgressSink progress_;
};

} // namespace morvane
