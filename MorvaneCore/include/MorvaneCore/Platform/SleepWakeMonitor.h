#pragma once

// logind's word that the machine is about to sleep or has woken: its PrepareForSleep signal
// (true before a suspend or hibernation, false after the resume), read from the system bus, or
// from the bus at an address the caller gives (a private bus in tests).
//
// The monitor has one thread of its own that waits on the bus; the handlers run there, one at a
// time, in the order of the signals, and must not block for long (post to your own executor).
// Only signals sent by the owner of logind's name are taken.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane {

class SleepWakeMonitor {
public:
    struct Handlers {
        std::function<void()> willSleep;
        std::function<void()> woke;
    };

    // Connects and subscribes before it returns, so that no signal sent after it is missed.
    // Throws std::runtime_error with the bus's message when the bus cannot be reached or the
    // subscription is refused.
    static std::unique_ptr<SleepWakeMonitor> start(std::optional<std::string> busAddress, Handlers handlers);

    // Stops the thread; no handler runs once it returns. Never call it from a handler.
    ~SleepWakeMonitor();
    SleepWakeMonitor(const SleepWakeMonitor&) = delete;
    SleepWakeMonitor& operator=(const SleepWakeMonitor&) = delete;

    // Whether the thread still listens: false once the bus connection was lost.
    bool listening() const;

private:
    struct State;
    explicit SleepWakeMonitor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace morvane
