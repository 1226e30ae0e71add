#include "FullWakeCoordinator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace morvane::powerhelper {

namespace {

RemoteError posixError(int code, const std::string& what) {
    return {"posix", code, what + ": " + std::strerror(code)};
}

} // namespace

FullWakeCoordinator::FullWakeCoordinator(SleepControl& control, std::filesystem::path recoveryFile)
    : control_(control), recoveryFile_(std::move(recoveryFile)) {
    if (const std::optional<bool> saved = savedSetting()) restore(*saved);
}

std::optional<bool> FullWakeCoordinator::savedSetting() const {
    // No link is followed: the file is only ever one the daemon wrote itself.
    const int fd = ::open(recoveryFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[64];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
    const std::size_t last = text.find_last_not_of(" \t\r\n\v\f");
    return first != std::string::npos && text.substr(first, last - first + 1) == "1";
}

std::optional<RemoteError> FullWakeCoordinator::writeRecoveryFile(bool disabled) const {
    std::filesystem::path temporary = recoveryFile_;
    temporary += ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return posixError(errno, temporary.string());
    const char value = disabled ? '1' : '0';
    const bool written = ::write(fd, &value, 1) == 1 && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return posixError(writeErrno, temporary.string());
    }
    if (::rename(temporary.c_str(), recoveryFile_.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        return posixError(renameErrno, recoveryFile_.string());
    }
    return std::nullopt;
}

void FullWakeCoordinator::restore(bool disabled) {
    if (control_.setDisabled(disabled)) return; // the file stays for the next try
    ::unlink(recoveryFile_.c_str());
}

std::optional<RemoteError> FullWakeCoordinator::take(Lease lease) {
    if (activeLeases_.count(lease) || !activeLeases_.empty()) {
        activeLeases_.insert(lease);
        return std::nullopt;
    }
    // A file left by a restore that failed holds the setting from before the daemon changed it;
    // what can be read now is the daemon's own change.
    const std::optional<bool> saved = savedSetting();
    bool original = false;
    if (saved) {
        original = *saved;
    } else {
        // Counting an unreadable setting as "not disabled" would switch sleep back on at the
        // end for a user who had it off: nothing is changed until it can be read.
        std::variant<bool, RemoteError> current = control_.readDisabled();
        if (auto* error = std::get_if<RemoteError>(&current)) return std::move(*error);
        original = std::get<bool>(current);
        if (std::optional<RemoteError> error = writeRecoveryFile(original)) return error;
    }
    originalSleepDisabled_ = original;
    if (std::optional<RemoteError> error = control_.setDisabled(true)) {
        if (!saved) ::unlink(recoveryFile_.c_str());
        return error;
    }
    activeLeases_.insert(lease);
    return std::nullopt;
}

void FullWakeCoordinator::release(Lease lease) {
    if (activeLeases_.erase(lease) == 0 || !activeLeases_.empty()) return;
    restore(originalSleepDisabled_);
}

} // namespace morvane::powerhelper
