#pragma once

// The guest's X server as the input and screenshot operations use it: a connection of its own for
// each request, on $DISPLAY, taken from the ones earlier requests left when one still answers and
// opened anew otherwise, so that a restarted server is simply found again (libXext's display
// lists are not safe against closing a connection while another is in use; see X11Display.cpp). Xlib's own
// error handling would end the agent on a protocol error or a lost server; here errors are trapped per thread
// and a lost server only fails the request.
//
// Includes Xlib: for the agent's operation sources only (they are kept out of unity batches,
// whose other sources Xlib's macros would break).

#include <X11/Xlib.h>

#include <string>

namespace morvane::vmagent {

class X11Display {
public:
    X11Display();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* get() const { return display_; }
    // Whether the server offers XTest (version 2.2 or later).
    bool hasXTest() const;
    // Sends what is queued and waits until the server has handled it.
    void sync() const;

private:
    Display* display_ = nullptr;
};

// The display the agent connects to, as Xlib names it ($DISPLAY, or empty).
std::string x11DisplayName();

// Counts the X protocol errors of the calling thread from construction on; `errors()` syncs
// first, so every request sent before it is counted.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(const X11Display& display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    int errors();

private:
    const X11Display& display_;
    int before_;
};

} // namespace morvane::vmagent
