// A chat that opened with a greeting gets a real title after its first turn, end to end: the real
// Claude Code CLI against the stand-in API works on the chat's own worktree, the records live in
// a real SQLite file, and the model that names chats answers as the test scripted it.

#include <gtest/gtest.h>

#include "AppStoreCLIStoreFixture.h"
#include "AppStoreNamingTestAccess.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using Naming = AppStoreNamingTestAccess;

class ChatNamingOnTheCLI : public AppStoreCLIStoreTest {
protected:
    ChatNamingOnTheCLI() : AppStoreCLIStoreTest("morvane-chat-naming") {}

    void SetUp() override {
        AppStoreCLIStoreTest::SetUp();
        commitOnce();
    }

    // What the end of a run does for naming, once the run has ended.
    void runEnded(const StartedChat& chat) {
        runBounded(io, chat.controller->join(), std::chrono::seconds(90));
        onMain([&] { Naming::maybeRenameSession(*store, chat.id, chat.controller); });
    }
    std::string storedTitle(const SessionID& id) { return database->loadSession(id).value().title; }
};

TEST_F(ChatNamingOnTheCLI, ALaterTurnRenamesAGreetingsPlaceholderTitleOnce) {
    const Project project = saveProject("project-1", "Parser", repo);
    store = makeStore(realWorktrees());
    runBounded(io, store->loadProjects());
    auto naming = std::make_shared<NamingIntelligence>();
    naming->betterTitles = {"Parser lexer review", "Never asked for"};
    onMain([&] { store->setIntelligence(naming); });

    standIn.script(StandInTurn::text("Hello! Shall I start with the parser's lexer?"));
    StartedChat chat;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(project, "hey", chat));
    // The model gave no first title: the heuristic one stands in at once.
    waitUntil([&] { return row(*store, chat.id) && row(*store, chat.id)->title == "Hey"; });

    runEnded(chat);
    waitUntil([&] { return row(*store, chat.id)->title == "Parser lexer review"; });
    EXPECT_EQ(storedTitle(chat.id), "Parser lexer review");
    onMain([&] { EXPECT_EQ(store->openSession().value().title, "Parser lexer review"); });

    const std::vector<NamingIntelligence::Request> asked = naming->withContext();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].firstMessage, "hey");
    const std::vector<AgentEvent> history = runBounded(io, chat.controller->transcriptSoFar());
    EXPECT_EQ(asked[0].context, HeuristicSummary::sessionDigest(history)) << "the digest of the whole chat";
    EXPECT_NE(asked[0].context->find("parser's lexer"), std::string::npos) << *asked[0].context;

    // The next turn ends too: the chat keeps the title it was given.
    standIn.script(StandInTurn::text("The lexer reads numbers now."));
    runBounded(io, store->openChat().sendToOpenSession("yes, the lexer", {}));
    runEnded(chat);
    EXPECT_EQ(naming->withContext().size(), 1u);
    EXPECT_EQ(storedTitle(chat.id), "Parser lexer review");
}

} // namespace
} // namespace morvane
