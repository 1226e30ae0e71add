/*
 * Turns bytes and files into "algorithm:hex" digests and puts new files in place by writing a
 * temporary file and renaming it. The digest functions all feed a DigestHasher: one update for
 * bytes in memory, one per chunk for a file, then a single finish. File reads go through
 * readFileInChunks, which owns the descriptor and lends out its buffer. Writes go through
 * TempFile, whose destructor cleans up unless commit got as far as the rename.
 */
#include "OCIContent.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "MorvaneCore/Containers/OCIArtifact.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/SecureRandom.h"

namespace morvane::oci {

namespace {

// Takes the error from errno, so it has to follow the failed system call before another call can
// overwrite the code.
[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string randomSuffix() {
    std::array<std::byte, 8> bytes;
    secureRandomBytes(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += hex[std::to_integer<unsigned>(b) >> 4];
        text += hex[std::to_integer<unsigned>(b) & 15];
    }
    return text;
}

// Names match exactly, in lower case; a null result is what makes the DigestHasher constructor
// throw.
const EVP_MD* digestFor(std::string_view algorithm) {
    if (algorithm == "sha256") return EVP_sha256();
    if (algorithm == "sha512") return EVP_sha512();
    return nullptr;
}

} // namespace

// A separate owner for the OpenSSL context: when the DigestHasher constructor throws, its own
// destructor does not run, but this already built member is still destroyed and frees the context.
struct DigestHasher::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

DigestHasher::DigestHasher(std::string_view algorithm)
    : algorithm_(algorithm), context_(std::make_unique<Context>()) {
    const EVP_MD* md = digestFor(algorithm);
    if (!md) throw std::runtime_error("unsupported digest algorithm \"" + algorithm_ + "\"");
    if (!context_->context || EVP_DigestInit_ex(context_->context, md, nullptr) != 1)
        throw std::runtime_error("could not start a " + algorithm_ + " digest");
}

DigestHasher::~DigestHasher() = default;

void DigestHasher::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_->context, data, size);
}

// Call it once, after the last update, because finalising ends the context. For sha256 the length
// is 32, giving "sha256:" and 64 hex digits.
std::string DigestHasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->context, out, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = algorithm_ + ":";
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

std::string_view algorithmOf(std::string_view digest) {
    return digest.substr(0, digest.find(':'));
}

std::string digestOf(std::string_view bytes, std::string_view algorithm) {
    DigestHasher hasher(algorithm);
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish();
}

// The comparison is of text, so a digest in upper-case hex or without its "algorithm:" prefix does
// not match. An unsupported algorithm throws from the hasher before any comparison.
void requireDigest(std::string_view bytes, const std::string& digest, const std::string& what) {
    const auto actual = digestOf(bytes, algorithmOf(digest));
    if (actual != digest) throw OCIDigestMismatch(what, digest, actual);
}

void readFileInChunks(const std::string& path, const std::function<void(std::string_view)>& chunk,
                      std::size_t chunkSize) {
    // Owned, so that the file is closed when `chunk` throws too.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) systemFailure("cannot read " + path);
    // One buffer serves every read, so a view passed to the callback holds only until it returns.
    // The size must be above zero, since a read of zero bytes looks like end of file.
    std::string buffer(chunkSize, '\0');
    for (;;) {
        const auto got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) systemFailure("cannot read " + path);
        if (got == 0) break;
        chunk(std::string_view(buffer.data(), std::size_t(got)));
    }
}

std::string digestOfFile(const std::string& path, std::string_view algorithm) {
    DigestHasher hasher(algorithm);
    readFileInChunks(path, [&](std::string_view bytes) { hasher.update(bytes.data(), bytes.size()); });
    return hasher.finish();
}

TempFile::TempFile(const std::string& destination) : destination_(destination) {
    const std::filesystem::path target(destination);
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
        // Staying in the destination's folder lets the later rename replace it in one step;
        // "a/blob" gets a name like "a/.blob.part-" plus 16 hex digits.
        const auto candidate =
            target.parent_path() / ("." + target.filename().string() + ".part-" + randomSuffix());
        // O_EXCL refuses a name that already exists, and only that refusal leads to another random
        // suffix.
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            path_ = candidate.string();
        else if (errno != EEXIST)
            break;
    }
    if (fd_ < 0) systemFailure("cannot create a file beside " + destination);
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto wrote = ::write(fd_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) systemFailure("cannot write " + path_);
        // A write may take only part: if 4 of 10 bytes went out, the next pass starts at the
        // fifth.
        bytes.remove_prefix(std::size_t(wrote));
    }
}

void TempFile::commit() {
    // The data is flushed before the rename, so the destination's name does not come to stand for
    // contents still unwritten.
    if (::fsync(fd_) != 0) systemFailure("cannot write " + path_);
    ::close(fd_);
    // Keeps the destructor from closing this number again, which may by then belong to another
    // file.
    fd_ = -1;
    if (::rename(path_.c_str(), destination_.c_str()) != 0)
        systemFailure("cannot move a file to " + destination_);
    committed_ = true;
}

void writeFileAtomically(const std::string& destination, std::string_view bytes) {
    TempFile file(destination);
    file.write(bytes);
    file.commit();
}

std::string readFile(const std::string& path) {
    std::string text;
    readFileInChunks(
        path, [&](std::string_view bytes) { text.append(bytes); }, 65536);
    return text;
}

} // namespace morvane::oci
