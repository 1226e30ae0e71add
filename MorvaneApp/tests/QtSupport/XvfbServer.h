#pragma once

// A private X server for the start-to-finish tests, with no window manager unless a test asks for
// one, and the few things the tests do on it from outside the application: run X tools, close a
// window as a window manager would, take a screenshot.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::testing {

class XvfbServer {
public:
    // Starts Xvfb on the first free display it finds, its one screen `screen` ("<width>x<height>x
    // <depth>"); `ok()` tells whether it came up.
    explicit XvfbServer(std::string screen = "1280x800x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":<n>"
    const std::string& display() const { return display_; }
    // Sends WM_DELETE_WINDOW to the window, as a window manager's close button does.
    bool requestClose(unsigned long window) const;
    // Starts a window manager (openbox) on the display, with its settings, home and log inside
    // `folder`, and returns once it manages the display: windows mapped from then on are framed,
    // placed and given the focus as on a user's desktop. False when it did not come up. It ends
    // with the server, or with the test when the test is killed.
    bool startWindowManager(const std::filesystem::path& folder);

private:
    // One start of the server; leaves `display_` empty and no process behind when it did not come up.
    void start();

    std::string screen_;
    pid_t pid_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
};

struct ToolRun {
    int status = -1;
    std::string output; // standard output only
};

// Runs `argv` with exactly `environment`, waiting at most `bound`.
ToolRun runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

} // namespace morvane::testing
