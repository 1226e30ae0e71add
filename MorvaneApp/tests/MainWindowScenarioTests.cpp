// The main window from start to finish, as a user drives it: the real application under a
// private X server with two git repositories added as projects, chats started from the home
// dashboard whose turns run through the real agent CLI against the vendor stand-in, the sidebar
// searched and its rows archived and opened, and the chat's panels laid out, saved and brought
// back after the application is ended and started again.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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

    // Both repositories are added through "Add Project" → "Existing"; each shows as a header.
    for (const auto& [path, name] :
         {std::pair{web, std::string("Web")}, std::pair{repo, std::string("Parser")}}) {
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
        // The folder names the project; the user names it otherwise.
        const auto nameField = shown(*sheet, {"Name", "text"});
        ASSERT_TRUE(nameField);
        EXPECT_TRUE(holdsWithin([&] { return nameField->text() == path.filename().string(); },
                                std::chrono::seconds(10)))
            << "the name field holds '" << nameField->text() << "'";
        ASSERT_NO_FATAL_FAILURE(replaceText(*nameField, name));
        shot("1-adding-" + name);
        const auto confirm = shown(*sheet, {"Add", "push button"});
        ASSERT_TRUE(confirm);
        ASSERT_NO_FATAL_FAILURE(click(*confirm));
        EXPECT_TRUE(client->gone(*application, {"Add Project", "dialog"}, appBound));
    }
    const auto sidebarTree = shown(*application, {"Sidebar", "list"});
    ASSERT_TRUE(sidebarTree);
    EXPECT_TRUE(shown(*sidebarTree, {"Web", ""}));
    EXPECT_TRUE(shown(*sidebarTree, {"Parser", ""}));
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
        // The sidebar's project headers carry the same names: the picker is the composer's.
        const auto composer = shown(*application, {"New chat", ""});
        ASSERT_TRUE(composer);
        if (!client->find(*composer, {project, "push button"}, std::chrono::seconds(1))) {
            const auto picker = shown(*composer, {other, "push button"});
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
            ASSERT_TRUE(shown(*composer, {project, "push button"}));
        }
        ASSERT_NO_FATAL_FAILURE(typeInto(*composerPrompt, prompt));
        xdotool({"key", "ctrl+Return"});
        ASSERT_TRUE(holdsWithin(
            [&] {
                return sql("SELECT count(*) FROM session WHERE last_turn_disposition = 'completed';") ==
                       std::to_string(done + 1) + "\n";
            },
            appBound))
            << sql("SELECT title, status, last_turn_disposition FROM session;") << app.output();
    }
    shot("2-chats-done");
    EXPECT_EQ(sql("SELECT p.name || ': ' || s.title FROM session s JOIN project p ON p.id = s.project_id "
                  "ORDER BY s.title;"),
              "Web: Add A Dark Theme\nParser: Fix The Lexer\nWeb: Fix The Login Form\n");
    for (const char* title : {"Fix The Login Form", "Add A Dark Theme", "Fix The Lexer"})
        EXPECT_TRUE(shown(*sidebarTree, {title, "list item"}));

    // A search keeps only the rows holding every word (in the title or the project's name) and
    // their project's header; clearing it brings the rest back.
    const auto search = shown(*sidebarTree, {"Search chats & to-dos", "text"});
    ASSERT_TRUE(search);
    ASSERT_NO_FATAL_FAILURE(typeInto(*search, "web fix"));
    for (const char* hidden : {"Add A Dark Theme", "Fix The Lexer", "Parser"})
        EXPECT_TRUE(client->gone(*sidebarTree, {hidden, ""}, appBound)) << hidden << " stays";
    EXPECT_TRUE(shown(*sidebarTree, {"Fix The Login Form", "list item"}));
    EXPECT_TRUE(shown(*sidebarTree, {"Web", ""}));
    shot("3-searched");
    ASSERT_NO_FATAL_FAILURE(click(*search));
    xdotool({"key", "--delay", "50", "ctrl+a", "BackSpace"});
    for (const char* back : {"Add A Dark Theme", "Fix The Lexer", "Parser"})
        EXPECT_TRUE(shown(*sidebarTree, {back, ""}));
    shot("3-cleared");

    // A row's context menu (Rename…, Favorite, Archive, Delete) is walked with the keys.
    const auto openRowMenu = [&](const std::string& title) {
        const auto row = shown(*sidebarTree, {title, "list item"});
        ASSERT_TRUE(row);
        const std::optional<ScreenRect> where = row->extents();
        ASSERT_TRUE(where);
        movePointer(where->centreX(), where->centreY());
        xdotool({"click", "3"});
    };
    const auto choose = [&](int downs) {
        std::vector<std::string> keys = {"key", "--delay", "100"};
        keys.insert(keys.end(), std::size_t(downs), "Down");
        keys.push_back("Return");
        xdotool(keys);
    };
    ASSERT_NO_FATAL_FAILURE(openRowMenu("Add A Dark Theme"));
    shot("4-row-menu");
    choose(3);
    EXPECT_TRUE(client->gone(*sidebarTree, {"Add A Dark Theme", "list item"}, appBound));
    EXPECT_TRUE(shown(*sidebarTree, {"Archived (1)", ""}));
    EXPECT_EQ(sql("SELECT title FROM session WHERE archived = 1;"), "Add A Dark Theme\n");
    shot("4-archived");

    // "Delete" asks first; "Cancel" keeps the chat.
    ASSERT_NO_FATAL_FAILURE(openRowMenu("Fix The Lexer"));
    choose(4);
    const auto ask = shown(*application, {"Delete \u201cFix The Lexer\u201d?", ""});
    ASSERT_TRUE(ask);
    EXPECT_TRUE(shown(*ask, {"Delete Chat", "push button"}));
    shot("4-delete-asks");
    const auto cancel = shown(*ask, {"Cancel", "push button"});
    ASSERT_TRUE(cancel);
    ASSERT_NO_FATAL_FAILURE(click(*cancel));
    EXPECT_TRUE(client->gone(*application, {"Delete Chat", "push button"}, appBound));
    EXPECT_TRUE(shown(*sidebarTree, {"Fix The Lexer", "list item"}));
    EXPECT_EQ(sql("SELECT count(*) FROM session;"), "3\n");

    // A click on another row selects it, titles the window by its project and opens the chat.
    const auto other = shown(*sidebarTree, {"Fix The Login Form", "list item"});
    ASSERT_TRUE(other);
    ASSERT_NO_FATAL_FAILURE(click(*other));
    ASSERT_TRUE(holdsWithin(
        [&] {
            return !xdotool({"search", "--onlyvisible", "--name", "^Web$"}).output.empty();
        },
        appBound))
        << "the window is titled '" << xdotool({"getwindowname", window}).output << "'";
    const auto workspace = shown(*application, {"Chat workspace", ""});
    ASSERT_TRUE(workspace);
    EXPECT_TRUE(shown(*workspace, {"Fix the login form", "label"}));
    shot("5-row-opened");

    // Panels: Files to the left and Terminal to the bottom from the menu (its kinds in order
    // Files, Editor, Terminal, …, each a submenu of Left column, Right column, Bottom row).
    const auto panelsMenu = [&](std::vector<std::string> keys) {
        const auto button = shown(*application, {"Panels", "push button"});
        ASSERT_TRUE(button);
        ASSERT_NO_FATAL_FAILURE(click(*button));
        keys.insert(keys.begin(), {"key", "--delay", "150"});
        xdotool(keys);
    };
    ASSERT_NO_FATAL_FAILURE(panelsMenu({"Down", "Right", "Return"}));
    const auto files = shown(*workspace, {"Files", ""});
    ASSERT_TRUE(files);
    ASSERT_NO_FATAL_FAILURE(panelsMenu({"Down", "Down", "Down", "Right", "Down", "Down", "Return"}));
    const auto bottom = shown(*workspace, {"Bottom row", ""});
    ASSERT_TRUE(bottom);
    EXPECT_TRUE(shown(*bottom, {"Terminal", ""}));
    shot("6-panels-added");

    // The Files header dragged onto the right rail moves the panel there.
    const auto rightRail = shown(*workspace, {"Right column", ""});
    ASSERT_TRUE(rightRail);
    const auto drag = [&](const ScreenRect& from, int toX, int toY) {
        movePointer(from.centreX(), from.centreY());
        xdotool({"mousedown", "1"});
        for (int step = 1; step <= 10; ++step)
            movePointer(from.centreX() + (toX - from.centreX()) * step / 10,
                        from.centreY() + (toY - from.centreY()) * step / 10);
        xdotool({"mouseup", "1"});
    };
    const std::optional<ScreenRect> filesHeader = files->extents();
    const std::optional<ScreenRect> rail = rightRail->extents();
    ASSERT_TRUE(filesHeader && rail);
    drag(*filesHeader, rail->centreX(), rail->centreY());
    ASSERT_TRUE(holdsWithin(
        [&] {
            const auto moved = client->find(*workspace, {"Right column", ""}, std::chrono::seconds(1));
            return moved && client->find(*moved, {"Files", ""}, std::chrono::seconds(1));
        },
        appBound))
        << "the Files panel never reached the right column";
    shot("6-files-moved-right");

    // Its handle dragged 80 px towards the chat widens the right column by as much.
    const auto right = shown(*workspace, {"Right column", ""});
    const auto handle = shown(*workspace, {"Resize right column", ""});
    ASSERT_TRUE(right && handle);
    const std::optional<ScreenRect> before = right->extents();
    const std::optional<ScreenRect> grip = handle->extents();
    ASSERT_TRUE(before && grip);
    drag(*grip, grip->centreX() - 80, grip->centreY());
    ASSERT_TRUE(holdsWithin([&] { return right->extents() && right->extents()->width == before->width + 80; },
                            std::chrono::seconds(30)))
        << "the right column is " << right->extents()->width << " px wide, was " << before->width;
    const int rightWidth = right->extents()->width;
    const int bottomHeight = bottom->extents()->height;
    shot("6-right-widened");

    // The arrangement saved as "Review" (after the six kinds in the menu).
    ASSERT_NO_FATAL_FAILURE(panelsMenu({"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Return"}));
    const auto alert = shown(*application, {"Save Layout", ""});
    ASSERT_TRUE(alert);
    const auto layoutName = shown(*alert, {"Layout name", "text"});
    ASSERT_TRUE(layoutName);
    ASSERT_NO_FATAL_FAILURE(typeInto(*layoutName, "Review"));
    shot("6-saving-review");
    const auto save = shown(*alert, {"Save", "push button"});
    ASSERT_TRUE(save);
    ASSERT_NO_FATAL_FAILURE(click(*save));
    EXPECT_TRUE(client->gone(*application, {"Save Layout", ""}, appBound));

    // SIGTERM ends the application; started again it shows the same panels at the same sizes,
    // and the menu checks "Review" as the arrangement in use.
    app.signal(SIGTERM);
    ASSERT_TRUE(holdsWithin([&] { return !app.running(); }, appBound)) << app.output();
    AppProcess again(environment, root / "app-output-again.txt");
    std::string secondWindow;
    ASSERT_TRUE(holdsWithin(
        [&] {
            secondWindow = xdotool({"search", "--onlyvisible", "--name", "^(Morvane|Web)$"}).output;
            secondWindow = secondWindow.substr(0, secondWindow.find('\n'));
            return !secondWindow.empty();
        },
        appBound))
        << again.output();
    const std::optional<AtSpiElement> relaunched = client->application(again.pid(), appBound);
    ASSERT_TRUE(relaunched) << again.output();
    xdotool({"windowfocus", "--sync", secondWindow});
    if (!client->find(*relaunched, {"Chat workspace", ""}, std::chrono::seconds(5))) {
        const auto tree = shown(*relaunched, {"Sidebar", "list"});
        ASSERT_TRUE(tree);
        const auto row = shown(*tree, {"Fix The Login Form", "list item"});
        ASSERT_TRUE(row);
        ASSERT_NO_FATAL_FAILURE(click(*row));
    }
    const auto space = shown(*relaunched, {"Chat workspace", ""});
    ASSERT_TRUE(space);
    shot("7-relaunched");
    const auto expectPanelsBack = [&](const std::string& when) {
        const auto rightColumn = shown(*space, {"Right column", ""});
        const auto bottomRow = shown(*space, {"Bottom row", ""});
        ASSERT_TRUE(rightColumn && bottomRow);
        EXPECT_TRUE(shown(*rightColumn, {"Files", ""})) << when;
        EXPECT_TRUE(shown(*bottomRow, {"Terminal", ""})) << when;
        EXPECT_TRUE(holdsWithin(
            [&] {
                return rightColumn->extents() && rightColumn->extents()->width == rightWidth &&
                       bottomRow->extents() && bottomRow->extents()->height == bottomHeight;
            },
            std::chrono::seconds(30)))
            << when << ": the right column is " << rightColumn->extents()->width << " px wide (was "
            << rightWidth << "), the bottom row " << bottomRow->extents()->height << " px high (was "
            << bottomHeight << ")";
    };
    ASSERT_NO_FATAL_FAILURE(expectPanelsBack("after the restart"));
    const auto panelsButton = shown(*relaunched, {"Panels", "push button"});
    ASSERT_TRUE(panelsButton);
    ASSERT_NO_FATAL_FAILURE(click(*panelsButton));
    shot("7-review-checked");
    xdotool({"key", "Escape"});

    // "Clear Panels" (last: after the six kinds, "Review", "Save Current Layout…" and "Manage
    // Layouts…") empties the workspace; "Review" brings the panels back.
    const auto againMenu = [&](std::size_t downs) {
        const auto button = shown(*relaunched, {"Panels", "push button"});
        ASSERT_TRUE(button);
        ASSERT_NO_FATAL_FAILURE(click(*button));
        std::vector<std::string> keys = {"key", "--delay", "150"};
        keys.insert(keys.end(), downs, "Down");
        keys.push_back("Return");
        xdotool(keys);
    };
    ASSERT_NO_FATAL_FAILURE(againMenu(10));
    EXPECT_TRUE(client->gone(*space, {"Files", ""}, appBound));
    EXPECT_TRUE(client->gone(*space, {"Terminal", ""}, appBound));
    shot("7-cleared");
    ASSERT_NO_FATAL_FAILURE(againMenu(7));
    ASSERT_NO_FATAL_FAILURE(expectPanelsBack("after applying \"Review\""));
    shot("7-review-applied");

    closeAndExpectCleanEnd(again, secondWindow);
}

} // namespace
} // namespace morvane
