#pragma once

// The one loop that puts a whole buffer through a descriptor, for the Daveva files that must
// hold all their bytes or be known to be broken, and the sweep of the temporary files that a
// write cut off by a crash leaves beside its target.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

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
