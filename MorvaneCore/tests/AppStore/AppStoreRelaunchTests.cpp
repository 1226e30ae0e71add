// Quit and relaunch: a first store runs a chat through the real Claude Code CLI, is dropped as
// if the application had been killed mid-turn, and a second store over the same database and
// folders brings every chat back the way the start-up does.

#include <gtest/gtest.h>

#include <filesystem>

#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

void initRepository(const fs::path& dir) {
    fs::create_directories(dir);
    GitRunner().checked({"init", "-q", "-b", "main"}, dir.string());
}

class AppStoreRelaunchTest : public AppStoreCLIStoreTest {
protected:
    AppStoreRelaunchTest() : AppStoreCLIStoreTest("morvane-relaunch") {}

    void startUp(AppStore& s) {
        runBounded(io, s.loadProjects());
        runBounded(io, s.loadSessions(true));
        std::optional<TaskHandle> maintenance;
        onMain([&] {
            s.runDeferredStartupMaintenanceOnce();
            maintenance = s.startupMaintenance();
        });
        // The scratch sweep and the other clean-ups have run once this returns.
        ASSERT_TRUE(maintenance);
        runBounded(io, maintenance->completion());
    }
};

TEST_F(AppStoreRelaunchTest, ARelaunchBringsEveryStoredChatBack) {
    standIn.script(StandInTurn::text("The notes are written."));
    standIn.script(StandInTurn::text("Still here."));

    const Project active = saveProject("project-1", "Notes", repo);
    const fs::path otherRepo = folder / "old";
    initRepository(otherRepo);
    const Project archived = saveProject("project-old", "Old", otherRepo, true);
    const Session chat = saveChat("chat-main", active.id, repo);
    const Session old = saveChat("chat-archived", archived.id, otherRepo);

    // The first run: the chat's controller comes from the start-up load, and its turn runs on
    // the real CLI; its row follows the run through the store's pipeline.
    store = makeStore();
    startUp(*store);
    std::shared_ptr<SessionController> first;
    onMain([&] { first = store->controllers().at(chat.id); });
    runBounded(io, first->sendInput(AgentInput::ofText("Write the notes"), std::nullopt, true));
    runBounded(io, first->join(), std::chrono::seconds(90));
    const auto firstRun = runBounded(io, first->transcriptSoFar());
    ASSERT_FALSE(firstRun.empty());
    waitUntil([&] {
        auto seq = store->lastIngestedSeq();
        return seq.contains(chat.id) && seq.at(chat.id) == firstRun.back().seq;
    });
    const auto afterFirst = runBounded(io, first->snapshot()).session;
    ASSERT_TRUE(afterFirst.backendSessionID);

    // Killed mid-turn: the agent is gone and the record still says running.
    stopChats(*store);
    first.reset();
    store.reset();
    Session crashed = *database->loadSession(chat.id);
    crashed.status = SessionStatus::running;
    crashed.lastTurnDisposition.reset();
    database->saveSession(crashed);

    // Stored beside it: a chat moved to a paired Mac, one moved to a Mac this one does not know,
    // a saved scratch chat with its repository, and a chat whose transcript is gone.
    Session movedKnown = saveChat("chat-moved-known", active.id, repo);
    movedKnown.movedToDeviceID = "mac-2";
    database->saveSession(movedKnown);
    Session movedUnknown = saveChat("chat-moved-unknown", active.id, repo);
    movedUnknown.movedToDeviceID = "mac-9";
    database->saveSession(movedUnknown);
    const fs::path scratchRepo = folder / "scratch" / "chat-scratch";
    initRepository(scratchRepo);
    const Session scratch = saveChat("chat-scratch", ProjectID("morvane.ephemeral"), scratchRepo);
    const Session lost = saveChat("chat-lost", active.id, repo);
    fs::remove(lost.transcriptPath);

    // The relaunch. Rows come before any transcript is read, so before any controller exists.
    store = makeStore();
    std::optional<std::size_t> controllersAtFirstRows;
    onMain([&] {
        store->remoteAccess().stateForTesting().setPairedDevices({PairedDevice{"mac-2", "Studio"}});
    });
    ObservationToken tracking;
    onMain([&] {
        tracking = withObservationTracking([&] { (void)store->summaries(); },
                                           [&] { controllersAtFirstRows = store->controllers().size(); });
    });
    startUp(*store);
    EXPECT_EQ(controllersAtFirstRows, 0u) << "rows were published before the transcripts were read";

    onMain([&] {
        EXPECT_TRUE(store->controllers().contains(chat.id));
        EXPECT_TRUE(store->controllers().contains(scratch.id)) << "a saved scratch chat loads";
        EXPECT_FALSE(store->controllers().contains(lost.id));
        EXPECT_FALSE(store->controllers().contains(movedKnown.id));
        const auto lostRow = row(*store, lost.id);
        EXPECT_TRUE(lostRow && lostRow->status == SessionStatus::error)
            << "a chat without its transcript stays listed, with its error";
        EXPECT_FALSE(row(*store, old.id)) << "an archived project's chats get no row";
        const auto known = row(*store, movedKnown.id);
        const auto unknown = row(*store, movedUnknown.id);
        EXPECT_TRUE(known && known->movedTo && known->movedTo->deviceName == "Studio");
        EXPECT_TRUE(unknown && unknown->movedTo && unknown->movedTo->deviceName == "another computer");
        const auto restored = row(*store, chat.id);
        EXPECT_TRUE(restored && restored->status == SessionStatus::awaitingInput);
        EXPECT_TRUE(store->ephemeralPersistedSessions().contains(scratch.id));
    });
    EXPECT_TRUE(database->loadSession(lost.id)) << "its record is kept";
    EXPECT_TRUE(fs::exists(scratchRepo / ".git")) << "the scratch chat keeps its repository";

    const std::optional<Session> saved = database->loadSession(chat.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, SessionStatus::awaitingInput) << "the interrupted chat was saved awaiting input";
    EXPECT_EQ(saved->lastTurnDisposition, TurnDisposition::completed) << "and classified from its last reply";

    // The next message resumes the CLI's own session and numbers on after the last event.
    std::shared_ptr<SessionController> resumed;
    onMain([&] { resumed = store->controllers().at(chat.id); });
    runBounded(io, resumed->sendInput(AgentInput::ofText("Still there?"), std::nullopt, true));
    runBounded(io, resumed->join(), std::chrono::seconds(90));
    const auto all = runBounded(io, resumed->transcriptSoFar());
    ASSERT_GT(all.size(), firstRun.size());
    EXPECT_EQ(all[firstRun.size()].seq, firstRun.back().seq + 1);
    EXPECT_NE(standIn.messageRequests().back().body.find("The notes are written."), std::string::npos)
        << "the resumed agent saw the first turn";
    EXPECT_EQ(TranscriptReader(chat.transcriptPath).read().events.size(), all.size());
    waitUntil([&] {
        auto seq = store->lastIngestedSeq();
        const auto r = row(*store, chat.id);
        return seq.contains(chat.id) && seq.at(chat.id) == all.back().seq && r &&
               r->status == SessionStatus::awaitingInput;
    });
}

} // namespace
} // namespace morvane
