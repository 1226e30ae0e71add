#pragma once

// Real peers for the agent's display operations: a private Xvfb, an xev window that records
// what the X server delivered, and X tools run to completion. Every wait is bounded generously.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane::vmagent::testing {

// A program started with `environment` added to this process's, its standard output (and error)
// in `outputPath`; killed and reaped with the object.
class GuestChild {
public:
    GuestChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& outputPath, int descriptor3 = -1);
    ~GuestChild();
    GuestChild(const GuestChild&) = delete;
    GuestChild& operator=(const GuestChild&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Xvfb on the first free display, one screen of the given size.
class GuestXvfb {
public:
    GuestXvfb(int width, int height, const std::string& logPath);
    bool ok() const { return !display_.empty(); }
    // ":<n>"
    const std::string& display() const { return display_; }

private:
    void start(int width, int height, const std::string& logPath);

    std::optional<GuestChild> server_;
    std::string display_;
};

// One event as xev printed it.
struct GuestXEvent {
    std::string type; // "KeyPress", "ButtonRelease", "MappingNotify", ...
    unsigned state = 0;
    unsigned keysym = 0;
    unsigned button = 0;
    int rootX = -1;
    int rootY = -1;
};

// An xev window covering the screen from its top left corner; with no window manager the focus
// follows the pointer, so it also receives the keys.
class GuestXevWindow {
public:
    GuestXevWindow(const std::string& display, int width, int height, const std::string& outputPath);
    // Whether the window was mapped within the bound.
    bool shown();
    std::vector<GuestXEvent> events() const;
    // Waits until at least `count` events of `type` arrived since event index `from`.
    std::vector<GuestXEvent> waitFor(const std::string& type, std::size_t count, std::size_t from = 0);

private:
    std::string outputPath_;
    GuestChild child_;
};

struct GuestToolRun {
    int status = -1;
    std::string output;
};
GuestToolRun guestRunTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

bool guestWaitUntil(const std::function<bool()>& done);
std::string guestFileText(const std::string& path);

} // namespace morvane::vmagent::testing
