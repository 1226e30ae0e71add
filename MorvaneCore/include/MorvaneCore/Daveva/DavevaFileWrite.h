#pragma once

// The one loop that puts a whole buffer through a descriptor, for the Daveva files that must
// hold all their bytes or be known to be broken, the whole-file replacement of the small files
// beside the blobs, and the sweep of the temporary files that a write cut off by a crash leaves
// beside its target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// Writes every byte, retrying interrupted and short writes. False, with errno set (EIO for a
// descriptor that takes nothing), when the descriptor refuses; the descriptor stays open.
inline bool davevaWriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + total, bytes.size() - total);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        total += static_cast<std::size_t>(put);
    }
    return true;
}

// Every Daveva file is written as ".tmp-<uuid>" beside its target and renamed onto it.
inline constexpr std::string_view davevaTemporaryPrefix = ".tmp-";

inline void davevaSyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A fresh file written whole, synced and renamed onto `target`, so that a crash leaves either
// the old file or the complete new one. Made with `mode` from the start, so a secret is never
// readable by others even for a moment. False when any step fails; nothing is left behind then.
inline bool davevaReplaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                              mode_t mode) {
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temp = folder / (std::string(davevaTemporaryPrefix) + makeUUIDString());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool written = ::fchmod(fd, mode) == 0 && davevaWriteAll(fd, bytes);
    written = written && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    davevaSyncFolder(folder);
    return true;
}
// A temporary file this old belongs to no write still under way, in this process or another
// one sharing the folder: a write takes seconds at most.
inline constexpr std::chrono::hours davevaTemporaryStaleAge{1};

// Removes the stale temporary files in `folder` (and below it with `recursive`). Best effort:
// what cannot be read or removed now is swept at the next start.
inline void davevaSweepInterruptedWrites(const std::filesystem::path& folder, bool recursive) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_time_type staleBefore = fs::file_time_type::clock::now() - davevaTemporaryStaleAge;
    auto sweep = [&](const fs::directory_entry& entry) {
        std::error_code ignored;
        if (!entry.path().filename().string().starts_with(davevaTemporaryPrefix)) return;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) return;
        const fs::file_time_type written = entry.last_write_time(ignored);
        if (ignored || written > staleBefore) return;
        fs::remove(entry.path(), ignored);
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error))
            sweep(*it);
        return;
    }
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        sweep(*it);
}

} // namespace morvane
