#pragma once

// The loop of a thread that serves one sd-bus connection for the system's signals (sleep and
// wake, the session's lock) until its owner wakes it to stop.

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>

namespace morvane {

// Dispatches what `bus` receives until `wakeup` becomes readable (0) or the bus fails (the
// negative error sd_bus_process gave). A failed poll ends the loop as a wake-up does.
inline int serveBusUntilWoken(sd_bus* bus, int wakeup) {
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) return processed;
        if (processed > 0) continue;
        pollfd fds[2] = {};
        fds[0].fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        fds[0].events = static_cast<short>(events < 0 ? POLLIN : events);
        fds[1].fd = wakeup;
        fds[1].events = POLLIN;
        std::uint64_t timeoutMicros = 0;
        int timeout = -1;
        if (sd_bus_get_timeout(bus, &timeoutMicros) >= 0 && timeoutMicros != UINT64_MAX) {
            // An absolute CLOCK_MONOTONIC time; a short poll does no harm.
            timeout = 100;
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return 0;
        if (fds[1].revents) return 0;
    }
}

} // namespace morvane
