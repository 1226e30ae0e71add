#pragma once

// Asking the user to come back to the application: the main window is flagged as demanding
// attention until the user activates it or the request is cancelled. Main thread only.

#include <cstdint>

namespace morvane {

class UserAttention {
public:
    using Request = std::int64_t;

    virtual ~UserAttention() = default;
    // Flags the application for the user's attention, without a time limit, and answers the
    // request's identifier.
    virtual Request requestCritical() = 0;
    // Withdraws the request; nothing when it has ended already.
    virtual void cancel(Request request) = 0;

    // The main window's attention flag, through the window manager.
    static UserAttention& application();
};

} // namespace morvane
