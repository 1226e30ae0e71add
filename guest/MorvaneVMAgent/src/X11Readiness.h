#pragma once

// What the guest's X server ($DISPLAY) offers the agent, for "ping" and the start-up line.
// Free of Xlib, so that any source may include it.

#include <vector>

#include "GuestReadiness.h"

namespace morvane::vmagent {

struct X11Access {
    bool screen = false; // the display can be opened, so its screens can be captured
    bool input = false;  // and it offers XTest, so input can be posted
};
X11Access x11Access();

// The display's screens, at most 8, in screen-number order: "id" is the screen number, "main" the
// default screen. Empty when the display cannot be opened.
std::vector<GuestDisplay> x11Screens();

} // namespace morvane::vmagent
