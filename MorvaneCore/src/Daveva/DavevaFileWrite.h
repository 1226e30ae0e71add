#pragma once

// The one loop that puts a whole buffer through a descriptor, for the Daveva files that must
// hold all their bytes or be known to be broken.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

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

} // namespace morvane
