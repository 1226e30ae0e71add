#pragma once

#include <unistd.h>

#include <utility>

namespace morvane {

// The one owner of a file descriptor: closes it when it goes, or hands it on by move or
// `release`. -1 means none.
//
// A close is never retried: on Linux the descriptor is released even when close reports EINTR,
// and by the time a retry ran its number may already name a file another thread opened.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // The descriptor, no longer owned.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one owned (its result is of no use: see above) and owns `fd` instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }

private:
    int fd_ = -1;
};

} // namespace morvane
