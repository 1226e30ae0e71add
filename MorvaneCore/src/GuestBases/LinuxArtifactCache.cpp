/*
 * Fetches files over HTTP or from an OCI registry into a local cache and decides on each request
 * whether the copy on disk may still be used. Beside a cached file lies a small stamp with what
 * upstream last said of it: a validator built from response headers, or an OCI digest. Both
 * cached... methods ask upstream first and return the cached file when the stamp matches or when
 * no answer can be had. Otherwise they purge the file and what was derived from it, download, and
 * write the stamp last, so a stamp describes a finished file.
 */
#include "MorvaneCore/GuestBases/LinuxArtifactCache.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Added to the whole file name, so "root.tar" is stamped by "root.tar.upstream" and files that
// differ only in their extension keep separate stamps.
constexpr const char* kStampExtension = ".upstream";

struct LinuxArtifactDigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One hash per object: hex() finalises the context, so it is called once, after the last update().
class LinuxArtifactSHA256 {
public:
    LinuxArtifactSHA256() : ctx_(EVP_MD_CTX_new()) {
        // The member is already built when this throws, so its deleter still frees a context whose
        // initialisation failed.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High four bits first: the byte 0xA7 becomes "a7".
            text.push_back(digits[out[i] >> 4]);
            text.push_back(digits[out[i] & 0xf]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, LinuxArtifactDigestDeleter> ctx_;
};

std::string sha256Hex(std::string_view bytes) {
    LinuxArtifactSHA256 digest;
    digest.update(bytes);
    return digest.hex();
}

fs::path stampPath(const fs::path& file) {
    return fs::path(file.string() + kStampExtension);
}

std::string trimmed(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char above 0x7F can be; hence
    // the cast.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string lowercase(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    // Only the header's own name is lowered, so `name` must be passed in lower case. The first
    // match wins when a header is repeated.
    for (const auto& [key, value] : headers)
        if (lowercase(key) == name) return value;
    return std::nullopt;
}

// A file beside `target` that no one else picks: a partial download never carries the final name.
fs::path temporaryBeside(const fs::path& target) {
    // One generator per thread, seeded once, needs no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fs::path(target.string() + ".partial-" + std::to_string(random()));
}

// Best effort: a stamp that cannot be written costs one more download at the next build.
void writeStamp(const fs::path& file, const std::string& stamp) {
    const auto stamp_ = stampPath(file);
    // Written beside the stamp and renamed over it, so a reader finds the old stamp or the new one
    // but no half-written text.
    const auto temporary = temporaryBeside(stamp_);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << stamp;
        // Buffered bytes may fail only when they are pushed out, so the stream is tested after a
        // flush and before the rename.
        if (!out.flush()) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return;
        }
    }
    std::error_code error;
    fs::rename(temporary, stamp_, error);
    if (error) fs::remove(temporary, error);
}

// The last path component of an absolute URL: no scheme, host, query or fragment.
std::string lastPathComponent(const std::string& url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto pathStart = rest.find_first_of("/?#");
        // A URL with nothing after its host leaves an empty name, so the host is not taken for a
        // file; linuxCacheName then falls back to "artifact".
        rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    while (rest.size() > 1 && rest.back() == '/')
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

} // namespace

LinuxArtifactCache::LinuxArtifactCache(fs::path cacheRoot, OCIArtifact::Context context,
                                       ProgressSink progress)
    : cacheRoot_(std::move(cacheRoot)), context_(std::move(context)), progress_(std::move(progress)) {}

void LinuxArtifactCache::report(std::optional<double> fraction, std::string detail) const {
    if (progress_) progress_(Progress{fraction, std::move(detail)});
}

std::string LinuxArtifactCache::linuxCacheName(const std::string& url) {
    // Two sources ending in the same name ("download") must not share a file and its stamp.
    auto name = lastPathComponent(url);
    for (auto& c : name)
        if (c == '/' || c == ':' || c == '?') c = '_';
    if (name.empty() || name == "/" || name == "." || name == "..") name = "artifact";
    // The hash covers the whole URL, query included, so "f?v=1" and "f?v=2" get different files.
    // 24 hexadecimal digits are 96 bits of it; the readable name follows for people looking into
    // the folder.
    return sha256Hex(url).substr(0, 24) + "-" + name;
}

std::string LinuxArtifactCache::linuxRefSlug(const std::string& ref) {
    // Letters, digits, "." and "-" stay and other ASCII becomes "_": "reg.io/a/b:1" gives
    // "reg.io_a_b_1".
    std::string slug;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const auto c = static_cast<unsigned char>(ref[i]);
        if (std::isalnum(c) || c == '.' || c == '-') {
            // 0xC2 to 0xF4 are the bytes that can open a multi-byte UTF-8 sequence; the opening
            // byte alone tells its length.
            slug.push_back(static_cast<char>(c));
        } else if (c >= 0xC2 && c <= 0xF4) {
            // Non-ASCII text is kept whole as one character of its UTF-8 sequence.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            std::size_t j = 1;
            // Counts the continuation bytes (10xxxxxx) that really follow, stopping at the end of
            // the string.
            while (j < length && i + j < ref.size() &&
                   (static_cast<unsigned char>(ref[i + j]) & 0xC0) == 0x80)
                ++j;
            if (j == length) {
                slug.append(ref, i, length);
                // The loop adds one itself, so only the rest of the sequence is skipped here.
                i += length - 1;
            } else {
                // A broken sequence costs its first byte only, and the next byte is judged afresh:
                // C3 followed by "a" gives "_a".
                slug.push_back('_');
            }
        } else {
            slug.push_back('_');
        }
    }
    return slug;
}

// A missing, unreadable or blank stamp all give nullopt, which matches no validator or digest, so
// the callers download again.
std::optional<std::string> LinuxArtifactCache::readUpstreamStamp(const fs::path& cacheFile) {
    std::ifstream in(stampPath(cacheFile), std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto stamp = trimmed(content);
    if (stamp.empty()) return std::nullopt;
    return stamp;
}

void LinuxArtifactCache::purgeCachedArtifact(const fs::path& cacheFile,
                                             const std::vector<fs::path>& derived) {
    std::error_code ignored;
    // The file goes before its stamp: stopped in between, this leaves a stamp without a file,
    // which the next call treats as not cached. Files that are already absent are no error.
    fs::remove(cacheFile, ignored);
    fs::remove(stampPath(cacheFile), ignored);
    for (const auto& file : derived) {
        fs::remove(file, ignored);
        fs::remove(stampPath(file), ignored);
    }
}

void LinuxArtifactCache::purgeLinuxArtifactCache() const {
    std::error_code ignored;
    // The folder itself goes too; the next download creates its target's parent folder again.
    fs::remove_all(cacheRoot_, ignored);
}

// Asks for the headers only and boils them down to one string to compare with the stamp. nullopt
// means that upstream could not tell, not that the file changed.
asio::awaitable<std::optional<std::string>> LinuxArtifactCache::httpValidator(std::string url) {
    HTTPClientRequest request;
    request.method = "HEAD";
    request.url = std::move(url);
    // This request precedes even the use of a cached file, so an unresponsive server may hold it
    // up for a limited time only.
    request.timeout = std::chrono::seconds(20);
    HTTPClientResponse response;
    try {
        response = co_await context_.http->send(std::move(request));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (response.status != 200) co_return std::nullopt;
    const auto nonEmpty = [&](std::string_view name) {
        auto value = headerValue(response.headers, name);
        return value && !value->empty() ? value : std::nullopt;
    };
    // The prefixes keep the two kinds of validator from matching each other. Without an ETag, a
    // response carrying only a length of 1024 gives "mtime:;len:1024".
    if (auto etag = nonEmpty("etag")) co_return "etag:" + *etag;
    const auto modified = nonEmpty("last-modified");
    const auto length = nonEmpty("content-length");
    if (!modified && !length) co_return std::nullopt;
    co_return "mtime:" + modified.value_or("") + ";len:" + length.value_or("");
}

// Hashes the body while writing it to a temporary file, then checks length and digest, and only
// then renames it to `destination`. Any failure on the way throws and leaves `destination` as it
// was.
asio::awaitable<void> LinuxArtifactCache::downloadFile(std::string url, fs::path destination,
                                                       std::function<void(double)> onFraction,
                                                       std::optional<std::string> pinnedSHA256) {
    HTTPClientRequest request;
    request.url = url;
    auto response = co_await context_.http->open(std::move(request));
    if (response.status != 200)
        throw LinuxArtifactError(LinuxArtifactError::Case::httpStatus,
                                 "The download of " + url + " failed with HTTP status " +
                                     std::to_string(response.status) + ".");
    // Stays empty when the header is missing or is no number; then neither progress nor the length
    // check applies.
    std::optional<std::uint64_t> expected;
    if (auto length = headerValue(response.headers, "content-length")) {
        try {
            expected = std::stoull(*length);
        } catch (const std::exception&) {
        }
    }

    const auto temporary = temporaryBeside(destination);
    // Removes the partial file on every throw below, and also if the coroutine is destroyed while
    // it waits for a chunk.
    struct LinuxArtifactTemporaryGuard {
        fs::path path;
        ~LinuxArtifactTemporaryGuard() {
            std::error_code ignored;
            if (!path.empty()) fs::remove(path, ignored);
        }
    } guard{temporary};

    LinuxArtifactSHA256 digest;
    std::uint64_t received = 0;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("cannot create", temporary, std::make_error_code(std::errc::io_error));
        for (;;) {
            // Not in the loop's condition: g++ 12 destroys a co_await temporary there twice.
            auto chunk = co_await response.body->next();
            if (!chunk) break;
            digest.update(*chunk);
            out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
            if (!out)
                throw fs::filesystem_error("cannot write", temporary,
                                           std::make_error_code(std::errc::io_error));
            received += chunk->size();
            // A length of zero would divide by zero. 300 of 1200 bytes report 0.25, and the cap
            // holds when more arrives than was announced.
            if (onFraction && expected && *expected > 0)
                onFraction(std::min(1.0, static_cast<double>(received) / static_cast<double>(*expected)));
        }
        // The last buffered bytes are forced out here, so a full disk is noticed before the file
        // can take its final name.
        out.flush();
        if (!out)
            throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
    }
    if (expected && received != *expected)
        throw LinuxArtifactError(LinuxArtifactError::Case::truncated,
                                 "The download of " + url + " ended after " + std::to_string(received) +
                                     " of " + std::to_string(*expected) + " bytes.");
    const auto actual = digest.hex();
    // The computed digest is in lower case without spaces, so the pinned one is brought to that
    // form before comparing.
    if (pinnedSHA256 && lowercase(trimmed(*pinnedSHA256)) != actual)
        throw LinuxArtifactError(LinuxArtifactError::Case::checksumMismatch,
                                 "The download of " + url + " does not match its SHA-256 " + *pinnedSHA256 +
                                     " (got " + actual + ").");
    fs::rename(temporary, destination);
    // The file now has its final name, and the guard has nothing left to remove.
    guard.path.clear();
}

asio::awaitable<fs::path> LinuxArtifactCache::cachedHTTPArtifact(std::string url, fs::path cacheFile,
                                                                 std::string label,
                                                                 std::vector<fs::path> derived,
                                                                 std::optional<std::string> pinnedSHA256) {
    std::error_code ignored;
    const bool cached = fs::exists(cacheFile, ignored);
    // Asked before the download, even with nothing cached, because it becomes the stamp. Should
    // the source change in between, the stamp is the older one and the next call downloads again.
    const auto validator = co_await httpValidator(url);
    if (cached) {
        // Being offline or getting no usable headers does not invalidate a copy that is already
        // here.
        if (!validator) co_return cacheFile;
        if (readUpstreamStamp(cacheFile) == validator) co_return cacheFile;
        report(std::nullopt, label + " changed upstream — re-downloading");
    }
    // Derived files were made from the old copy and go with it, before the new one arrives.
    purgeCachedArtifact(cacheFile, derived);
    fs::create_directories(cacheFile.parent_path());
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    const auto detail = "Downloading " + label;
    std::function<void(double)> onFraction = [this, detail](double fraction) { report(fraction, detail); };
    std::exception_ptr failure;
    try {
        co_await downloadFile(url, cacheFile, onFraction, pinnedSHA256);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Purged again so that a failed attempt leaves neither file nor stamp for the next call to
        // find.
        purgeCachedArtifact(cacheFile, derived);
        std::rethrow_exception(failure);
    }
    // Without a validator no stamp is written; the next call that gets one finds no match and
    // downloads again.
    if (validator) writeStamp(cacheFile, *validator);
    co_return cacheFile;
}

asio::awaitable<fs::path> LinuxArtifactCache::cachedOCIArtifact(std::string ref, fs::path cacheFile,
                                                                std::string label,
                                                                std::vector<fs::path> derived) {
    std::error_code ignored;
    const bool cached = fs::exists(cacheFile, ignored);
    std::optional<OCIArtifact::Resolved> resolved;
    std::exception_ptr failure;
    try {
        resolved = co_await OCIArtifact::resolve(context_, ref, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // With a cached copy any failure to resolve the reference is passed over; without one
        // there is nothing to return and the error goes to the caller.
        if (cached) co_return cacheFile;
        std::rethrow_exception(failure);
    }
    if (cached) {
        if (readUpstreamStamp(cacheFile) == resolved->digest) co_return cacheFile;
        report(std::nullopt, label + " changed upstream — re-downloading");
    }
    purgeCachedArtifact(cacheFile, derived);
    fs::create_directories(cacheFile.parent_path());
    report(std::nullopt, "Downloading " + label);
    // The blob is checked against its digest before it takes the final name.
    const auto destination = cacheFile.string();
    const auto digest = co_await OCIArtifact::fetchSingleBlob(context_, ref, destination, std::nullopt);
    // Stamps the digest the fetch returned, not the one resolved before it.
    writeStamp(cacheFile, digest);
    co_return cacheFile;
}

} // namespace morvane
