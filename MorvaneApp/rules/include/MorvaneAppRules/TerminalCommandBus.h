#pragma once

// The command handed to a window's terminal panels, waiting until a terminal takes it. One per
// window, shared by every panel of it; observed (a whole new value notifies only when it
// differs). Lives as long as the window, never stored. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

class TerminalCommandBus {
public:
    // One request. The id tells a repost of the same text apart from the request a terminal has
    // already typed.
    struct Pending {
        std::string id;      // a UUID
        std::string command; // without a line ending; the terminal adds one
        bool operator==(const Pending&) const = default;

        static Pending make(std::string command) { return {makeUUIDString(), std::move(command)}; }
    };

    TerminalCommandBus() = default;
    TerminalCommandBus(const TerminalCommandBus&) = delete;
    TerminalCommandBus& operator=(const TerminalCommandBus&) = delete;

    // The request waiting for a terminal; none when nothing waits.
    const std::optional<Pending>& pending() const {
        registrar_.access(0);
        return pending_;
    }
    // Replaces whatever waits.
    void setPending(std::optional<Pending> request) {
        if (request == pending_) return;
        registrar_.willSet(0);
        pending_ = std::move(request);
        registrar_.didSet(0);
    }
    void post(std::string command) { setPending(Pending::make(std::move(command))); }
    // Empties the slot only while it still holds request `id`, so a newer post survives the
    // consumption of the one a terminal was typing.
    void consume(const std::string& id) {
        if (pending_ && pending_->id == id) setPending(std::nullopt);
    }

    // Expires with the bus: a typing that outlives the window consumes nothing.
    std::weak_ptr<void> lifetime() const { return life_; }

private:
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    ObservationRegistrar registrar_{1};
    std::optional<Pending> pending_;
};

} // namespace morvane
