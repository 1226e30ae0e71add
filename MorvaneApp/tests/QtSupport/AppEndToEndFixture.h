#pragma once

// The whole application under a private X server, for the start-to-finish tests: its own home
// and XDG folders, a stored git project it opens on, the pinned agent CLI first on PATH against
// the vendor stand-in, and the X tools the tests drive it with.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane::testing {

inline constexpr auto appBound = std::chrono::seconds(120);

std::string fileText(const std::filesystem::path& path);

// The processes working inside `root`, or running `cli` with `root` in their command line or
// environment: what a chat's agent of this test would leave behind.
std::vector<pid_t> processIDsLeftBehind(const std::filesystem::path& root, const std::filesystem::path& cli);
// The same, each as "<pid> <command line>".
std::vector<std::string> processesLeftBehind(const std::filesystem::path& root,
                                             const std::filesystem::path& cli);
// What is left behind once the applications that started it have exited and their run reapers
// had `bound` to end it: a reaper ends its agent only after it sees its application gone, so
// right at an application's exit the agent may still live.
std::vector<std::string>
processesOutlivingTheApps(const std::filesystem::path& root, const std::filesystem::path& cli,
                          std::chrono::milliseconds bound = std::chrono::seconds(30));

// One application's own folders under `root` (a home, the XDG folders, a git project stored as
// the one it opens on) and the environment it runs with: nothing inherited, the agent CLI `cli`
// first on PATH and on its login shell's search path against `standIn`, on X display `display`.
struct AppHome {
    std::filesystem::path home, repo, database;
    std::map<std::string, std::string> environment;
};
// The application puts its login shell's search path before the PATH it is given, and that shell
// (SHELL is /bin/sh) begins with the machine's system folders: `home`'s login profile puts `folder`
// before them, so that an agent CLI installed on the machine never stands in for the test's.
void firstOnLoginShellPATH(const std::filesystem::path& home, const std::filesystem::path& folder);

AppHome makeAppHome(const std::filesystem::path& root, const std::string& projectID,
                    const std::string& projectName, const std::filesystem::path& cli,
                    const MessagesAPIStandIn& standIn, const std::string& display);

class AppEndToEndTest : public ::testing::Test {
protected:
    AppEndToEndTest() = default;
    // On a screen of its own size (`screen` as XvfbServer takes it) rather than the default one.
    explicit AppEndToEndTest(const std::string& screen) : x(screen) {}

    void SetUp() override;
    // Ends whatever the application left running, so that a failed test leaves nothing behind.
    void TearDown() override;

    // Puts a window manager on the test's display, for a test of what a user's desktop does to
    // the windows (framing, placement within the screen, the focus of a new window); the other
    // tests run on a bare server. Call it before the application starts.
    void manageWindows();
    std::map<std::string, std::string> xEnvironment() const;
    ToolRun xdotool(std::vector<std::string> arguments) const;
    // Puts the pointer on (x, y) and returns once the X server has it there.
    void movePointer(int x, int y) const;
    // The main window's X identifier once it is mapped.
    std::string mainWindow() const;
    std::string sql(const std::string& query) const;
    // A screenshot of the whole screen under the build folder's test-output; answers its colours.
    int screenshot(const std::string& name) const;
    // A window is mapped before it is painted: the colours of the first screenshot that shows
    // more than a blank screen's, or of the last one taken.
    int drawnScreenshot(const std::string& name) const;
    // A drawn screenshot named "<Suite>.<Test>.<state>.png" in the build folder's test-output.
    void shot(const std::string& state) const;
    // The worktree of the store's first chat.
    std::string worktree() const;
    // Closes the window as a window manager would and expects a clean end with no agent left.
    void closeAndExpectCleanEnd(AppProcess& app, const std::string& window);

    TempDir folder{"morvane-e2e"};
    XvfbServer x;
    MessagesAPIStandIn standIn;
    std::filesystem::path cli, root, home, repo, database;
    std::map<std::string, std::string> environment;
};

// The same application with its controls found by name and role through AT-SPI, as a screen
// reader finds them, and pressed with the pointer and keyboard through xdotool.
class AccessibleAppTest : public AppEndToEndTest {
protected:
    using AppEndToEndTest::AppEndToEndTest;

    void SetUp() override;
    void TearDown() override;

    // The showing accessible, or none after a failure that shows the tree the application
    // exposes.
    std::optional<AtSpiElement> shown(const AtSpiElement& under, const AtSpiQuery& query);
    // A press of the pointer in the middle of what the accessible covers on the screen.
    void click(const AtSpiElement& element) const;
    // Clicks the field and types `text` into it, then waits until the field holds it: keys typed
    // while the window is still taking the focus would otherwise be lost without a trace.
    void typeInto(const AtSpiElement& field, const std::string& text) const;
    // Gives the keyboard to `window` and sends `text` from its new-chat composer, as a user starts
    // a chat.
    void sendNewChat(const AtSpiElement& application, const std::string& window, const std::string& text);
    // The same over whatever the field holds: all of it selected first, as a user replaces it.
    void replaceText(const AtSpiElement& field, const std::string& text) const;

    std::optional<AccessibilityBus> bus;
    std::optional<AtSpiClient> client;
};

} // namespace morvane::testing
