#pragma once

// One sd-bus connection for the system's signals (sleep and wake, the session's lock) and the
// thread that serves it until its owner goes. The monitors open it, subscribe through `bus()`
// and then `serve`; the signal handlers run on that thread.

#include <systemd/sd-bus.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

class BusThread {
public:
    // Connects to the bus at `busAddress`, or to the system bus without one. Throws
    // std::runtime_error with the bus's message when it cannot be reached.
    explicit BusThread(const std::optional<std::string>& busAddress);
    // Stops the thread (no handler runs once it returns), then drops the subscription and the
    // connection. Never from a handler.
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    sd_bus* bus() const { return bus_; }
    // Where the subscription's slot goes; it lives as long as the connection.
    sd_bus_slot** slot() { return &slot_; }

    // The bus's text for a negative errno of sd-bus.
    static std::string errorText(int negativeErrno);

    // Starts the thread that dispatches what the bus receives. When the bus fails the thread
    // logs `lostText` with the bus's reason and stops listening. Throws std::runtime_error when
    // the thread's wake-up descriptor cannot be made.
    void serve(std::string lostText);
    // Whether the thread still listens: false once the bus connection was lost.
    bool listening() const { return listening_; }

private:
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    UniqueFd wakeup_;
    std::atomic<bool> listening_{true};
    std::thread thread_;
};

} // namespace morvane
