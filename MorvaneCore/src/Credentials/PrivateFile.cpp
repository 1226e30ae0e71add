#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::private_file {

namespace {

// A name beside `name` that no other writer guesses; nothing when the system has no randomness
// to give, so that no predictable name is ever used.
std::optional<std::string> temporaryName(std::string_view name) {
    std::array<std::byte, 8> raw{};
    try {
        secureRandomBytes(raw);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string out = "." + std::string(name) + ".";
    for (auto b : raw) {
        out += digits[static_cast<unsigned>(b) >> 4];
        out += digits[static_cast<unsigned>(b) & 0xF];
    }
    return out + ".tmp";
}

} // namespace

std::optional<std::string> readText(int at, const char* name, int flags, std::size_t maxBytes) {
    UniqueFd fd(::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    // One byte past the cap, so that a file that grew after fstat is still refused.
    std::string text(maxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    text.resize(filled);
    if (!text::isValidUTF8(text)) {
        errno = EILSEQ;
        return std::nullopt;
    }
    return text;
}

bool replace(int folder, std::string_view name, std::string_view text, mode_t mode) {
    if (folder < 0 && folder != AT_FDCWD) {
        errno = EBADF;
        return false;
    }
    const std::optional<std::string> temporary = temporaryName(name);
    if (!temporary) {
        errno = EAGAIN;
        return false;
    }
    UniqueFd fd(
        ::openat(folder, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    const auto discard = [&] {
        const int error = errno;
        fd.reset();
        ::unlinkat(folder, temporary->c_str(), 0);
        errno = error;
        return false;
    };
    if (::fchmod(fd.get(), mode) != 0) return discard();
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return discard();
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return discard();
    if (::close(fd.release()) != 0) return discard();
    if (::renameat(folder, temporary->c_str(), folder, std::string(name).c_str()) != 0) return discard();
    ::fsync(folder);
    return true;
}

} // namespace morvane::private_file
