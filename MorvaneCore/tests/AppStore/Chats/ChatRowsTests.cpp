// The automatic naming of a new chat and its background keywords, over real chats made by the
// chats built alone over the locks and remote access.

#include <gtest/gtest.h>

#include "ChatsAlone.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Session/RandomName.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class ChatRows : public ChatsAloneTest {
protected:
    // A chat with a placeholder title whose first turn has not run, so nothing named it yet.
    SessionID quietChat(bool useWorktree = false) {
        Chats::CreateSessionOptions options;
        options.title = RandomName::generate();
        options.useWorktree = useWorktree;
        options.startRun = false;
        return create(project(), std::move(options));
    }
    void name(const SessionID& id, std::string message) {
        onMain([&] { chats().maybeNameSession(id, message); });
    }
};

TEST_F(ChatRows, NamingTakesTheModelsTitleOrElseTheHeuristicOneAndThenAsksForKeywords) {
    struct Case {
        const char* label;
        std::optional<std::string> answer;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"model answers", "Login crash on start", "Login crash on start"},
        {"no answer", std::nullopt, "Fix The Login Crash"},
        {"empty answer", "", "Fix The Login Crash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        intelligence->name = c.answer;
        const SessionID id = quietChat();
        const std::string placeholder = record(id).title;
        // Opened as the store opens a chat: its record shown.
        const Session shown = record(id);
        onMain([&] {
            state().setOpenSessionID(id);
            state().setOpenSession(shown);
        });
        name(id, "fix the login crash");

        EXPECT_EQ(record(id).title, c.expected);
        EXPECT_EQ(database->loadSession(id)->title, c.expected);
        EXPECT_EQ(row(id)->title, c.expected);
        EXPECT_EQ(onMainValue([&] { return chats().autoTitles().at(id); }), c.expected);
        EXPECT_EQ(onMainValue([&] { return chats().firstMessages().at(id); }), "fix the login crash");
        // The model request names the chat it serves, as the chat was titled then.
        ASSERT_FALSE(intelligence->nameRefs.empty());
        ASSERT_TRUE(intelligence->nameRefs.back());
        EXPECT_EQ(intelligence->nameRefs.back()->id, id);
        EXPECT_EQ(intelligence->nameRefs.back()->title, placeholder);
        // Keywords follow the new title into the record, the row, the database and the open chat.
        EXPECT_EQ(intelligence->keywordTitles.back(), c.expected);
        EXPECT_EQ(record(id).keywords, "login, crash");
        EXPECT_EQ(row(id)->keywords, "login, crash");
        EXPECT_EQ(database->loadSession(id)->keywords, "login, crash");
        EXPECT_TRUE(onMainValue([&] { return chats().keywordedSessions().contains(id); }));
        EXPECT_EQ(onMainValue([&] { return state().openSession()->keywords; }), "login, crash");
    }
}

TEST_F(ChatRows, AChatIsNamedOnlyOnce) {
    intelligence->name = "First name";
    const SessionID id = quietChat();
    name(id, "first message");
    intelligence->name = "Second name";
    name(id, "another message");

    EXPECT_EQ(intelligence->nameRequests, std::vector<std::string>{"first message"});
    EXPECT_EQ(record(id).title, "First name");
    EXPECT_EQ(onMainValue([&] { return chats().firstMessages().at(id); }), "first message");
}

TEST_F(ChatRows, ATitleGivenBeforeTheModelIsAskedIsKept) {
    const SessionID id = quietChat();
    run(controller(id)->rename("My own title"));
    name(id, "fix the login crash");

    EXPECT_TRUE(intelligence->nameRequests.empty());
    EXPECT_EQ(record(id).title, "My own title");
    EXPECT_FALSE(onMainValue([&] { return chats().autoTitles().contains(id); }));
    EXPECT_TRUE(onMainValue([&] { return state().namedSessions().contains(id); }));
}

TEST_F(ChatRows, ATitleGivenWhileTheModelThinksIsKept) {
    intelligence->name = "Model title";
    intelligence->nameGate = std::make_shared<OneShotEvent>();
    const SessionID id = quietChat();
    name(id, "fix the login crash");
    ASSERT_EQ(intelligence->nameRequests.size(), 1u);

    run(controller(id)->rename("My own title"));
    intelligence->nameGate->set();
    settle();

    EXPECT_EQ(record(id).title, "My own title");
    EXPECT_FALSE(onMainValue([&] { return chats().autoTitles().contains(id); }));
    EXPECT_TRUE(intelligence->keywordTitles.empty());
}

TEST_F(ChatRows, AChatGoneWhileTheModelThinksIsNotListedOrStoredAgain) {
    struct Case {
        const char* label;
        bool holdName; // else the keywords are held
    };
    for (const Case c : {Case{"naming", true}, Case{"keywords", false}}) {
        SCOPED_TRACE(c.label);
        auto gate = std::make_shared<OneShotEvent>();
        (c.holdName ? intelligence->nameGate : intelligence->keywordGate) = gate;
        intelligence->name = "Model title";
        const SessionID id = quietChat();
        name(id, "fix the login crash");

        // What a deletion leaves: no controller, no row, no stored record.
        const auto gone = controller(id);
        onMain([&] {
            state().modifyControllers([&](auto& all) { all.erase(id); });
            state().modifySummaries([&](auto& rows) { rows.clear(); });
        });
        database->deleteSession(id);
        run(gone->shutdown());
        gate->set();
        settle();

        EXPECT_FALSE(row(id));
        EXPECT_FALSE(database->loadSession(id));
        intelligence->nameGate.reset();
        intelligence->keywordGate.reset();
    }
}

TEST_F(ChatRows, KeywordsAreAskedForOnEveryCallOfAChatWithAController) {
    const SessionID id = quietChat();
    onMain([&] { chats().scheduleSessionKeywords(SessionID("no-such-chat")); });
    EXPECT_FALSE(
        onMainValue([&] { return chats().keywordedSessions().contains(SessionID("no-such-chat")); }));
    EXPECT_TRUE(intelligence->keywordTitles.empty());

    onMain([&] { chats().scheduleSessionKeywords(id); });
    intelligence->keywords = {"second"};
    onMain([&] { chats().scheduleSessionKeywords(id); });
    EXPECT_EQ(intelligence->keywordTitles.size(), 2u);
    EXPECT_EQ(record(id).keywords, "second");

    // A provider with nothing to say still leaves the chat with keywords: the empty text.
    intelligence->keywords = {};
    onMain([&] { chats().scheduleSessionKeywords(id); });
    EXPECT_EQ(row(id)->keywords, "");
}

} // namespace
} // namespace morvane
