#pragma once

// What "ping" and the start-up line report about the guest's display and permissions.

#include <cstdint>
#include <vector>

namespace morvane::vmagent {

struct GuestDisplay {
    std::uint32_t id = 0;
    int width = 0;
    int height = 0;
    bool main = false;
};

struct GuestReadiness {
    bool accessibility = false;
    bool screenRecording = false;
    bool postEvent = false;
};

// At most 8 active displays, in the display server's order.
std::vector<GuestDisplay> activeDisplays();
// Checks only; none of them asks the user.
GuestReadiness currentReadiness();

} // namespace morvane::vmagent
