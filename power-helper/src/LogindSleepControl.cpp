#include "LogindSleepControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MorvanePowerProtocol/PowerHelperConstants.h"

namespace morvane::powerhelper {

namespace {

RemoteError logindError(int code, const std::string& message) {
    return {MorvanePowerHelperConstants::serviceName(), code, "logind: " + message};
}

} // namespace

LogindSleepControl::LogindSleepControl() = default;

LogindSleepControl::~LogindSleepControl() {
    if (fd_ >= 0) ::close(fd_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::variant<bool, RemoteError> LogindSleepControl::readDisabled() {
    return fd_ >= 0;
}

std::optional<RemoteError> LogindSleepControl::setDisabled(bool disabled) {
    if (!disabled) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }
    if (fd_ >= 0) return std::nullopt;
    // The bus is opened on demand, so a daemon started before logind (or without one) still
    // serves, answering each take with the reason until logind is there.
    if (!bus_) {
        const int opened = sd_bus_open_system(&bus_);
        if (opened < 0) {
            bus_ = nullptr;
            return logindError(-opened,
                               std::string("cannot connect to the system bus: ") + std::strerror(-opened));
        }
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                          "sleep:idle", "Morvane", "Agents are running", "block");
    if (called < 0) {
        std::string message = error.message ? error.message : std::strerror(-called);
        sd_bus_error_free(&error);
        // A broken connection is opened afresh on the next take.
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        return logindError(-called, message);
    }
    int fd = -1;
    const int read = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the message: keep a copy of our own.
    const int kept = read >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    const int keptErrno = errno;
    sd_bus_message_unref(reply);
    if (read < 0) return logindError(-read, "unreadable answer to Inhibit");
    if (kept < 0) return logindError(keptErrno, std::strerror(keptErrno));
    fd_ = kept;
    return std::nullopt;
}

} // namespace morvane::powerhelper
