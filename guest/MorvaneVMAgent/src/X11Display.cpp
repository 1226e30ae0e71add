#include "X11Display.h"

#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "AgentLog.h"
#include "X11Readiness.h"

namespace morvane::vmagent {

namespace {

thread_local int x11ThreadErrors = 0;
// Whether the connection in use on this thread lost its server; a thread uses one at a time.
thread_local bool x11ThreadLostServer = false;

int countX11Error(Display*, XErrorEvent*) {
    ++x11ThreadErrors;
    return 0;
}

int logLostX11Server(Display* display) {
    x11ThreadLostServer = true;
    agentLog("X server " + std::string(DisplayString(display)) + " went away");
    return 0;
}

// Returning from the exit handler leaves the connection dead instead of ending the process.
void keepRunningAfterLostServer(Display*, void*) {}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Connections run on threads of their own, each with its own display connection.
        XInitThreads();
        XSetErrorHandler(countX11Error);
        XSetIOErrorHandler(logLostX11Server);
    });
}

// An X server resets when its last client leaves, and drops the connections that arrive while it
// does; with requests connecting one by one, a guest whose desktop has no other client yet would
// reset after every request and lose the connections of applications starting meanwhile. One idle
// connection, opened with the first and never used, keeps the server from resetting.
void keepX11ServerFromResetting() {
    static std::mutex lock;
    static Display* keeper = nullptr;
    const std::lock_guard hold(lock);
    if (keeper != nullptr) return;
    keeper = XOpenDisplay(nullptr);
    if (keeper != nullptr) XSetIOErrorExitHandler(keeper, keepRunningAfterLostServer, nullptr);
}

// A request's connection goes back to a pool for the next request rather than being closed, and
// one whose server went away is dropped without being closed. libXext keeps the displays of each
// extension (XTest, MIT-SHM, XFixes) in one list per process and reads the entry it used last
// without a lock (XextFindDisplay), while XCloseDisplay frees the closing display's entries: an
// extension call on one thread while another thread closed its connection read freed memory, and
// wrote through it when it added its own connection's entry. A lost connection's close can also
// wait forever inside Xlib. What a dropped one holds (a dead socket, some buffers) is lost once
// per connection for each time the server goes away.
class X11Connections {
public:
    // An idle connection that still answers, else a new one; null when the server cannot be
    // reached.
    Display* take() {
        for (;;) {
            x11ThreadLostServer = false;
            Display* idle = nullptr;
            {
                const std::lock_guard hold(lock_);
                if (idle_.empty()) break;
                idle = idle_.back();
                idle_.pop_back();
            }
            if (answers(idle)) return idle;
        }
        Display* opened = XOpenDisplay(nullptr);
        if (opened != nullptr) XSetIOErrorExitHandler(opened, keepRunningAfterLostServer, nullptr);
        return opened;
    }

    void giveBack(Display* display) {
        if (display == nullptr || x11ThreadLostServer) return;
        const std::lock_guard hold(lock_);
        idle_.push_back(display);
    }

private:
    // A round trip, after which the events the server sent meanwhile (a mapping change reaches
    // every client) are dropped: nothing reads them.
    static bool answers(Display* display) {
        XSync(display, False);
        while (!x11ThreadLostServer && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        return !x11ThreadLostServer;
    }

    std::mutex lock_;
    std::vector<Display*> idle_;
};

X11Connections& x11Connections() {
    static X11Connections connections;
    return connections;
}

} // namespace

X11Display::X11Display() {
    prepareXlib();
    keepX11ServerFromResetting();
    display_ = x11Connections().take();
}

X11Display::~X11Display() {
    x11Connections().giveBack(display_);
}

bool X11Display::hasXTest() const {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) &&
           (major > 2 || (major == 2 && minor >= 2));
}

void X11Display::sync() const {
    if (display_ != nullptr) XSync(display_, False);
}

std::string x11DisplayName() {
    const char* name = std::getenv("DISPLAY");
    return name == nullptr ? std::string() : std::string(name);
}

X11ErrorTrap::X11ErrorTrap(const X11Display& display) : display_(display), before_(x11ThreadErrors) {}

X11ErrorTrap::~X11ErrorTrap() = default;

int X11ErrorTrap::errors() {
    display_.sync();
    return x11ThreadErrors - before_;
}

} // namespace morvane::vmagent

namespace morvane::vmagent {

X11Access x11Access() {
    const X11Display display;
    return {display.ok(), display.hasXTest()};
}

std::vector<GuestDisplay> x11Screens() {
    constexpr int maxScreens = 8;
    std::vector<GuestDisplay> screens;
    const X11Display display;
    if (!display.ok()) return screens;
    Display* x = display.get();
    for (int screen = 0; screen < ScreenCount(x) && screen < maxScreens; ++screen)
        screens.push_back({static_cast<std::uint32_t>(screen), DisplayWidth(x, screen),
                           DisplayHeight(x, screen), screen == DefaultScreen(x)});
    return screens;
}

} // namespace morvane::vmagent
