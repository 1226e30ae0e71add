// Ideas from start to finish in the real application under a private X server, driven through
// AT-SPI and the keyboard: Ctrl+T captures one, the home dashboard lists it, and its row's
// "Dispatch" starts an agent chat on it that the agent CLI runs against the vendor stand-in.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

using testing::appBound;
using testing::AppProcess;
using testing::holdsWithin;

class TodoEndToEnd : public testing::AccessibleAppTest {};

TEST_F(TodoEndToEnd, AnIdeaCapturedWithCtrlTIsListedAndStartedAsAChat) {
    // One idea the user left for the project on an earlier run.
    {
        Todo earlier;
        earlier.id = TodoID("todo-earlier");
        earlier.text = "Explain why the lexer drops the last token";
        earlier.projectID = ProjectID("project-1");
        earlier.createdAt = earlier.updatedAt = Date::now();
        SQLiteMetadataStore::open(database)->saveTodo(earlier);
    }
    standIn.script(morvane::testing::StandInTurn::text("The lexer stops one token early."));

    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<testing::AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    xdotool({"windowfocus", "--sync", window});
    ASSERT_TRUE(shown(*application, {"Explain why the lexer drops the last token", "label"}))
        << "the dashboard lists the stored idea";

    // Capture: Ctrl+T, the text, Ctrl+Return.
    xdotool({"key", "ctrl+t"});
    const auto sheet = shown(*application, {"New idea", "dialog"});
    ASSERT_TRUE(sheet) << app.output();
    const auto editor = shown(*sheet, {"Idea", "text"});
    ASSERT_TRUE(editor);
    ASSERT_NO_FATAL_FAILURE(typeInto(*editor, "Cache the parser tables"));
    EXPECT_GT(drawnScreenshot("todo-end-to-end-capture"), 16);
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(holdsWithin(
        [&] {
            return sql("SELECT text FROM todo WHERE id != 'todo-earlier';") == "Cache the parser tables\n";
        },
        appBound))
        << sql("SELECT id, text, project_id FROM todo;") << app.output();
    ASSERT_TRUE(shown(*application, {"Cache the parser tables", "label"}))
        << "the new idea is listed at once";

    // An idea of the project: its row's "Dispatch" starts the chat there, without leaving the page.
    const auto dispatch = shown(*application, {"Dispatch", "push button"});
    ASSERT_TRUE(dispatch);
    // Pressed as a screen reader presses it: the row may lie below the fold of the page.
    EXPECT_TRUE(dispatch->doDefaultAction());
    const std::string started = "SELECT dispatched_session_id FROM todo WHERE status = 'dispatched'";
    ASSERT_TRUE(holdsWithin([&] { return !sql(started + ";").empty(); }, appBound))
        << sql("SELECT id, status, dispatched_session_id FROM todo;") << app.output();
    ASSERT_TRUE(holdsWithin(
        [&] {
            return sql("SELECT coalesce(last_turn_disposition, '') FROM session WHERE id IN (" + started +
                       ");") == "completed\n";
        },
        appBound))
        << sql("SELECT id, title, status, last_turn_disposition FROM session;") << app.output();
    EXPECT_GT(drawnScreenshot("todo-end-to-end-dispatched"), 16);

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
