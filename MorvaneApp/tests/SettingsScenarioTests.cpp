/*
 * Runs the real application as a child process and works its settings window through the
 * accessibility bus, to show that changes made in three panes reach the settings file and come
 * back after a restart. The helpers open the window from the File menu and pick a pane; the test
 * goes through them twice, against two processes started one after the other under the same root
 * folder. Between the two runs it reads the JSON file itself, which tells a failure to save from a
 * failure to load.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
#include "QtSupport/ShellCLITestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::appBound;
using testing::AppProcess;
using testing::AtSpiElement;
using testing::holdsWithin;

// The application under a private X server, its settings changed through the settings window
// as a screen reader would, then started again on the same folders.
class SettingsScenario : public testing::AccessibleAppTest {
protected:
    // The test reads this path directly, so it has to match the folder and file name the
    // application writes to.
    fs::path settingsFile() const { return root / "xdg" / "config" / "Morvane" / "settings.json"; }

    // The menu bar's File menu, then its "Settings…" item; answers the settings window.
    std::optional<AtSpiElement> openSettingsFromTheMenu(const AtSpiElement& application) {
        // The menu has to be clicked open before its item is looked up. The first lookup that
        // fails ends the walk with nullopt.
        const auto file = shown(application, {"File", "menu item"});
        if (!file) return std::nullopt;
        click(*file);
        const auto item = shown(application, {"Settings\u2026", "menu item"});
        if (!item) return std::nullopt;
        click(*item);
        return shown(application, {"Morvane Settings", ""});
    }

    // An ASSERT returns from the function it stands in, here this helper, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void pressRow(const AtSpiElement& window, const std::string& pane) {
        const auto row = shown(window, {pane, "list item"});
        ASSERT_TRUE(row) << pane;
        ASSERT_NO_FATAL_FAILURE(click(*row));
    }
};

TEST_F(SettingsScenario, ValuesChangedInThreePanesOutliveARestart) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    xdotool({"windowfocus", "--sync", window});

    const std::optional<AtSpiElement> settings = openSettingsFromTheMenu(*application);
    ASSERT_TRUE(settings) << app.output();
    shot("1-opened");

    // General (the first pane on a fresh installation): the streak counter off.
    const auto streak = shown(*settings, {"Show streak counter", "check box"});
    ASSERT_TRUE(streak);
    EXPECT_TRUE(streak->checked()) << "on by default";
    ASSERT_NO_FATAL_FAILURE(click(*streak));
    // The click is handled in another process in its own time, so the box is polled for up to ten
    // seconds.
    ASSERT_TRUE(holdsWithin([&] { return !streak->checked(); }, std::chrono::seconds(10)));

    // Appearance: the Light theme.
    ASSERT_NO_FATAL_FAILURE(pressRow(*settings, "Appearance"));
    const auto light = shown(*settings, {"Light", "check box"});
    ASSERT_TRUE(light);
    ASSERT_NO_FATAL_FAILURE(click(*light));
    // A new store is opened at each poll, so the answer comes from the file as it is then.
    ASSERT_TRUE(holdsWithin(
        [&] { return JSONFileSettingsStore(settingsFile()).stringValue("morvane.appearance") == "light"; },
        std::chrono::seconds(10)));
    shot("2-light");

    // Notifications: the escalating alarm on.
    ASSERT_NO_FATAL_FAILURE(pressRow(*settings, "Notifications"));
    const auto alarm = shown(*settings, {"Escalating alarm until you return", "check box"});
    ASSERT_TRUE(alarm);
    EXPECT_FALSE(alarm->checked()) << "off by default";
    ASSERT_NO_FATAL_FAILURE(click(*alarm));
    ASSERT_TRUE(holdsWithin([&] { return alarm->checked(); }, std::chrono::seconds(10)));
    shot("3-alarm-on");

    // Read while the application still runs: the values must not depend on an orderly exit.
    const JSONFileSettingsStore written(settingsFile());
    EXPECT_EQ(written.boolValue("morvane.home.showStreak"), false);
    EXPECT_EQ(written.boolValue("morvane.chat.sound.alarm"), true);
    // Panes are stored by number: Notifications, the last row pressed, is 2.
    EXPECT_EQ(written.integerValue("morvane.settings.selectedPane"), 2);

    app.signal(SIGTERM);
    // The first process must be gone before the second starts, or two would share one settings
    // file.
    ASSERT_TRUE(holdsWithin([&] { return !app.running(); }, appBound)) << app.output();

    AppProcess again(environment, root / "app-output-again.txt");
    const std::string secondWindow = mainWindow();
    ASSERT_FALSE(secondWindow.empty()) << again.output();
    const std::optional<AtSpiElement> relaunched = client->application(again.pid(), appBound);
    ASSERT_TRUE(relaunched) << again.output();
    xdotool({"windowfocus", "--sync", secondWindow});
    const std::optional<AtSpiElement> reopened = openSettingsFromTheMenu(*relaunched);
    ASSERT_TRUE(reopened) << again.output();

    // It opens on the pane picked last, with the alarm still on.
    const auto alarmAgain = shown(*reopened, {"Escalating alarm until you return", "check box"});
    // No row was pressed in this run, so finding the box also shows that the window came up on
    // Notifications. Pressing another row first would spoil that.
    ASSERT_TRUE(alarmAgain);
    EXPECT_TRUE(alarmAgain->checked());
    ASSERT_NO_FATAL_FAILURE(pressRow(*reopened, "Appearance"));
    const auto lightAgain = shown(*reopened, {"Light", "check box"});
    ASSERT_TRUE(lightAgain);
    EXPECT_TRUE(lightAgain->checked());
    ASSERT_NO_FATAL_FAILURE(pressRow(*reopened, "General"));
    const auto streakAgain = shown(*reopened, {"Show streak counter", "check box"});
    ASSERT_TRUE(streakAgain);
    EXPECT_FALSE(streakAgain->checked());
    shot("4-restarted");

    again.signal(SIGTERM);
    EXPECT_TRUE(holdsWithin([&] { return !again.running(); }, appBound)) << again.output();
}

} // namespace
} // namespace morvane
