// The main window driven by the keyboard alone, as a user who never touches the pointer does: the
// real application under a private X server, its controls found through AT-SPI only to check
// what has the focus and what shows, every action a key typed through xdotool; the real agent
// CLI answered by the vendor stand-in, whose holds let the test act while a turn runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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
using namespace std::chrono_literals;

JSONValue fileWriteInput(const fs::path& file, const std::string& content) {
    JSONObject input;
    input.set("file_path", JSONValue(file.string()));
    input.set("content", JSONValue(content));
    return JSONValue(std::move(input));
}

class KeyboardScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        // The ship commits, and commits carry a name, as on any machine a user ships from.
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.invalid\n";
    }

    std::string mainFile(const std::string& name) const {
        GitRunner::Environment environment{{"HOME", home.string()}};
        return GitRunner().run({"show", "main:" + name}, repo.string(), environment).stdout;
    }

    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> arguments = {"key", "--delay", "60"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        xdotool(arguments);
    }

    // What a window manager does when a window closes: the window below takes the keyboard.
    // The test's X server has no window manager, so nothing else would.
    void handBackTheKeyboard(const std::string& window) const { xdotool({"windowfocus", "--sync", window}); }

    // Whether the control `query` under `scope` has the keyboard focus within `bound`.
    bool focused(const AtSpiElement& scope, const AtSpiQuery& query, std::chrono::milliseconds bound = 10s) {
        return holdsWithin(
            [&] {
                const std::optional<AtSpiElement> found = client->find(scope, query, 1s);
                return found && found->focused();
            },
            bound);
    }

    // Whether the control `query` under `scope` no longer has the focus within `bound`.
    bool unfocused(const AtSpiElement& scope, const AtSpiQuery& query,
                   std::chrono::milliseconds bound = 10s) {
        return holdsWithin(
            [&] {
                const std::optional<AtSpiElement> found = client->find(scope, query, 1s);
                return found && !found->focused();
            },
            bound);
    }

    // Presses `key` one at a time until `query` has the focus; fails after `most` presses.
    void moveFocusTo(const AtSpiElement& scope, const AtSpiQuery& query, const std::string& key = "Tab",
                     int most = 60) {
        for (int pressed = 0; pressed <= most; ++pressed) {
            if (focused(scope, query, 300ms)) return;
            xdotool({"key", key});
        }
        FAIL() << key << " never brought the focus to " << query.role << " '" << query.name << "'";
    }
};

TEST_F(KeyboardScenario, ANewChatItsApprovalsTheSettingsAndASheetAreDrivenByTheKeysAlone) {
    const std::string prompt = "Write the parser notes";
    const std::string followUp = "Now the lexer notes";
    const std::string notes = "# Parser\n";
    // The files lie in the chat's worktree, which exists only once the chat does.
    const std::uint64_t firstTurn = standIn.scriptHold();
    standIn.script(StandInTurn::text("The parser notes are written."));
    const std::uint64_t thirdTurn = standIn.scriptHold();
    standIn.script(StandInTurn::text("I left the lexer notes alone."));

    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    xdotool({"windowfocus", "--sync", window});

    // New chat: the window opens with the focus in the new chat's prompt, ringed.
    const AtSpiQuery newChatPrompt{"New chat prompt", "text"};
    ASSERT_TRUE(focused(*application, newChatPrompt, appBound)) << client->describe(*application);
    // Tab leaves the prompt and Shift+Tab comes back to it; Ctrl+Tab types a tab.
    keys({"Tab"});
    EXPECT_TRUE(unfocused(*application, newChatPrompt)) << "Tab stays in the prompt";
    keys({"shift+Tab"});
    ASSERT_TRUE(focused(*application, newChatPrompt));
    keys({"ctrl+Tab"});
    const auto promptField = shown(*application, newChatPrompt);
    ASSERT_TRUE(promptField);
    EXPECT_TRUE(holdsWithin([&] { return promptField->text() == "\t"; }, 10s)) << promptField->text();
    keys({"BackSpace"});
    xdotool({"type", "--delay", "20", prompt});
    ASSERT_TRUE(holdsWithin([&] { return promptField->text() == prompt; }, 10s)) << promptField->text();
    shot("1-prompt-typed");
    keys({"ctrl+Return"});
    ASSERT_TRUE(holdsWithin([&] { return standIn.waitingAt(firstTurn); }, appBound))
        << "the CLI never asked the model\n"
        << sql("SELECT title, status FROM session;") << app.output();
    ASSERT_FALSE(worktree().empty());
    const fs::path parserNotes = fs::path(worktree()) / "parser.md";
    const fs::path lexerNotes = fs::path(worktree()) / "lexer.md";
    standIn.release(firstTurn,
                    StandInTurn::toolUse("Writing the parser notes.",
                                         {"toolu_parser", "Write", fileWriteInput(parserNotes, notes)}));

    // Allow: Tab walks to the approval's prominent answer, ringed, and Return gives it.
    const auto allow = shown(*application, {"Allow", "push button"});
    ASSERT_TRUE(allow);
    ASSERT_NO_FATAL_FAILURE(moveFocusTo(*application, {"Allow", "push button"}));
    shot("2-allow-focused");
    keys({"Return"});
    ASSERT_TRUE(
        holdsWithin([&] { return fs::exists(parserNotes) && fileText(parserNotes) == notes; }, appBound))
        << "the allowed write never reached the disk\n"
        << app.output();
    EXPECT_TRUE(client->gone(*application, {"Allow", "push button"}, appBound)) << "the approval bar stays";
    ASSERT_TRUE(holdsWithin(
        [&] { return sql("SELECT coalesce(last_turn_disposition, '') FROM session;") == "completed\n"; },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;");

    // Send: the chat's message field is reached with Tab, and Ctrl+Return sends what is typed.
    const AtSpiQuery messageField{"Message the agent", "text"};
    ASSERT_NO_FATAL_FAILURE(moveFocusTo(*application, messageField));
    xdotool({"type", "--delay", "20", followUp});
    const auto field = shown(*application, messageField);
    ASSERT_TRUE(field);
    ASSERT_TRUE(holdsWithin([&] { return field->text() == followUp; }, 10s)) << field->text();
    keys({"ctrl+Return"});
    ASSERT_TRUE(holdsWithin([&] { return standIn.waitingAt(thirdTurn); }, appBound))
        << "the follow-up never reached the model\n"
        << app.output();
    standIn.release(thirdTurn,
                    StandInTurn::toolUse("Writing the lexer notes.",
                                         {"toolu_lexer", "Write", fileWriteInput(lexerNotes, notes)}));

    // Deny, right after the send: the focus stayed in the message field, so Return there would
    // break the line; Shift+Tab reaches the answers from it, the prominent one first, and Return
    // gives the one that has the focus.
    ASSERT_TRUE(shown(*application, {"Allow", "push button"}));
    EXPECT_TRUE(focused(*application, messageField)) << "the send moved the focus";
    keys({"shift+Tab"});
    EXPECT_TRUE(focused(*application, {"Allow", "push button"}))
        << "Shift+Tab from the field skips the answer";
    ASSERT_NO_FATAL_FAILURE(moveFocusTo(*application, {"Deny", "push button"}, "shift+Tab", 5));
    shot("3-deny-focused");
    keys({"Return"});
    EXPECT_TRUE(client->gone(*application, {"Deny", "push button"}, appBound)) << "the approval bar stays";
    ASSERT_TRUE(holdsWithin([&] { return standIn.messageRequests().size() >= 4; }, appBound))
        << "the denial never went back to the model\n"
        << app.output();
    EXPECT_FALSE(fs::exists(lexerNotes)) << "Return on Deny let the write run";
    shot("3-denied");

    // Ship: once the turn has ended, Tab reaches the Git menu and Space opens it; Down and Return
    // choose its first action, and the chat's notes land on main and the chat says it shipped.
    ASSERT_TRUE(holdsWithin(
        [&] { return sql("SELECT coalesce(last_turn_disposition, '') FROM session;") == "completed\n"; },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;");
    ASSERT_NO_FATAL_FAILURE(moveFocusTo(*application, {"Git", "push button"}));
    shot("3-git-focused");
    keys({"space"});
    keys({"Down", "Return"});
    ASSERT_TRUE(holdsWithin([&] { return mainFile("parser.md") == notes; }, appBound))
        << "the keyboard's ship never reached main\n"
        << app.output();
    EXPECT_TRUE(shown(*application, {"Shipped", ""}));
    shot("3-shipped");

    // Settings: Ctrl+, opens the window with the focus in it; Escape closes it, and so does Ctrl+W.
    const AtSpiQuery settingsWindow{"Morvane Settings", ""};
    keys({"ctrl+comma"});
    const auto settings = shown(*application, settingsWindow);
    ASSERT_TRUE(settings) << app.output();
    ASSERT_NO_FATAL_FAILURE(moveFocusTo(*settings, {"Show streak counter", "check box"}, "Tab", 10));
    shot("4-settings-focus");
    keys({"Escape"});
    EXPECT_TRUE(client->gone(*application, settingsWindow, appBound)) << "Escape leaves the settings open";
    handBackTheKeyboard(window);
    keys({"ctrl+comma"});
    ASSERT_TRUE(shown(*application, settingsWindow));
    keys({"ctrl+w"});
    EXPECT_TRUE(client->gone(*application, settingsWindow, appBound)) << "Ctrl+W leaves the settings open";
    handBackTheKeyboard(window);

    // A sheet: Ctrl+T opens the quick idea sheet; Escape cancels it, and so does Ctrl+W, adding
    // nothing.
    const AtSpiQuery ideaSheet{"New idea", "dialog"};
    keys({"ctrl+t"});
    const auto sheet = shown(*application, ideaSheet);
    ASSERT_TRUE(sheet);
    xdotool({"type", "--delay", "20", "Nothing to keep"});
    keys({"Tab"});
    shot("5-sheet-focus");
    keys({"Escape"});
    EXPECT_TRUE(client->gone(*application, ideaSheet, appBound)) << "Escape leaves the sheet open";
    handBackTheKeyboard(window);
    keys({"ctrl+t"});
    ASSERT_TRUE(shown(*application, ideaSheet));
    keys({"ctrl+w"});
    EXPECT_TRUE(client->gone(*application, ideaSheet, appBound)) << "Ctrl+W leaves the sheet open";
    handBackTheKeyboard(window);
    EXPECT_EQ(sql("SELECT count(*) FROM todo;"), "0\n");

    // The new chat sheet closes on both keys too.
    const AtSpiQuery newChatSheet{"New chat", ""};
    for (const char* close : {"Escape", "ctrl+w"}) {
        keys({"ctrl+shift+n"});
        ASSERT_TRUE(shown(*application, newChatSheet)) << close;
        keys({close});
        EXPECT_TRUE(client->gone(*application, newChatSheet, appBound)) << close << " leaves the sheet open";
    }

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
