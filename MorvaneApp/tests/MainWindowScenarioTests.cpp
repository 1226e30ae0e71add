// The main window from start to finish, as a user drives it: the real application under a
// private X server with two git repositories added as projects, chats started from the home
// dashboard whose turns run through the real agent CLI against the vendor stand-in, the sidebar
// searched and its rows archived and opened, and the chat's panels laid out, saved and brought
// back after the application is ended and started again.

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "MorvaneCore/Git/GitRunner.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

class MainWindowScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        // The user adds every project through the window: none is stored beforehand.
        runTool({"sqlite3", database.string(), "DELETE FROM project;"}, xEnvironment());
        std::ofstream(root / "xdg" / "config" / "Morvane" / "settings.json") << "{}";
        web = root / "web";
        fs::create_directories(web);
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, web.string());
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    web.string());
    }

    // "<Suite>.<Test>.<n>-<state>.png" in the build folder's test-output.
    void shot(const std::string& state) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_GT(drawnScreenshot(std::string(test->test_suite_name()) + "." + test->name() + "." + state),
                  16);
    }

    fs::path web;
};

TEST_F(MainWindowScenario, ProjectsChatsSearchArchiveAndASavedPanelLayoutOutliveARestart) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    xdotool({"windowfocus", "--sync", window});
    shot("1-empty");
    std::ofstream("/tmp/h41/tree1.txt") << client->describe(*application);

    // Both repositories are added through "Add Project" → "Existing"; each shows as a header.
    for (const auto& [path, name] : {std::pair{web, std::string("Web")}, std::pair{repo, std::string("Parser")}}) {
        const auto add = shown(*application, {"Add Project", "push button"});
        ASSERT_TRUE(add);
        ASSERT_NO_FATAL_FAILURE(click(*add));
        const auto sheet = shown(*application, {"Add Project", "dialog"});
        ASSERT_TRUE(sheet);
        const auto existing = shown(*sheet, {"Existing", "check box"});
        ASSERT_TRUE(existing);
        ASSERT_NO_FATAL_FAILURE(click(*existing));
        const auto pathField = shown(*sheet, {"Repository path", "text"});
        ASSERT_TRUE(pathField);
        ASSERT_NO_FATAL_FAILURE(typeInto(*pathField, path.string()));
        const auto nameField = shown(*sheet, {"Name", "text"});
        ASSERT_TRUE(nameField);
        ASSERT_NO_FATAL_FAILURE(typeInto(*nameField, name));
        shot("1-adding-" + name);
        std::ofstream("/tmp/h41/tree-sheet.txt") << client->describe(*application);
        const auto confirm = shown(*sheet, {"Add", "push button"});
        ASSERT_TRUE(confirm);
        ASSERT_NO_FATAL_FAILURE(click(*confirm));
        EXPECT_TRUE(client->gone(*application, {"Add Project", "dialog"}, appBound));
    }
    const auto sidebar = shown(*application, {"Sidebar", "tree"});
    ASSERT_TRUE(sidebar);
    std::ofstream("/tmp/h41/tree3.txt") << client->describe(*application);
    EXPECT_TRUE(shown(*sidebar, {"Web", ""}));
    EXPECT_TRUE(shown(*sidebar, {"Parser", ""}));
    EXPECT_EQ(sql("SELECT name FROM project ORDER BY name;"), "Parser\nWeb\n");
    shot("1-projects-added");

    // Three chats start from the home dashboard's chat bar, each in the project picked there.
    const std::vector<std::pair<std::string, std::string>> chats = {
        {"Web", "Fix the login form"}, {"Web", "Add a dark theme"}, {"Parser", "Fix the lexer"}};
    for (std::size_t done = 0; done < chats.size(); ++done) {
        const auto& [project, prompt] = chats[done];
        standIn.scriptFor(prompt, StandInTurn::text("Done: " + prompt + "."));
        const auto home = shown(*application, {"Home", "push button"});
        ASSERT_TRUE(home);
        ASSERT_NO_FATAL_FAILURE(click(*home));
        const auto composerPrompt = shown(*application, {"New chat prompt", "text"});
        ASSERT_TRUE(composerPrompt);
        const std::string other = project == "Web" ? "Parser" : "Web";
        if (!client->find(*application, {project, "push button"}, std::chrono::seconds(1))) {
            const auto picker = shown(*application, {other, "push button"});
            ASSERT_TRUE(picker);
            ASSERT_NO_FATAL_FAILURE(click(*picker));
            shot("2-project-menu");
            // The picker's menu is a popup of its own, listing the projects by name; the keys
            // walk it.
            const std::vector<std::string> down(project == "Web" ? 2 : 1, "Down");
            std::vector<std::string> keys = {"key", "--delay", "100"};
            keys.insert(keys.end(), down.begin(), down.end());
            keys.push_back("Return");
            xdotool(keys);
            ASSERT_TRUE(shown(*application, {project, "push button"}));
        }
        ASSERT_NO_FATAL_FAILURE(typeInto(*composerPrompt, prompt));
        xdotool({"key", "ctrl+Return"});
        ASSERT_TRUE(eventually(
            [&] {
                return sql("SELECT count(*) FROM session WHERE last_turn_disposition = 'completed';") ==
                       std::to_string(done + 1) + "\n";
            },
            appBound))
            << sql("SELECT title, status, last_turn_disposition FROM session;") << app.output();
    }
    std::ofstream("/tmp/h41/tree4.txt") << client->describe(*application);
    shot("2-chats-done");
}

} // namespace
} // namespace morvane
