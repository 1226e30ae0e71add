#pragma once

// Sleep held off by a blocking logind inhibitor ("sleep:idle") taken over D-Bus. logind keeps
// the lock for as long as the descriptor it hands out stays open, so the lock dies with this
// process: nothing else on the machine is changed, and there is nothing to restore after a crash.

#include <systemd/sd-bus.h>

#include <string>

#include "SleepControl.h"

namespace morvane::powerhelper {

class LogindSleepControl final : public SleepControl {
public:
    // Talks to logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it).
    LogindSleepControl();
    ~LogindSleepControl() override;
    LogindSleepControl(const LogindSleepControl&) = delete;
    LogindSleepControl& operator=(const LogindSleepControl&) = delete;

    // Whether this process holds its inhibitor: only its own lock can be read back, and no lock
    // of the user's is ever changed.
    std::variant<bool, RemoteError> readDisabled() override;
    std::optional<RemoteError> setDisabled(bool disabled) override;

    int inhibitorFd() const { return fd_; }

private:
    sd_bus* bus_ = nullptr;
    int fd_ = -1;
};

} // namespace morvane::powerhelper
