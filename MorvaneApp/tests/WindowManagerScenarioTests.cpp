// The application under a window manager, as on a user's desktop: its windows framed, placed and
// given the keyboard by the manager rather than by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using namespace std::chrono_literals;

// The processes whose command line names `text`.
std::vector<std::string> processesNaming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code listing;
    for (fs::directory_iterator it("/proc", listing), end; !listing && it != end; it.increment(listing)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string commandLine;
        try {
            commandLine = fileText(it->path() / "cmdline");
        } catch (const std::exception&) {
            continue; // ended while read
        }
        if (commandLine.find(text) != std::string::npos) found.push_back(name);
    }
    return found;
}

TEST(WindowManager, ManagesTheDisplayAndEndsWithTheServer) {
    TempDir folder{"morvane-window-manager"};
    const fs::path settings = fs::canonical(folder.path) / "manager";
    {
        XvfbServer x;
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(x.startWindowManager(settings)) << fileText(settings / "openbox.log");
        EXPECT_EQ(processesNaming(settings.string()).size(), 1u);
        // The manager has the display: the root names its check window.
        const ToolRun root = runTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                                     {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}});
        EXPECT_NE(root.output.find("window id #"), std::string::npos) << root.output;
        // A second manager on the same display is refused, not started beside the first.
        EXPECT_FALSE(x.startWindowManager(settings));
    }
    EXPECT_EQ(processesNaming(settings.string()), std::vector<std::string>{})
        << "the window manager outlives its server";
}

class WindowManagerScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(manageWindows());
    }
};

TEST_F(WindowManagerScenario, TheMainWindowIsFramedAndTakesTheKeyboardWhenItOpens) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    // The manager frames the window (and says how thick the frame is) and focuses it: no test
    // hands it the keyboard here.
    EXPECT_TRUE(holdsWithin(
        [&] {
            return xdotool({"getwindowfocus"}).output == window + "\n" &&
                   runTool({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}, xEnvironment())
                           .output.find(" = ") != std::string::npos;
        },
        appBound))
        << xdotool({"getwindowfocus"}).output;
    shot("1-framed");
    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
