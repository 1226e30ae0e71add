#include "CredentialFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>

#include "MorvaneProtocol/Text.h"

namespace morvane::credential_files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void credentialFilesFail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on every path out.
struct CredentialFilesDescriptor {
    int fd = -1;
    ~CredentialFilesDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string credentialFilesTemporaryName(const fs::path& file) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + file.filename().string() + ".tmp-" + std::to_string(random());
}

} // namespace

std::optional<std::vector<std::uint8_t>> read(const fs::path& file) {
    CredentialFilesDescriptor in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (bytes.size() > maxBytes) return std::nullopt;
    }
    return bytes;
}

void replacePrivately(const fs::path& file, std::span<const std::uint8_t> bytes) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const fs::path temporary = folder / credentialFilesTemporaryName(file);
    CredentialFilesDescriptor out{
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) credentialFilesFail(temporary.string());
    auto abandon = [&](const std::string& what) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        credentialFilesFail(what);
    };
    // The umask can only narrow 0600; set it again in case the file system widened it.
    if (::fchmod(out.fd, 0600) != 0) abandon(temporary.string());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(out.fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            abandon(temporary.string());
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(out.fd) != 0) abandon(temporary.string());
    if (::rename(temporary.c_str(), file.c_str()) != 0) abandon(file.string());
    CredentialFilesDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

void makeFolder(const fs::path& folder, mode_t mode) {
    std::error_code error;
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        if (fs::is_directory(built, error)) continue;
        if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) credentialFilesFail(built.string());
    }
    if (::chmod(folder.c_str(), mode) != 0) credentialFilesFail(folder.string());
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0f]);
    }
    return text;
}

std::optional<std::string> utf8Text(std::span<const std::uint8_t> bytes) {
    std::string decoded(bytes.begin(), bytes.end());
    if (!text::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::string dateText(Date date) {
    const auto seconds = static_cast<std::time_t>(
        date.secondsSince1970() < 0 ? date.secondsSince1970() - 0.999999 : date.secondsSince1970());
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

} // namespace morvane::credential_files
