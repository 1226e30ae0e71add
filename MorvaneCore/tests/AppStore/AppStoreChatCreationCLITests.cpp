// A new chat from the composer, end to end: a stored project, the real worktree manager and
// SQLite, and the first turn run by the real Claude Code CLI against the stand-in API.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/Session/TranscriptFile.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

class ChatCreationOnTheCLI : public AppStoreCLIStoreTest {
protected:
    ChatCreationOnTheCLI() : AppStoreCLIStoreTest("morvane-new-chat") {}

    void SetUp() override {
        AppStoreCLIStoreTest::SetUp();
        commitOnce();
    }
};

TEST_F(ChatCreationOnTheCLI, TheComposersChatRunsItsFirstTurnAndIsNamedStoredAndReloaded) {
    standIn.script(StandInTurn::text("The notes are written."));
    Project project;
    project.id = ProjectID("project-1");
    project.name = "Notes";
    project.rootPath = repo.string();
    project.defaultBranch = "main";
    project.createdAt = Date::now();
    database->saveProject(project);

    store = makeStore(realWorktrees());
    runBounded(io, store->loadProjects());
    std::optional<Project> loaded;
    onMain([&] { loaded = store->project(project.id); });
    ASSERT_TRUE(loaded);

    std::optional<SessionID> created;
    runBounded(io, calling([&]() -> asio::awaitable<void> {
                   AppStore::StartChatOptions options;
                   options.reveal = true;
                   created = co_await store->startChat(*loaded, "write the notes", options);
               }),
               std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const SessionID id = *created;

    std::shared_ptr<SessionController> controller;
    onMain([&] {
        EXPECT_EQ(store->openSessionID(), id);
        controller = store->controllers().at(id);
    });
    ASSERT_TRUE(controller);
    const Session made = runBounded(io, controller->snapshot()).session;
    ASSERT_TRUE(made.branch && made.worktreePath);
    EXPECT_TRUE(made.branch->starts_with("morvane/"));
    const std::string worktrees =
        GitRunner().checked({"worktree", "list", "--porcelain"}, repo.string()) + "\n";
    EXPECT_NE(worktrees.find("worktree " + *made.worktreePath + "\n"), std::string::npos) << worktrees;
    EXPECT_NE(worktrees.find("branch refs/heads/" + *made.branch + "\n"), std::string::npos) << worktrees;

    std::ifstream transcript(made.transcriptPath);
    std::string headerLine;
    std::getline(transcript, headerLine);
    const SessionHeader header = SessionHeader::decodeLine(headerLine);
    EXPECT_EQ(header.sessionID, id);
    EXPECT_EQ(header.worktree, *made.worktreePath);

    // The first turn reached the stand-in; the placeholder gives way to the heuristic title and
    // keywords follow, in the row and in the database.
    runBounded(io, controller->join(), std::chrono::seconds(90));
    ASSERT_FALSE(standIn.messageRequests().empty());
    EXPECT_NE(standIn.messageRequests().front().body.find("write the notes"), std::string::npos);
    waitUntil([&] {
        const auto r = row(*store, id);
        return r && r->title == "Write The Notes" && r->keywords && !r->keywords->empty();
    });
    const std::optional<Session> stored = database->loadSession(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Write The Notes");
    ASSERT_TRUE(stored->keywords);
    EXPECT_NE(stored->keywords->find("notes"), std::string::npos) << *stored->keywords;

    // A new store over the same files shows the same row.
    std::optional<SessionSummary> before;
    onMain([&] { before = row(*store, id); });
    stopChats(*store);
    second = makeStore(realWorktrees());
    runBounded(io, second->loadProjects());
    runBounded(io, second->loadSessions(true), std::chrono::seconds(60));
    std::optional<SessionSummary> after;
    onMain([&] { after = row(*second, id); });
    ASSERT_TRUE(after && before);
    EXPECT_EQ(after->title, before->title);
    EXPECT_EQ(after->keywords, before->keywords);
    EXPECT_EQ(after->projectID, project.id);
    EXPECT_EQ(after->createdAt, stored->createdAt);
}

} // namespace
} // namespace morvane
