// The open chat's column from start to finish, as a user drives it: the real application under
// a private X server, its controls found by name and role through AT-SPI as a screen reader
// finds them, and pressed with the pointer and keyboard through xdotool; the real agent CLI
// answered by the vendor stand-in, whose holds let the test act while a turn runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

JSONValue writeInput(const fs::path& file, const std::string& content) {
    JSONObject input;
    input.set("file_path", JSONValue(file.string()));
    input.set("content", JSONValue(content));
    return JSONValue(std::move(input));
}

// Whether any of the request's messages holds `text` (as a plain string or in a content block).
bool mentions(const StandInRequest& request, const std::string& text, const char* role = nullptr) {
    const JSONValue* messages = request.json ? (*request.json)["messages"] : nullptr;
    if (!messages || !messages->arrayValue()) return false;
    for (const JSONValue& message : *messages->arrayValue()) {
        const JSONValue* said = message["role"];
        if (role && !(said && said->stringValue() && *said->stringValue() == role)) continue;
        if (message.canonicalString().find(text) != std::string::npos) return true;
    }
    return false;
}

class SessionDetailScenario : public AccessibleAppTest {
protected:
};

TEST_F(SessionDetailScenario, AnApprovedWriteLandsAndAFollowUpQueuedDuringTheNextReplyGoesOutAfterIt) {
    const std::string prompt = "Write the parser notes";
    const std::string followUp = "Also add a heading";
    const std::string notes = "# Parser\n\nThe lexer drops the last token.\n";
    // The first turn's file lies in the chat's worktree, which exists only once the chat does.
    const std::uint64_t firstTurn = standIn.scriptHold();
    const std::uint64_t secondTurn = standIn.scriptHeld(StandInTurn::text("The notes are written."));
    standIn.script(StandInTurn::text("The heading is added."));

    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();

    // A prompt typed into the new-chat composer starts the chat.
    xdotool({"windowfocus", "--sync", window});
    const auto newChatPrompt = shown(*application, {"New chat prompt", "text"});
    ASSERT_TRUE(newChatPrompt);
    ASSERT_NO_FATAL_FAILURE(typeInto(*newChatPrompt, prompt));
    shot("prompt-typed");
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(holdsWithin([&] { return standIn.waitingAt(firstTurn); }, appBound))
        << "the CLI never asked the model\n"
        << sql("SELECT title, status FROM session;") << app.output();
    const fs::path written = fs::path(worktree()) / "notes.md";
    ASSERT_FALSE(worktree().empty());
    standIn.release(firstTurn, StandInTurn::toolUse("Writing the notes.",
                                                    {"toolu_write", "Write", writeInput(written, notes)}));

    // The write waits for the user in the approval bar; "Allow" lets it run.
    const auto allow = shown(*application, {"Allow", "push button"});
    ASSERT_TRUE(allow);
    shot("approval-bar");
    EXPECT_FALSE(fs::exists(written)) << "nothing is written before the user allows it";
    ASSERT_NO_FATAL_FAILURE(click(*allow));
    ASSERT_TRUE(holdsWithin([&] { return fs::exists(written) && fileText(written) == notes; }, appBound))
        << "the allowed write never reached the disk\n"
        << app.output();
    EXPECT_TRUE(client->gone(*application, {"Allow", "push button"}, appBound)) << "the approval bar stays";
    ASSERT_TRUE(holdsWithin([&] { return standIn.waitingAt(secondTurn); }, appBound))
        << "the write's result never went back to the model";
    shot("file-written");

    // While the reply is held, a follow-up sent with Ctrl+Return waits in a queued bar.
    const auto field = shown(*application, {"Message the agent", "text"});
    ASSERT_TRUE(field);
    ASSERT_NO_FATAL_FAILURE(typeInto(*field, followUp));
    xdotool({"key", "ctrl+Return"});
    const auto queued = shown(*application, {"Queued message", ""});
    ASSERT_TRUE(queued);
    EXPECT_TRUE(shown(*queued, {followUp, "label"}));
    EXPECT_TRUE(shown(*queued, {"Cancel queued message", "push button"}));
    EXPECT_EQ(standIn.messageRequests().size(), 2u) << "a queued follow-up waits for the turn to end";
    shot("follow-up-queued");

    // On release the turn ends and the follow-up goes out as the next one, in the same session.
    standIn.release(secondTurn);
    ASSERT_TRUE(holdsWithin(
        [&] {
            const auto requests = standIn.messageRequests();
            return requests.size() >= 3 && mentions(requests.back(), followUp, "user");
        },
        appBound))
        << "the follow-up never reached the model\n"
        << app.output();
    const StandInRequest next = standIn.messageRequests().back();
    EXPECT_TRUE(mentions(next, prompt, "user")) << "the follow-up's turn carries the chat so far";
    EXPECT_TRUE(mentions(next, "The notes are written.", "assistant"));
    EXPECT_TRUE(client->gone(*application, {"Cancel queued message", "push button"}, appBound))
        << "the queued bar stays after the follow-up went out";
    const auto transcript = shown(*application, {"Transcript", ""});
    ASSERT_TRUE(transcript);
    EXPECT_TRUE(shown(*transcript, {followUp, "label"})) << "no bubble shows the follow-up";
    ASSERT_TRUE(holdsWithin(
        [&] { return sql("SELECT coalesce(last_turn_disposition, '') FROM session;") == "completed\n"; },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;");
    shot("follow-up-sent");

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
