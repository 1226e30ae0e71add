// A new chat from the composer, end to end: a stored project, the real worktree manager and
// SQLite, and the first turn run by the real Claude Code CLI against the stand-in API.

#include <gtest/gtest.h>

#include <filesystem>

#include "AppStoreCLIStoreFixture.h"

namespace morvane {
namespace {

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
    const Project project = saveProject("project-1", "Notes", repo);

    store = makeStore(realWorktrees());
    runBounded(io, store->loadProjects());
    std::optional<Project> loaded;
    onMain([&] { loaded = store->project(project.id); });
    ASSERT_TRUE(loaded);

    StartedChat started;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(*loaded, "write the notes", started));
    const SessionID& id = started.id;
    const std::shared_ptr<SessionController>& controller = started.controller;

    // The first turn reached the stand-in; the placeholder gives way to the heuristic title and
    // keywords follow, in the row and in the database.
    runBounded(io, controller->join(), std::chrono::seconds(90));
    ASSERT_FALSE(standIn.messageRequests().empty());
    EXPECT_NE(standIn.messageRequests().front().body.find("write the notes"), std::string::npos);
    waitUntilNamed(id, "Write The Notes");
    const std::optional<Session> stored = database->loadSession(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Write The Notes");
    ASSERT_TRUE(stored->keywords);
    EXPECT_NE(stored->keywords->find("notes"), std::string::npos) << *stored->keywords;

    // A new store over the same files shows the same row.
    const auto [before, after] = rowAcrossRelaunch(id);
    ASSERT_TRUE(after && before);
    EXPECT_EQ(after->title, before->title);
    EXPECT_EQ(after->keywords, before->keywords);
    EXPECT_EQ(after->projectID, project.id);
    EXPECT_EQ(after->createdAt, stored->createdAt);
}

} // namespace
} // namespace morvane
