// The window over a store the size a long-time user's grows to, from start to finish: the real
// application under a private X server with 5,000 chats and 1,000 to-dos stored, one of the chats
// holding 100,000 events; its controls found through AT-SPI as a screen reader finds them and
// driven with the pointer and keyboard through xdotool. Beside it, a chat's work shipped onto
// its project's branch.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../bench/TranscriptBenchCorpus.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

constexpr int storedChats = 5000;
constexpr int storedTodos = 1000;
constexpr std::size_t longChatEvents = 100'000;
// The corpus's events carry this chat's identifier.
const char* const longChatID = "0F3C2A8E-5B7D-4E19-A6C4-2D8B9E1F7A30";
const char* const longChatTitle = "Quokka ledger rewrite";
const char* const firstMessage = "Start the ledger rewrite from the oldest entries.";
const char* const lastReply = "The ledger is rewritten and its tests pass.";

// Every 50th chat and every 10th to-do mention the parser fix; the rest share none of its words.
std::string chatTitle(int i) {
    return i % 50 == 0 ? "Fix parser crash " + std::to_string(i)
                       : "Tidy the release notes " + std::to_string(i);
}
std::string todoText(int i) {
    return i % 10 == 0 ? "Fix the parser's lexer " + std::to_string(i)
                       : "Update the docs " + std::to_string(i);
}

class WindowAtScaleScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        const auto store = SQLiteMetadataStore::open(database);
        const fs::path sessions = root / "xdg" / "data" / "Morvane" / "sessions";
        // Recent enough that none is archived for its age as the application starts.
        const Date start = Date::now().addingSeconds(-2.0 * storedChats);
        for (int i = 0; i < storedChats; ++i) {
            Session session;
            session.id = SessionID("stored-chat-" + std::to_string(i));
            session.projectID = ProjectID("project-1");
            session.title = chatTitle(i);
            session.status = SessionStatus::finished;
            session.transcriptPath = transcriptLocation(sessions, session.id).string();
            session.createdAt = session.updatedAt = start.addingSeconds(double(i));
            SessionHeader header;
            header.sessionID = session.id;
            header.worktree = repo.string();
            header.createdAt = session.createdAt;
            TranscriptWriter(session.transcriptPath, header);
            store->saveSession(session);
        }
        for (int i = 0; i < storedTodos; ++i) {
            Todo todo;
            todo.id = TodoID("stored-todo-" + std::to_string(i));
            todo.text = todoText(i);
            todo.createdAt = todo.updatedAt = start.addingSeconds(double(i));
            store->saveTodo(todo);
        }
        // The long chat, the oldest of all: only a search brings it into the sidebar's view.
        Session chat;
        chat.id = SessionID(longChatID);
        chat.projectID = ProjectID("project-1");
        chat.title = longChatTitle;
        chat.status = SessionStatus::finished;
        chat.transcriptPath = transcriptLocation(sessions, chat.id).string();
        chat.createdAt = chat.updatedAt = start.addingSeconds(-1.0);
        SessionHeader header;
        header.sessionID = chat.id;
        header.worktree = repo.string();
        header.createdAt = chat.createdAt;
        TranscriptWriter writer(chat.transcriptPath, header);
        // Every turn of the corpus says the same; the first message and the last reply say what
        // only they say, so that the top and the end of the list are told apart.
        std::vector<AgentEvent> events = benchcorpus::events(longChatEvents - 2);
        events.front().kind = kind::UserText{{"user-first", std::string(firstMessage), false}};
        AgentEvent reply = events.back();
        reply.kind = kind::AssistantText{{"msg-last", std::string(lastReply), false}};
        events.push_back(reply);
        reply.kind = kind::TurnCompleted{TurnCompleted{}};
        events.push_back(reply);
        for (const AgentEvent& event : events)
            chat.lastSeq = writer.append(event).seq;
        store->saveSession(chat);
    }

    // The showing vertical scroll bar under `under`.
    std::optional<AtSpiElement> verticalScrollBar(const AtSpiElement& under) {
        std::optional<AtSpiElement> found;
        holdsWithin(
            [&] {
                for (std::optional<AtSpiElement> bar =
                         client->find(under, {"", "scroll bar"}, std::chrono::seconds(5));
                     bar;) {
                    const auto extents = bar->extents();
                    if (extents && extents->height > extents->width) found = bar;
                    break;
                }
                return found.has_value();
            },
            appBound);
        return found;
    }
};

TEST_F(WindowAtScaleScenario, SearchOpenALongChatScrollItAndResizeTheWindow) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    xdotool({"windowfocus", "--sync", window});
    const auto sidebar = shown(*application, {"Sidebar", ""});
    ASSERT_TRUE(sidebar);
    shot("started");

    // A search over every chat and to-do lists the matches of both, to-dos under their header.
    const auto search = shown(*sidebar, {"Search chats & to-dos", "text"});
    ASSERT_TRUE(search);
    ASSERT_NO_FATAL_FAILURE(typeInto(*search, "fix parser"));
    EXPECT_TRUE(shown(*sidebar, {chatTitle(storedChats - 50), ""}))
        << "the newest matching chat is not listed";
    EXPECT_TRUE(client->gone(*sidebar, {chatTitle(storedChats - 1), ""}, appBound))
        << "a chat that does not match stays listed";
    shot("searched");
    // The to-dos follow the chats: at the list's end, under their header.
    const auto list = shown(*sidebar, {"Sidebar", "list"});
    ASSERT_TRUE(list);
    const auto sidebarBar = verticalScrollBar(*sidebar);
    ASSERT_TRUE(sidebarBar);
    ASSERT_TRUE(sidebarBar->setValue(*sidebarBar->maximumValue()));
    EXPECT_TRUE(holdsWithin(
        [&] {
            for (const AtSpiElement& item : list->children())
                if (item.showing() && item.name().starts_with("Fix the parser's lexer")) return true;
            return false;
        },
        appBound))
        << "no matching to-do shows at the list's end\n"
        << client->describe(*list);
    const std::string header = "To-dos (" + std::to_string(storedTodos / 10) + ")";
    const auto items = list->children();
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [&](const AtSpiElement& item) { return item.name() == header; }))
        << "no row reads '" << header << "'";
    shot("searched-to-dos");
    ASSERT_TRUE(sidebarBar->setValue(0));

    // The long chat, found by its title and opened from its row.
    const auto clear = shown(*sidebar, {"Clear the search", "push button"});
    ASSERT_TRUE(clear);
    ASSERT_NO_FATAL_FAILURE(click(*clear));
    ASSERT_NO_FATAL_FAILURE(typeInto(*search, "quokka"));
    const auto row = shown(*sidebar, {longChatTitle, ""});
    ASSERT_TRUE(row);
    ASSERT_NO_FATAL_FAILURE(click(*row));
    const auto transcript = shown(*application, {"Transcript", ""});
    ASSERT_TRUE(transcript) << app.output();
    // The chat opens at its end: the last turn's closing reply shows, read as an answer.
    EXPECT_TRUE(shown(*transcript, {std::string("Answer: ") + lastReply, ""}))
        << client->describe(*transcript);
    shot("long-chat-open");

    // Dragged to the top, the list shows the chat's first message; the jump button brings it back.
    const auto bar = verticalScrollBar(*transcript);
    ASSERT_TRUE(bar) << client->describe(*transcript);
    ASSERT_TRUE(bar->setValue(0));
    EXPECT_TRUE(shown(*transcript, {firstMessage, ""}));
    shot("long-chat-top");
    const auto jump = shown(*application, {"Jump to the latest message", "push button"});
    ASSERT_TRUE(jump);
    ASSERT_NO_FATAL_FAILURE(click(*jump));
    EXPECT_TRUE(client->gone(*application, {"Jump to the latest message", "push button"}, appBound))
        << "the list never reached its end";
    EXPECT_TRUE(holdsWithin(
        [&] {
            const auto value = bar->value(), maximum = bar->maximumValue();
            return value && maximum && *maximum > 0 && *value >= *maximum - 1;
        },
        appBound));

    // A narrower window lays the open chat out again and keeps its end in view.
    xdotool({"windowsize", "--sync", window, "900", "640"});
    EXPECT_TRUE(holdsWithin(
        [&] {
            const auto value = bar->value(), maximum = bar->maximumValue();
            return value && maximum && *maximum > 0 && *value >= *maximum - 1;
        },
        appBound))
        << "the end left the view after the resize";
    EXPECT_TRUE(shown(*transcript, {std::string("Answer: ") + lastReply, ""}));
    shot("long-chat-resized");

    closeAndExpectCleanEnd(app, window);
}

// A plain project's chat, whose committed work is shipped onto its project's branch with the
// column's "Squash & merge". The composer's ship switch, which ships only a Control project's
// chats, is driven by ComposerShipScenario.
class ChatShipScenario : public AccessibleAppTest {
protected:
    void SetUp() override {
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        // Commits in the test's home carry a name, as on any machine a user ships from.
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.invalid\n";
    }

    GitRunner::Environment gitEnvironment() const { return {{"HOME", home.string()}}; }
    std::string git(const fs::path& folder, const std::vector<std::string>& arguments) const {
        return GitRunner().run(arguments, folder.string(), gitEnvironment()).stdout;
    }
    std::string column(const std::string& name) const {
        std::string value = sql("SELECT coalesce(" + name + ", '') FROM session;");
        return value.substr(0, value.find('\n'));
    }
};

TEST_F(ChatShipScenario, SquashAndMergeSendsTheChatsCommittedWorkOntoTheProjectsBranch) {
    const std::string notes = "# Parser\n\nThe lexer drops the last token.\n";
    const std::uint64_t turn = standIn.scriptHold();
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    ASSERT_NO_FATAL_FAILURE(sendNewChat(*application, window, "Add the parser notes"));
    ASSERT_TRUE(
        holdsWithin([&] { return standIn.waitingAt(turn) || column("status") == "error"; }, appBound));
    ASSERT_TRUE(standIn.waitingAt(turn))
        << "the CLI never asked the model\n"
        << sql("SELECT title, status FROM session;") << fileText(column("transcript_path")) << app.output();

    // The chat's work, committed on its branch in its own worktree while the turn ran.
    const fs::path worktree = column("worktree_path");
    ASSERT_FALSE(worktree.empty()) << sql("SELECT * FROM session;");
    std::ofstream(worktree / "NOTES.md") << notes;
    GitRunner().checked({"add", "NOTES.md"}, worktree.string(), gitEnvironment());
    GitRunner().checked({"commit", "-q", "-m", "Parser notes"}, worktree.string(), gitEnvironment());
    standIn.release(turn, StandInTurn::text("The notes are written."));
    ASSERT_TRUE(holdsWithin(
        [&] { return sql("SELECT coalesce(last_turn_disposition, '') FROM session;") == "completed\n"; },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;");
    EXPECT_EQ(git(repo, {"show", "main:NOTES.md"}), "") << "nothing reached main before the ship";

    const auto menu = shown(*application, {"Git", "push button"});
    ASSERT_TRUE(menu) << client->describe(*application);
    shot("before-ship");
    // The menu's popup is not in the window's accessible tree: its first action, "Squash &
    // merge", is chosen with the keyboard, as a user without a pointer chooses it.
    ASSERT_NO_FATAL_FAILURE(click(*menu));
    shot("menu-open");
    xdotool({"key", "--clearmodifiers", "Down", "Return"});

    ASSERT_TRUE(holdsWithin(
        [&] {
            return git(repo, {"show", "main:NOTES.md"}) == notes;
        },
        appBound))
        << "the work never reached main\n"
        << git(repo, {"log", "--oneline", "--all"}) << app.output();
    EXPECT_TRUE(holdsWithin(
        [&] {
            return git(repo, {"status", "--porcelain"}).empty();
        },
        std::chrono::seconds(20)))
        << "the project's own folder does not show what was shipped:\n"
        << git(repo, {"status", "--porcelain"});
    shot("after-ship");

    closeAndExpectCleanEnd(app, window);
}

} // namespace
} // namespace morvane
