// The second title a chat is offered after a finished turn, over real chats made by the chats built
// alone over the locks and remote access, with a model that answers call by call: which chats are
// offered one, what the model is told, and what a title given meanwhile, an empty answer or a chat
// gone meanwhile leave.

#include <gtest/gtest.h>

#include "../NamingIntelligence.h"
#include "ChatsAlone.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Session/RandomName.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class ChatNaming : public ChatsAloneTest {
protected:
    // The base fixture comes first because state() and onMain() are used right after it. The model
    // has to be in place before the first startChat, which already asks for a title.
    void SetUp() override {
        ChatsAloneTest::SetUp();
        onMain([&] { state().setIntelligence(naming); });
        addProject(project());
    }

    // A chat under a placeholder title whose first turn starts with `message`, which names it.
    SessionID startChat(const std::string& message) {
        // The first title is settled by the time this returns, so a test queues firstTitles or
        // sets a gate beforehand. With nothing queued the heuristic title is used: "hi" becomes
        // "Hi".
        Chats::CreateSessionOptions options;
        options.title = RandomName::generate();
        options.prompt = message;
        options.useWorktree = false;
        const SessionID id = create(project(), std::move(options));
        settle();
        return id;
    }
    // The agent answers the latest turn and the run ends.
    void finishTurn(const SessionID& id, const std::string& reply) {
        // Takes the last run of the chat's backend, so at least one run must have started. A chat
        // created with startRun off has none and can't be passed here.
        ScriptedBackend& backend = *backends.at(id);
        auto run = backend.run(backend.runCount() - 1);
        // The reply goes in ahead of the end of the run, so it is part of the conversation when
        // the offer for a better title is made.
        run->yield(event(id, kind::AssistantText{TextChunk{"reply", reply, false, std::nullopt}}));
        run->yield(event(id, kind::RunFinished{RunFinished{.outcome = RunFinished::Outcome::completed}}));
        run->finish();
        settle();
    }
    // Sequence number, time and backend are fixed values, since no check in these tests depends on
    // them.
    static AgentEvent event(const SessionID& id, AgentEvent::Kind kind) {
        return AgentEvent{.sessionID = id,
                          .seq = 0,
                          .at = Date::fromReferenceSeconds(800000000),
                          .backend = BackendID::claudeCode,
                          .nativeType = std::nullopt,
                          .kind = std::move(kind)};
    }
    // What the end of a run does for naming.
    void offerRename(const SessionID& id) {
        // When contextGate holds the model back, this returns with the question still open, and
        // the test can change the chat before letting the answer through.
        onMain([&] { chats().maybeRenameSession(id, controller(id)); });
        settle();
    }
    // Empty means naming never recorded a title for this chat, as opposed to recording an empty
    // one.
    std::optional<std::string> autoTitle(const SessionID& id) {
        return onMainValue([&]() -> std::optional<std::string> {
            auto found = chats().autoTitles().find(id);
            if (found == chats().autoTitles().end()) return std::nullopt;
            return found->second;
        });
    }
    // Tells whether the chat has spent its one chance of a second title. An offer that is turned
    // down before naming leaves this false.
    bool renameUsedUp(const SessionID& id) {
        return onMainValue([&] { return chats().renamedSessions().contains(id); });
    }

    // Shared with the state, so the tests can queue answers and read the requests while the chats
    // use the same object.
    std::shared_ptr<NamingIntelligence> naming = std::make_shared<NamingIntelligence>();
};

// Two kinds of first title count as a guess: a heuristic one, whatever the message, and a model's
// title for a greeting or a stock opening that says little about the work.
TEST_F(ChatNaming, AGuessedTitleIsReplacedAfterTheFirstTurnByOneMadeWithTheConversation) {
    struct Case {
        const char* label;
        std::string message;
        std::optional<std::string> firstAnswer;
        std::string firstTitle;
    };
    const std::vector<Case> cases{
        {"a greeting, titled by the heuristic", "hi", std::nullopt, "Hi"},
        {"a greeting, titled by the model", "hello", "Friendly hello", "Friendly hello"},
        {"a stock opening the model titled", "continue with the parser work now", "Parser work",
         "Parser work"},
        {"a clear message the model did not title", "fix the login crash in settings", std::nullopt,
         "Fix The Login Crash In Settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        naming->requests.clear();
        // One answer for one chat. An empty optional stands for a model that gives no title, which
        // brings in the heuristic one.
        naming->firstTitles = {c.firstAnswer};
        const SessionID id = startChat(c.message);
        // Opened as the store opens a chat: its record shown.
        const Session shown = record(id);
        // The chat is open so that the title check on openSession() further down has a shown
        // record to look at.
        onMain([&] {
            state().setOpenSessionID(id);
            state().setOpenSession(shown);
        });
        settle();
        EXPECT_EQ(record(id).title, c.firstTitle) << "titled at once, before any turn ended";
        EXPECT_EQ(autoTitle(id), c.firstTitle);

        // The run's end, which the store folds, makes the offer; the later call makes none.
        naming->betterTitles = {"  Parser walkthrough \n"};
        // The answer is queued before this call because the end of the run asks for it. The offer
        // after it must add no request, which the count of one below confirms.
        finishTurn(id, "Sure. Which part of the parser should I look at?");
        offerRename(id);

        const std::vector<NamingIntelligence::Request> asked = naming->withContext();
        // Stops the case here on a wrong count, since the lines below index the first request.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].firstMessage, c.message);
        const std::vector<AgentEvent> history = result(controller(id)->transcriptSoFar());
        EXPECT_EQ(asked[0].context, HeuristicSummary::sessionDigest(history));
        // Looks for the agent's reply itself, so a digest built from the first message alone would
        // not pass.
        EXPECT_NE(asked[0].context->find("Which part of the parser"), std::string::npos) << *asked[0].context;
        ASSERT_TRUE(asked[0].session);
        EXPECT_EQ(asked[0].session->id, id);
        EXPECT_EQ(asked[0].session->title, c.firstTitle) << "the request carries the row's title";

        // The answer was "  Parser walkthrough \n", so the surrounding white space is trimmed
        // before the title is stored. The same trimmed text has to reach the record, the row, the
        // database, the automatic titles and the open chat.
        EXPECT_EQ(record(id).title, "Parser walkthrough");
        EXPECT_EQ(row(id)->title, "Parser walkthrough");
        EXPECT_EQ(database->loadSession(id)->title, "Parser walkthrough");
        EXPECT_EQ(autoTitle(id), "Parser walkthrough") << "the title as stored";
        EXPECT_EQ(onMainValue([&] { return state().openSession()->title; }), "Parser walkthrough");
        EXPECT_TRUE(onMainValue([&] { return chats().keywordedSessions().contains(id); }));
    }
}

TEST_F(ChatNaming, AChatTheModelNamedFromAClearMessageIsNeverOfferedASecondTitle) {
    naming->firstTitles = {"Settings login crash"};
    const SessionID id = startChat("fix the login crash in the settings page");
    EXPECT_EQ(record(id).title, "Settings login crash");
    finishTurn(id, "Fixed.");
    // An answer is waiting, so an offer made by mistake would change the title and be seen.
    naming->betterTitles = {"Something else"};
    offerRename(id);
    offerRename(id);

    EXPECT_TRUE(naming->withContext().empty());
    EXPECT_EQ(record(id).title, "Settings login crash");
    // Being turned down does not spend the chance; it is marked only for chats that qualify.
    EXPECT_FALSE(renameUsedUp(id));
}

TEST_F(ChatNaming, TheOfferComesOnlyAfterNamingAndOnlyOnce) {
    // No naming yet: the offer finds nothing to go on and keeps the chance.
    Chats::CreateSessionOptions options;
    // No prompt and no run, so nothing names the chat and it keeps its placeholder.
    options.title = RandomName::generate();
    options.useWorktree = false;
    options.startRun = false;
    const SessionID id = create(project(), std::move(options));
    offerRename(id);
    EXPECT_FALSE(renameUsedUp(id));

    onMain([&] { chats().maybeNameSession(id, "ok"); });
    settle();
    EXPECT_EQ(record(id).title, "Ok");
    // The second answer is a trap: a second request would put it in the title.
    naming->betterTitles = {"First better title", "Second better title"};
    offerRename(id);
    EXPECT_EQ(record(id).title, "First better title");

    // A later turn is no second chance, even with a new guess in place.
    run(controller(id)->rename("Ok"));
    // With the title and the recorded automatic title both "Ok", the chat looks freshly guessed
    // again. Only the used-up chance is left to stop the offer.
    onMain([&] { chats().stateForTesting().modifyAutoTitles([&](auto& titles) { titles[id] = "Ok"; }); });
    offerRename(id);
    EXPECT_EQ(naming->withContext().size(), 1u);
    EXPECT_EQ(record(id).title, "Ok");
}

TEST_F(ChatNaming, AnAnswerThatChangesNothingKeepsTheTitleAndUsesUpTheChance) {
    struct Case {
        const char* label;
        std::optional<std::string> answer;
    };
    const std::vector<Case> cases{
        {"no answer", std::nullopt},
        {"empty", ""},
        {"white space", " \n\t"},
        {"the same title", "Hi"},
        {"the same title, padded", "  Hi\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SessionID id = startChat("hi");
        const Date stamped = record(id).updatedAt;
        // Moves the clock on, so that a save would leave a later updatedAt than the one noted
        // above.
        clockSeconds += 60;
        // The first offer gets the answer under test. If that did not use up the chance, the
        // second offer would fetch "Late title" and the title check would fail.
        naming->betterTitles = {c.answer, "Late title"};
        offerRename(id);
        offerRename(id);

        EXPECT_EQ(record(id).title, "Hi");
        EXPECT_EQ(record(id).updatedAt, stamped) << "nothing was saved";
        EXPECT_EQ(autoTitle(id), "Hi");
        EXPECT_TRUE(renameUsedUp(id));
        naming->betterTitles.clear();
        naming->requests.clear();
    }
}

// A title counts as the user's once it differs from the recorded automatic one. Here "My own
// title" stands against "Hi", whether the rename comes before the request or during it.
TEST_F(ChatNaming, ATitleTheUserGaveKeepsItsPlace) {
    struct Case {
        const char* label;
        bool whileTheModelThinks; // else before the offer
    };
    for (const Case c : {Case{"before the offer", false}, Case{"while the model thinks", true}}) {
        SCOPED_TRACE(c.label);
        naming->requests.clear();
        const SessionID id = startChat("hi");
        naming->betterTitles = {"Model title"};
        // Set before finishTurn, because the end of the run already makes the offer and the model
        // must be held by then.
        naming->contextGate = std::make_shared<OneShotEvent>();
        if (!c.whileTheModelThinks) run(controller(id)->rename("My own title"));
        finishTurn(id, "Hello.");
        offerRename(id);
        EXPECT_EQ(naming->withContext().size(), c.whileTheModelThinks ? 1u : 0u)
            << "a title changed before the offer is not even put to the model";
        if (c.whileTheModelThinks) run(controller(id)->rename("My own title"));
        // Lets the held answer through, so "Model title" arrives after the rename and has to be
        // dropped.
        naming->contextGate->set();
        settle();

        EXPECT_EQ(record(id).title, "My own title");
        EXPECT_EQ(database->loadSession(id)->title, "My own title");
        // The automatic title stays at the last one naming gave; neither the rename nor the late
        // answer touches it.
        EXPECT_EQ(autoTitle(id), "Hi");
        naming->contextGate.reset();
        naming->betterTitles.clear();
    }
}

TEST_F(ChatNaming, AChatGoneWhileTheModelThinksIsNotListedOrStoredAgain) {
    const SessionID id = startChat("hi");
    finishTurn(id, "Hello.");
    naming->betterTitles = {"Model title"};
    naming->contextGate = std::make_shared<OneShotEvent>();
    offerRename(id);
    ASSERT_EQ(naming->withContext().size(), 1u);

    // What a deletion leaves: no controller, no row, no stored record.
    const auto gone = controller(id);
    // The local pointer taken above keeps the controller alive after it leaves the map, so it can
    // still be shut down below.
    onMain([&] {
        state().modifyControllers([&](auto& all) { all.erase(id); });
        state().modifySummaries([&](auto& rows) { rows.clear(); });
    });
    database->deleteSession(id);
    run(gone->shutdown());
    naming->contextGate->set();
    settle();

    // Nothing may bring the chat back: no row, no stored record, and the automatic title is still
    // the first one.
    EXPECT_FALSE(row(id));
    EXPECT_FALSE(database->loadSession(id));
    EXPECT_EQ(autoTitle(id), "Hi");
}

} // namespace
} // namespace morvane
