// The end of a chat's turn with the real Claude Code CLI against the loopback stand-in: an agent
// that stopped to wait for nothing is nudged once, silently, and plain replies are classified
// with the answer stored in the SQLite file. (A Control chat runs only in a container, which this
// machine lacks: its shipping is tested on a scripted agent.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Store/StoreTestSupport.h"
#include "AppStoreCLIStoreFixture.h"
#include "AppStoreDispositionTestAccess.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEndTexts.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using namespace morvane::testing;
using ::testing::ElementsAre;

std::vector<std::string> userTextsIn(const std::vector<AgentEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events)
        if (const auto* text = e.kind.payloadIf<kind::UserText>()) texts.push_back(text->text);
    return texts;
}

class TurnEndOnTheCLI : public AppStoreCLIStoreTest {
protected:
    TurnEndOnTheCLI() : AppStoreCLIStoreTest("morvane-turn-end") {}

    void SetUp() override {
        AppStoreCLIStoreTest::SetUp();
        commitOnce();
    }

    // Lets the chat's run end and waits until the store has folded its events, which hands the
    // run to the classification, and until that classification has ended.
    void endTurn(const SessionID& id, const std::shared_ptr<SessionController>& controller) {
        // The join comes first so that the history read next already holds the run's last event;
        // its sequence number is the mark the store has to reach.
        runBounded(io, controller->join(), std::chrono::seconds(90));
        const std::vector<AgentEvent> history = runBounded(io, controller->transcriptSoFar());
        // Guards the back() below. A failure here returns from this helper only, so the calling
        // test carries on.
        ASSERT_FALSE(history.empty());
        const std::uint64_t last = history.back().seq;
        // Both conditions are needed: on a second turn the task of the first may still be there
        // and finished, and only the sequence number shows that the store has caught up with the
        // new run.
        waitUntil([&] {
            auto seq = store->lastIngestedSeq().find(id);
            const auto& task = store->turnEnd().classifyTask();
            return seq != store->lastIngestedSeq().end() && seq->second >= last && task && task->isFinished();
        });
    }

    // Queries the database file itself, so a disposition held only in the store's memory would not
    // pass.
    std::string storedDisposition(const SessionID& id) {
        return sqliteCLI(folder / "metadata.sqlite",
                         "SELECT last_turn_disposition FROM session WHERE id = '" + id.rawValue() + "'");
    }
};

TEST_F(TurnEndOnTheCLI, AnAgentThatStopsToWaitIsNudgedOnceSilentlyAndItsNextTurnIsClassified) {
    // Counts bytes, not characters, so any edit to the nudge's wording that changes its length
    // must change this number too.
    ASSERT_EQ(turn_end::waitingNudge.size(), 1107u) << "bytes of UTF-8";
    store = makeStore(realWorktrees());
    std::optional<Project> project;
    runBounded(io, calling([&]() -> asio::awaitable<void> {
                   project =
                       co_await store->projectRegistry().addProject("Parser", repo.string(), GitRef("main"));
               }));
    ASSERT_TRUE(project);

    // Both replies are queued before the chat starts: the first answers the prompt, the second
    // answers the nudge.
    standIn.script(StandInTurn::text("The build is running in the background. I'll wait for it to finish."));
    standIn.script(StandInTurn::text("Understood. I'll wait until the build finishes."));
    StartedChat chat;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(*project, "build the parser", chat));

    endTurn(chat.id, chat.controller);
    onMain([&] { EXPECT_TRUE(store->autoContinuedWaiting().contains(chat.id)); });

    // The agent's answer to the nudge waits again: this time it is classified, not nudged.
    endTurn(chat.id, chat.controller);
    // Request 0 carries the prompt and request 1 the nudge; a second nudge would make three. The
    // size is asserted because requests[1] is read next.
    const std::vector<StandInRequest> requests = standIn.messageRequests();
    ASSERT_EQ(requests.size(), 2u) << "exactly one nudge";
    EXPECT_EQ(lastUserText(requests[1]), std::string(turn_end::waitingNudge));
    EXPECT_THAT(userTextsIn(runBounded(io, chat.controller->transcriptSoFar())),
                ElementsAre("build the parser"))
        << "the nudge is not in the transcript";
    const Session session = runBounded(io, chat.controller->snapshot()).session;
    EXPECT_EQ(session.status, SessionStatus::awaitingInput);
    EXPECT_EQ(session.lastTurnDisposition, TurnDisposition::completed) << "the heuristic answer";
    EXPECT_EQ(storedDisposition(chat.id), "completed");
    // The mark set by the nudge is gone once the following turn has been classified.
    onMain([&] { EXPECT_FALSE(store->autoContinuedWaiting().contains(chat.id)); });
}

TEST_F(TurnEndOnTheCLI, APlainReplyEndsWithTheClassifiersDispositionStoredWithTheChat) {
    store = makeStore(realWorktrees());
    std::optional<Project> project;
    runBounded(io, calling([&]() -> asio::awaitable<void> {
                   project =
                       co_await store->projectRegistry().addProject("Parser", repo.string(), GitRef("main"));
               }));
    ASSERT_TRUE(project);

    // The first prompt starts the chat and later ones go to the open session. Another entry also
    // raises the request count expected at the end.
    const struct {
        std::string prompt;
        std::string reply;
        TurnDisposition disposition;
    } turns[] = {
        {"rename the parser module", "I renamed the parser module and updated its callers.",
         TurnDisposition::completed},
        {"now the lexer", "Which lexer do you mean, the old one or the new one?",
         TurnDisposition::awaitingInput},
    };
    for (const auto& turn : turns)
        standIn.script(StandInTurn::text(turn.reply));
    StartedChat chat;
    ASSERT_NO_FATAL_FAILURE(startOnOwnWorktree(*project, turns[0].prompt, chat));
    for (std::size_t i = 0; i < std::size(turns); ++i) {
        SCOPED_TRACE(turns[i].reply);
        if (i > 0) runBounded(io, store->openChat().sendToOpenSession(turns[i].prompt, {}));
        endTurn(chat.id, chat.controller);
        EXPECT_EQ(storedDisposition(chat.id), rawValue(turns[i].disposition));
        // The same disposition must show in the chat's row and in the open session, besides the
        // database.
        onMain([&] {
            const auto r = row(*store, chat.id);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->disposition, turns[i].disposition);
            EXPECT_EQ(store->openSession()->lastTurnDisposition, turns[i].disposition)
                << "the open chat shows it";
        });
    }
    EXPECT_EQ(standIn.messageRequests().size(), 2u) << "nothing was nudged";
}

} // namespace
} // namespace morvane
