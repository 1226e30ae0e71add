#pragma once

// Content addressing for the OCI clients and the image layout: digests of bytes and files,
// temporary files beside their destination, and blocking work run off the caller's executor.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane::oci {

// A running digest in the algorithm a digest names ("sha256", "sha512").
class DigestHasher {
public:
    explicit DigestHasher(std::string_view algorithm);
    ~DigestHasher();
    DigestHasher(const DigestHasher&) = delete;
    DigestHasher& operator=(const DigestHasher&) = delete;

    void update(const void* data, std::size_t size);
    // "algorithm:hex".
    std::string finish();

private:
    struct Context;
    std::string algorithm_;
    std::unique_ptr<Context> context_;
};

// The algorithm part of "algorithm:hex" (all of it when there is no ":").
std::string_view algorithmOf(std::string_view digest);
// Throws `OCIDigestMismatch` (naming `what`) unless `bytes` hash to `digest`.
void requireDigest(std::string_view bytes, const std::string& digest, const std::string& what);
std::string digestOf(std::string_view bytes, std::string_view algorithm = "sha256");
// Hands the file's bytes to `chunk` in order, at most `chunkSize` at a time. Throws
// `std::system_error` when it cannot be read, and whatever `chunk` throws.
void readFileInChunks(const std::string& path, const std::function<void(std::string_view)>& chunk,
                      std::size_t chunkSize = std::size_t(1) << 20);
// Hashes a file as it reads it. Throws `std::system_error` when it cannot be read.
std::string digestOfFile(const std::string& path, std::string_view algorithm);

// A new empty file beside `destination`, removed when this goes unless `commit` renamed it over
// the destination.
class TempFile {
public:
    explicit TempFile(const std::string& destination);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Writes all of `bytes`; throws `std::system_error`.
    void write(std::string_view bytes);
    // Flushes it to disk and renames it over the destination; throws `std::system_error`.
    void commit();

private:
    std::string destination_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes `bytes` to `destination` through a temporary file beside it.
void writeFileAtomically(const std::string& destination, std::string_view bytes);
std::string readFile(const std::string& path);

template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> runWork(Work work) {
    co_return work();
}

// Runs a blocking call on `blocking`; the caller resumes on its own executor when it returns or
// raises.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlocking(const boost::asio::any_io_executor& blocking,
                                                                Work work) {
    return runOn(blocking, runWork(std::move(work)));
}

} // namespace morvane::oci
