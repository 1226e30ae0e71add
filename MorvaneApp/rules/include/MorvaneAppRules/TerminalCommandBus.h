#pragma once

// The command handed to a window's terminal panel, waiting until the terminal takes it. One per
// window, shared by every panel of it; observed (a whole new value notifies only when it
// differs). Lives as long as the window, never stored. Main thread only.

#include <optional>
#include <string>

#include "MorvaneCore/AppStore/Observation.h"

namespace morvane {

class TerminalCommandBus {
public:
    TerminalCommandBus() = default;
    TerminalCommandBus(const TerminalCommandBus&) = delete;
    TerminalCommandBus& operator=(const TerminalCommandBus&) = delete;

    // The command line waiting for the terminal; none when nothing waits.
    const std::optional<std::string>& pending() const {
        registrar_.access(0);
        return pending_;
    }
    void setPending(std::optional<std::string> command) {
        if (command == pending_) return;
        registrar_.willSet(0);
        pending_ = std::move(command);
        registrar_.didSet(0);
    }

private:
    ObservationRegistrar registrar_{1};
    std::optional<std::string> pending_;
};

} // namespace morvane
