#pragma once

// logind's word that the user's session has been locked: the LockedHint property of the
// session's object (set by the screen locker), read from the system bus, or from the bus at an
// address the caller gives (a private bus in tests).
//
// The monitor has one thread of its own that waits on the bus; the handler runs there, once for
// each change of the hint to true, and must not block for long (post to your own executor). Only
// changes sent by the owner of logind's name are taken.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane {

class SessionLockMonitor {
public:
    struct Handlers {
        std::function<void()> locked;
    };

    // Finds the session (`sessionID`; without one $XDG_SESSION_ID, else logind's "auto": the
    // caller's own session or the user's display session), subscribes to its changes before it
    // returns, so that no lock after it is missed. Throws std::runtime_error with the bus's
    // message when the bus cannot be reached, logind knows no such session or the subscription
    // is refused.
    static std::unique_ptr<SessionLockMonitor> start(std::optional<std::string> busAddress,
                                                     std::optional<std::string> sessionID, Handlers handlers);

    // Stops the thread; no handler runs once it returns. Never call it from a handler.
    ~SessionLockMonitor();
    SessionLockMonitor(const SessionLockMonitor&) = delete;
    SessionLockMonitor& operator=(const SessionLockMonitor&) = delete;

    // The session's object path, as logind named it.
    const std::string& sessionPath() const;
    // Whether the thread still listens: false once the bus connection was lost.
    bool listening() const;

private:
    struct State;
    explicit SessionLockMonitor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace morvane
