// The application under a window manager, as on a user's desktop: its windows framed, placed and
// given the keyboard by the manager rather than by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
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

// The showing control under `scope` (itself included) that has the keyboard focus. Containers
// ("filler": the message field around its editor, the editor's viewport) report the focus of
// the control they hold or are part of, and are passed over.
std::optional<AtSpiElement> focusedIn(const AtSpiElement& scope) {
    if (scope.role() != "filler" && scope.focused()) return scope;
    for (const AtSpiElement& child : scope.children())
        if (child.showing())
            if (std::optional<AtSpiElement> found = focusedIn(child)) return found;
    return std::nullopt;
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
    using AccessibleAppTest::AccessibleAppTest;

    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(manageWindows());
    }

    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> arguments = {"key", "--delay", "60"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        xdotool(arguments);
    }
    // The name of what has the focus under `scope` once something there has it; empty when
    // nothing there takes it within `bound`.
    std::string focusedName(const AtSpiElement& scope, std::chrono::milliseconds bound = 10s) {
        std::optional<AtSpiElement> found;
        holdsWithin([&] { return (found = focusedIn(scope)).has_value(); }, bound);
        return found ? found->role() + " '" + found->name() + "'" : std::string();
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

// The new chat sheet over the window: Tab walks all of its controls and stays in it while it is
// open; once the message is sent the chat opens with the keyboard in its message field.
// Each scenario is a suite of its own, so that each runs in a process of its own: the AT-SPI
// client keeps its connection in globals that do not survive a second application's bus.
class NewChatSheetUnderAWindowManager : public WindowManagerScenario {};
class ProjectSettingsUnderAWindowManager : public WindowManagerScenario {};
class HomeChatBarUnderAWindowManager : public WindowManagerScenario {};
// A screen smaller than the window's default size with its frame.
class SmallScreenUnderAWindowManager : public WindowManagerScenario {
protected:
    SmallScreenUnderAWindowManager() : WindowManagerScenario("1024x700x24") {}
};

TEST_F(NewChatSheetUnderAWindowManager, KeepsTheKeyboardAndTheChatItStartsTakesIt) {
    standIn.script(StandInTurn::text("The parser notes are written."));
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    ASSERT_TRUE(holdsWithin([&] { return xdotool({"getwindowfocus"}).output == window + "\n"; }, appBound));

    keys({"ctrl+shift+n"});
    const std::optional<AtSpiElement> sheet = shown(*application, {"New chat sheet", ""});
    ASSERT_TRUE(sheet) << app.output();
    ASSERT_EQ(focusedName(*sheet, appBound), "text 'New chat prompt'") << client->describe(*sheet);
    xdotool({"type", "--delay", "20", "Write the parser notes"});
    // Round the sheet twice: every press lands inside it, and the controls the window's own
    // chain never reached are among them.
    std::vector<std::string> walked;
    for (int pressed = 0; pressed < 24; ++pressed) {
        keys({"Tab"});
        const std::string now = focusedName(*sheet);
        ASSERT_FALSE(now.empty()) << "Tab left the sheet after " << ::testing::PrintToString(walked);
        walked.push_back(now);
    }
    // From the prompt, the sheet's controls as they are seen, the same on each round.
    const std::vector<std::string> round = {"push button 'Start chat'",
                                            "push button 'Auto'",
                                            "push button 'Attach files or images'",
                                            "push button 'Model: Opus 5 1M'",
                                            "push button 'Effort: high'",
                                            "push button 'parser'",
                                            "push button 'main'",
                                            "check box 'Worktree'",
                                            "check box 'Ephemeral'",
                                            "text 'New chat prompt'"};
    for (std::size_t i = 0; i < walked.size(); ++i)
        EXPECT_EQ(walked[i], round[i % round.size()]) << "press " << i + 1;
    shot("1-sheet-tabbed");

    // Back to the prompt, and Ctrl+Return.
    for (int pressed = 0; pressed < 24 && focusedName(*sheet) != "text 'New chat prompt'"; ++pressed)
        keys({"Tab"});
    keys({"ctrl+Return"});
    EXPECT_TRUE(client->gone(*application, {"New chat sheet", ""}, appBound)) << "the sheet stays";
    EXPECT_TRUE(holdsWithin(
        [&] {
            const std::optional<AtSpiElement> field =
                client->find(*application, {"Message the agent", "text"}, 1s);
            return field && field->focused();
        },
        appBound))
        << "the focus is on " << focusedName(*application, 1s);
    shot("2-chat-focused");
    closeAndExpectCleanEnd(app, window);
}

// The project's settings sheet, placed by the window manager, grows when the sandbox is ticked:
// it stays on the screen with Save and Cancel in view.
TEST_F(ProjectSettingsUnderAWindowManager, TheSheetGrowsWithinTheScreen) {
    std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json")
        << R"({"morvane.home.lastProjectID": "project-1", "morvane.container.serviceEnabled": true})";
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    const std::optional<AtSpiElement> project = shown(*application, {"parser", "push button"});
    ASSERT_TRUE(project);
    ASSERT_NO_FATAL_FAILURE(click(*project));
    const std::optional<AtSpiElement> settings = shown(*application, {"Settings", "push button"});
    ASSERT_TRUE(settings);
    ASSERT_NO_FATAL_FAILURE(click(*settings));
    const std::optional<AtSpiElement> sheet = shown(*application, {"parser Settings", ""});
    ASSERT_TRUE(sheet) << client->describe(*application);
    const std::optional<AtSpiElement> sandbox =
        shown(*sheet, {"Run sessions in a sandbox container", "check box"});
    ASSERT_TRUE(sandbox);
    const std::optional<AtSpiElement> save = shown(*sheet, {"Save", "push button"});
    const std::optional<AtSpiElement> cancel = shown(*sheet, {"Cancel", "push button"});
    ASSERT_TRUE(save && cancel);
    const auto bottom = [](const AtSpiElement& element) {
        const std::optional<ScreenRect> where = element.extents();
        return where ? where->y + where->height : -1;
    };
    const int shortBottom = bottom(*save);
    shot("1-sheet");

    ASSERT_NO_FATAL_FAILURE(click(*sandbox));
    ASSERT_TRUE(holdsWithin([&] { return sandbox->checked() && bottom(*save) != shortBottom; }, appBound))
        << "the sheet never grew";
    // The screen is 800 high; the grown sheet is taller than leaves its first place on it.
    EXPECT_TRUE(
        holdsWithin([&] { return bottom(*save) > 0 && bottom(*save) <= 800 && bottom(*cancel) <= 800; }, 30s))
        << "Save ends at " << bottom(*save);
    const std::optional<ScreenRect> top = sheet->extents();
    ASSERT_TRUE(top);
    EXPECT_GE(top->y, 0) << "the sheet went above the screen";
    shot("2-grown");
    ASSERT_NO_FATAL_FAILURE(click(*cancel));
    EXPECT_TRUE(client->gone(*application, {"parser Settings", ""}, appBound));
    closeAndExpectCleanEnd(app, window);
}

// The number after `label` in the output of an X tool, or -1.
int xToolNumberAfter(const std::string& output, const std::string& label) {
    const std::size_t at = output.find(label);
    if (at == std::string::npos) return -1;
    try {
        return std::stoi(output.substr(at + label.size()));
    } catch (const std::exception&) {
        return -1;
    }
}

// Where the window manager shows the window on the screen, its frame included; empty until it
// has framed it.
std::optional<ScreenRect> framedMainWindow(const std::map<std::string, std::string>& x,
                                           const std::string& window) {
    const std::string info = runTool({"xwininfo", "-id", window}, x).output;
    const std::string extents = runTool({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}, x).output;
    const std::size_t equals = extents.find(" = ");
    if (equals == std::string::npos) return std::nullopt;
    int left = 0, right = 0, top = 0, bottom = 0;
    if (std::sscanf(extents.c_str() + equals, " = %d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
        return std::nullopt;
    const int clientX = xToolNumberAfter(info, "Absolute upper-left X:");
    const int clientY = xToolNumberAfter(info, "Absolute upper-left Y:");
    const int width = xToolNumberAfter(info, "Width:");
    const int height = xToolNumberAfter(info, "Height:");
    if (width <= 0 || height <= 0) return std::nullopt;
    return ScreenRect{clientX - left, clientY - top, width + left + right, height + top + bottom};
}

// The application started on a 1024 × 700 screen, smaller than its default window with the frame
// around it: the window opens whole on it, title bar and edges on the screen, as large as the
// screen leaves room for.
TEST_F(SmallScreenUnderAWindowManager, TheWindowOpensWholeOnAScreenSmallerThanItsDefaultSize) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    std::optional<ScreenRect> framed;
    const auto whole = [&] {
        framed = framedMainWindow(xEnvironment(), window);
        return framed && framed->x >= 0 && framed->y >= 0 && framed->x + framed->width <= 1024 &&
               framed->y + framed->height <= 700;
    };
    EXPECT_TRUE(holdsWithin(whole, appBound))
        << (framed ? std::to_string(framed->x) + "," + std::to_string(framed->y) + " " +
                         std::to_string(framed->width) + "x" + std::to_string(framed->height)
                   : std::string("never framed"));
    ASSERT_TRUE(framed);
    // It takes the room there is: nearly the whole screen, not the minimum size.
    EXPECT_GE(framed->width, 1000);
    EXPECT_GE(framed->height, 680);
    shot("1-whole-on-the-screen");
    // It stays so once the window manager is done with it.
    EXPECT_TRUE(whole());
    closeAndExpectCleanEnd(app, window);
}

// Three chats sent from the home page's composer one after the other, going Home between them:
// each opens with the keyboard in its message field, as a chat started from the new chat sheet
// does, not on a control of the chat's toolbar.
TEST_F(HomeChatBarUnderAWindowManager, EachChatItStartsOpensWithTheKeyboardInItsMessageField) {
    for (int turn = 0; turn < 3; ++turn)
        standIn.script(StandInTurn::text("Noted."));
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    ASSERT_TRUE(holdsWithin([&] { return xdotool({"getwindowfocus"}).output == window + "\n"; }, appBound));
    const AtSpiQuery messageField{"Message the agent", "text"};
    for (int send = 1; send <= 3; ++send) {
        SCOPED_TRACE(send);
        if (send > 1) {
            const std::optional<AtSpiElement> home = shown(*application, {"Home", "push button"});
            ASSERT_TRUE(home);
            ASSERT_NO_FATAL_FAILURE(click(*home));
            ASSERT_TRUE(client->gone(*application, messageField, appBound)) << "Home left the chat open";
        }
        ASSERT_NO_FATAL_FAILURE(sendNewChat(*application, window, "Note " + std::to_string(send)));
        EXPECT_TRUE(holdsWithin(
            [&] {
                const std::optional<AtSpiElement> field = client->find(*application, messageField, 1s);
                return field && field->focused();
            },
            appBound))
            << "the focus is on " << focusedName(*application, 1s);
        ASSERT_TRUE(holdsWithin(
            [&] {
                return sql("SELECT count(*) FROM session WHERE last_turn_disposition = 'completed';") ==
                       std::to_string(send) + "\n";
            },
            appBound))
            << sql("SELECT title, status, last_turn_disposition FROM session;") << app.output();
        shot(std::to_string(send) + "-chat-focused");
    }
    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
