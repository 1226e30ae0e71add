#include "MorvaneCore/Credentials/CodexAuthFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "MorvaneCore/Credentials/AgentCredentialFormats.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::mutex& copyLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<bool>& disabledFlag() {
    static std::atomic<bool> flag = [] {
        const char* value = std::getenv("MORVANE_DISABLE_LOGIN_SYNC");
        return value && std::string_view(value) == "1";
    }();
    return flag;
}

fs::path folderOf(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// The destination's folder, never through a link: a sandbox could otherwise turn its `.codex`
// into a link to any folder of the host and have the host's login written there.
UniqueFd openDestinationFolder(const fs::path& file) {
    return UniqueFd(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The file as UTF-8 text: a regular file (never a FIFO or device that would block or never end)
// of at most `CodexAuthFile::maxFileBytes`. `at` and `flags` say how it is reached.
std::optional<std::string> readCapped(int at, const char* name, int flags) {
    UniqueFd fd(::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > CodexAuthFile::maxFileBytes) return std::nullopt;
    // One byte past the cap, so that a file that grew after fstat is still refused.
    std::string text(CodexAuthFile::maxFileBytes + 1, '\0');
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
    if (filled > CodexAuthFile::maxFileBytes) return std::nullopt;
    text.resize(filled);
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> temporaryName(const std::string& name) {
    std::array<std::byte, 8> raw{};
    try {
        secureRandomBytes(raw);
    } catch (const std::system_error&) {
        return std::nullopt; // no unpredictable name, no write: the copy simply does not happen
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string out = "." + name + ".";
    for (auto b : raw) {
        out += digits[static_cast<unsigned>(b) >> 4];
        out += digits[static_cast<unsigned>(b) & 0xF];
    }
    return out + ".tmp";
}

// Replaces `name` in `folder` with `text`. The file is 0600 from its creation (the mode is set
// again in case the umask took owner bits away), synced, then renamed over the old name, which
// replaces a link of that name instead of writing through it.
void writeAtomically(int folder, const std::string& name, std::string_view text) {
    const std::optional<std::string> temporary = temporaryName(name);
    if (!temporary) return;
    UniqueFd fd(
        ::openat(folder, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    auto discard = [&] {
        fd.reset();
        ::unlinkat(folder, temporary->c_str(), 0);
    };
    if (::fchmod(fd.get(), 0600) != 0) return discard();
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return discard();
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return discard();
    if (::close(fd.release()) != 0) {
        ::unlinkat(folder, temporary->c_str(), 0);
        return;
    }
    if (::renameat(folder, temporary->c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, temporary->c_str(), 0);
        return;
    }
    ::fsync(folder);
}

} // namespace

bool CodexAuthFile::isValidLogin(std::string_view text) {
    return CodexCredentialFormat::isValidLogin(text);
}

std::optional<double> CodexAuthFile::lastRefresh(std::string_view text) {
    return CodexCredentialFormat::lastRefresh(text);
}

bool CodexAuthFile::shouldReplace(std::string_view candidate, std::optional<std::string_view> current) {
    return CodexCredentialFormat::shouldReplace(candidate, current);
}

// The source is only read, and only a valid login moves, to the destination the caller named;
// so it may be reached through links (a home whose `.codex` is linked elsewhere still works).
void CodexAuthFile::copyIfNewer(const fs::path& from, const fs::path& to) {
    if (disabled()) return;
    const std::optional<std::string> source = readCapped(AT_FDCWD, from.c_str(), 0);
    if (!source || !isValidLogin(*source)) return;

    std::lock_guard guard(copyLock());
    const UniqueFd folder = openDestinationFolder(to);
    if (!folder) return;
    const std::string name = to.filename().string();
    const std::optional<std::string> current = readCapped(folder.get(), name.c_str(), O_NOFOLLOW);
    if (!shouldReplace(*source, current ? std::optional<std::string_view>(*current) : std::nullopt)) return;
    writeAtomically(folder.get(), name, *source);
}

bool CodexAuthFile::disabled() {
    return disabledFlag().load();
}

void CodexAuthFile::setDisabled(bool disabled) {
    disabledFlag().store(disabled);
}

} // namespace morvane
