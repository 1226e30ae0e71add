/*
 * Stores keychain items as private files, one per item, in a single folder. An item's file name is
 * derived from its service and account. Reading, writing and removing each open the folder first
 * and then work relative to that descriptor, so all steps of a call act on the same folder. Writes
 * go to a temporary file that is renamed over the item, so a reader, which takes no lock, sees
 * either the old content or the new. A missing folder or file is an ordinary result, while other
 * file errors are logged and returned as a status.
 */
#include "MorvaneCore/Credentials/FileKeychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace {

// A secret is a token or a key; anything this large in the folder was not written by us, and
// reading it whole could exhaust memory.
constexpr std::size_t maximumItemSize = 1 << 20;

// One writer at a time in the process: every write of an item goes through the same temporary
// name, and the stores promise their callers that they serialise their own items.
std::mutex& writeMutex() {
    // Shared by all instances, whatever their folder, and initialised once even if two threads
    // arrive together.
    static std::mutex mutex;
    return mutex;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// O_NOFOLLOW refuses a symbolic link as the last part of the path; links in earlier parts are
// still followed. Callers read errno straight after a failure.
UniqueFd openSecretsFolder(const std::filesystem::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// write may accept fewer bytes than offered: if 60 of 100 go out, the next call starts at offset
// 60 with 40 left. An empty item succeeds without writing.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the temporary afresh: a file left there by a crash, or anything planted in its
// place, is unlinked (never followed) and the exclusive create tried once more.
UniqueFd createTemporary(int folderFd, const std::string& name) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(folderFd, name.c_str(), flags, 0600));
    if (fd || errno != EEXIST) return fd;
    // ENOENT means the leftover has already gone, so the second create is still worth trying.
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) return fd;
    return UniqueFd(::openat(folderFd, name.c_str(), flags, 0600));
}

} // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::defaultFolder() {
    return applicationSupportDirectory() / "Secrets";
}

std::string FileKeychain::fileName(const KeychainQuery& query) {
    // The NUL separators keep different pairs apart: "ab" with "c" and "a" with "bc" would
    // otherwise share a name. An absent service or account gives the same name as an empty one.
    std::string text = "genp";
    text.push_back('\0');
    text += query.service.value_or("");
    text.push_back('\0');
    text += query.account.value_or("");
    std::string name;
    // Standard Base64 can contain "/", which would split the name into a path, so the URL alphabet
    // is used. The padding carries no information and is dropped.
    for (const char c : base64::encode(text)) {
        if (c == '=') continue;
        name.push_back(c == '/' ? '_' : c == '+' ? '-' : c);
    }
    return name;
}

// Absent and unreadable are kept apart so that a caller does not take a secret it failed to read
// for one that was never stored.
KeychainRead FileKeychain::read(const KeychainQuery& query) {
    const UniqueFd folder = openSecretsFolder(folder_);
    if (!folder) {
        if (errno == ENOENT) return KeychainRead::absent();
        logError(LogCategory::keychain,
                 "Could not open the secrets folder " + folder_.string() + ": " + errnoText(errno));
        return KeychainRead::unreadable();
    }
    const std::string name = fileName(query);
    // Non-blocking, so that a FIFO put in the item's place cannot hold the caller.
    const UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return KeychainRead::absent();
        logError(LogCategory::keychain,
                 "Could not open the secret file " + (folder_ / name).string() + ": " + errnoText(errno));
        return KeychainRead::unreadable();
    }
    struct stat status {};
    // Checks the opened descriptor, not the path, so the answer applies to the very file that is
    // read below. A FIFO or device is turned away here.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        logError(LogCategory::keychain,
                 "Ignored the secret file " + (folder_ / name).string() + ": not a regular file");
        return KeychainRead::unreadable();
    }
    // Refuses an oversized file before the buffer is allocated. Exactly 1048576 bytes is still
    // accepted.
    if (static_cast<std::uint64_t>(status.st_size) > maximumItemSize) {
        logError(LogCategory::keychain,
                 "Ignored the secret file " + (folder_ / name).string() + ": larger than 1 MiB");
        return KeychainRead::unreadable();
    }
    // One byte more than the limit, so that a file growing past it while being read shows up as
    // size > maximumItemSize and is not silently cut short.
    std::vector<std::uint8_t> bytes(maximumItemSize + 1);
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logError(LogCategory::keychain,
                     "Could not read the secret file " + (folder_ / name).string() + ": " + errnoText(errno));
            return KeychainRead::unreadable();
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    // It may have grown after the size was looked at.
    if (size > maximumItemSize) {
        logError(LogCategory::keychain,
                 "Ignored the secret file " + (folder_ / name).string() + ": larger than 1 MiB");
        return KeychainRead::unreadable();
    }
    // An empty file is returned as found with no bytes, not as absent.
    bytes.resize(size);
    return KeychainRead::found(std::move(bytes));
}

// A query without data is a parameter error and touches nothing on disk. The second argument has
// no effect in this store.
KeychainStatus FileKeychain::set(const KeychainQuery& query, const std::string&) {
    if (!query.valueData) return keychainParamError;
    const std::vector<std::uint8_t>& bytes = *query.valueData;
    const std::string name = fileName(query);
    const std::filesystem::path path = folder_ / name;
    // What could not be read back is not written either.
    if (bytes.size() > maximumItemSize) {
        logError(LogCategory::keychain,
                 "Did not write the secret file " + path.string() + ": larger than 1 MiB");
        return keychainIOError;
    }
    // Must come before the folder is opened, because openSecretsFolder does not create it.
    try {
        ensureOwnedPrivateDirectory(folder_);
    } catch (...) {
        logDroppedError(LogCategory::keychain, "Could not prepare the secrets folder " + folder_.string());
        return keychainIOError;
    }
    // Held until the function returns. Without it, two writes of one item would share a temporary
    // name, and createTemporary in one would unlink the file the other was still filling.
    const std::lock_guard lock(writeMutex());
    const UniqueFd folder = openSecretsFolder(folder_);
    if (!folder) {
        logError(LogCategory::keychain,
                 "Could not open the secrets folder " + folder_.string() + ": " + errnoText(errno));
        return keychainIOError;
    }
    // The encoded names contain no dot, so a temporary can never clash with an item.
    const std::string temporary = "." + name + ".tmp";
    UniqueFd fd = createTemporary(folder.get(), temporary);
    if (!fd) {
        logError(LogCategory::keychain,
                 "Could not create a secret file in " + folder_.string() + ": " + errnoText(errno));
        return keychainIOError;
    }
    // The data is flushed before the rename; otherwise a crash could leave the item's name
    // pointing at incomplete content.
    const bool written = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // Saved at once because closing the descriptor may change errno. It has meaning only if the
    // write or flush failed.
    const int writeError = errno;
    fd.reset();
    if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        // If the write succeeded, the rename is what failed and errno is still its own.
        const int error = written ? errno : writeError;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        logError(LogCategory::keychain,
                 "Could not write the secret file " + path.string() + ": " + errnoText(error));
        return keychainIOError;
    }
    // The rename is durable only once the folder's entry is.
    ::fsync(folder.get());
    return keychainSuccess;
}

// The goal is that the item is gone, so a missing folder or file counts as success and removing
// twice is fine.
KeychainStatus FileKeychain::remove(const KeychainQuery& query) {
    const UniqueFd folder = openSecretsFolder(folder_);
    if (!folder) {
        if (errno == ENOENT) return keychainSuccess;
        logError(LogCategory::keychain,
                 "Could not open the secrets folder " + folder_.string() + ": " + errnoText(errno));
        return keychainIOError;
    }
    const std::string name = fileName(query);
    // unlinkat removes a symbolic link itself, not its target, and with no flags it refuses a
    // directory.
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT) return keychainSuccess;
    logError(LogCategory::keychain,
             "Could not remove the secret file " + (folder_ / name).string() + ": " + errnoText(errno));
    return keychainIOError;
}

} // namespace morvane
