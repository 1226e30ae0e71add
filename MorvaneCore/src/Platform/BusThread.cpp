/*
 * Opens an sd-bus connection and serves it on one thread, with an eventfd as the means to stop it.
 * The loop alternates between dispatching and polling until the destructor writes to that
 * descriptor. Subscriptions belong before `serve`, since from then on the thread uses the
 * connection without a lock.
 */
#include "BusThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// Dispatches what `bus` receives until `wakeup` becomes readable (0) or the bus fails (the
// negative error sd_bus_process gave). A failed poll ends the loop as a wake-up does.
int busThreadServeUntilWoken(sd_bus* bus, int wakeup) {
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) return processed;
        // More may already be queued in memory, where poll would not see it, so the queue is
        // drained before sleeping.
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
        // After EINTR both `revents` are still 0 from the initialiser, and the loop goes round
        // again.
        if (fds[1].revents) return 0;
    }
}

} // namespace

BusThread::BusThread(const std::optional<std::string>& busAddress) {
    int result = 0;
    if (busAddress) {
        result = sd_bus_new(&bus_);
        if (result >= 0) result = sd_bus_set_address(bus_, busAddress->c_str());
        // A bus client says Hello when started and so gets its unique name; sd_bus_open_system
        // sees to that itself.
        if (result >= 0) result = sd_bus_set_bus_client(bus_, 1);
        if (result >= 0) result = sd_bus_start(bus_);
    } else {
        result = sd_bus_open_system(&bus_);
    }
    if (result < 0) {
        // The destructor does not run for a constructor that throws.
        if (bus_) sd_bus_flush_close_unref(bus_);
        throw std::runtime_error("Could not reach logind's bus: " + errorText(result));
    }
}

BusThread::~BusThread() {
    // No thread exists if `serve` was never called. The join precedes the unrefs because the loop
    // and its handlers still use the connection.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
        thread_.join();
    }
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string BusThread::errorText(int negativeErrno) {
    // sd-bus returns -errno, so -2 is looked up as 2, ENOENT.
    return std::strerror(-negativeErrno);
}

void BusThread::serve(std::string lostText) {
    wakeup_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeup_) throw std::runtime_error("Could not make the bus thread's wake-up descriptor");
    thread_ = std::thread([this, lostText = std::move(lostText)] {
        const int failed = busThreadServeUntilWoken(bus_, wakeup_.get());
        if (failed < 0) logError(LogCategory::platform, lostText + ": " + errorText(failed));
        listening_ = false;
    });
}

} // namespace morvane
