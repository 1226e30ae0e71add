// Removing, archiving and dropping chats whose events are still being carried to the store: a
// chat made here, and one restored from its record and transcript.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppStoreChatTestSupport.h"
#include "AppStoreLiveChatFixture.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Session/RandomName.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

// The note and the deletion share one coroutine, so the test never settles the loop between them
// and the note's event can still be on its way when the deletion starts. Two separate run() calls
// would give the pipeline a chance to take it first. The controller and the id are held by value
// for the coroutine's whole life; the store is a plain pointer and must outlive it.
asio::awaitable<void> noteThenDelete(std::shared_ptr<SessionController> controller, AppStore* store,
                                     SessionID id) {
    co_await controller->note("A note nobody has seen yet");
    co_await store->chats().deleteSession(std::move(id));
}

class MadeChatRemoval : public ChatStoreTest {
protected:
    // An empty prompt leaves the chat idle. Without a worktree the chat works in the project's own
    // folder.
    Chats::CreateSessionOptions options(std::string prompt) {
        Chats::CreateSessionOptions o;
        o.title = RandomName::generate();
        o.prompt = std::move(prompt);
        o.useWorktree = false;
        return o;
    }
    // Must be called before the deletion: the entry leaves observers() with the chat, and at()
    // throws for a missing id. The returned handle can still be asked how the pipeline ended.
    TaskHandle pipelineOf(const SessionID& id) {
        return onMainValue([&] { return store().observers().at(id); });
    }
    // A chat leaves traces in several places, so each is checked: the listed row, the three maps
    // keyed by its id, and the saved record.
    void expectGone(const SessionID& id) {
        EXPECT_FALSE(row(id));
        onMain([&] {
            EXPECT_FALSE(store().controllers().contains(id));
            EXPECT_FALSE(store().observers().contains(id));
            EXPECT_FALSE(store().projectors().contains(id));
        });
        EXPECT_FALSE(database->loadSession(id));
    }
};

TEST_F(MadeChatRemoval, DeletingAChatEndsItsPipelineAndNothingBringsItsRowBack) {
    struct Case {
        std::string name;
        std::string prompt; // a prompt starts a turn that the deletion cuts short
        bool eventsInFlight;
    };
    const std::vector<Case> cases{
        {"idle", "", false},
        {"mid-turn", "fix the login crash", false},
        {"with an undelivered event", "", true},
    };
    const Project p = project();
    addProject(p);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionID id = create(p, options(c.prompt));
        const TaskHandle pipeline = pipelineOf(id);
        // Holding the controller here keeps the object alive after the store lets go of it.
        auto live = controller(id);
        ASSERT_TRUE(live);

        if (c.eventsInFlight)
            run(noteThenDelete(live, &store(), id));
        else
            run(store().chats().deleteSession(id));

        // Asked as soon as the deletion returns, before the settle() below, so the deletion itself
        // has to see the pipeline to its end.
        EXPECT_TRUE(pipeline.isFinished());
        EXPECT_FALSE(pipeline.error());
        // The fixture's map still holds the backend after the chat is gone, so its count can be
        // read. Zero would mean it was left running, two that it was shut down twice.
        EXPECT_EQ(backends.at(id)->shutdowns, 1);
        expectGone(id);
        // Lets whatever is still queued run before the row is looked up a second time.
        settle();
        EXPECT_FALSE(row(id)) << "a late batch of the deleted chat listed it again";
    }
}

TEST_F(MadeChatRemoval, ChatsBesideTheDeletedOneKeepTheirPipelines) {
    const Project p = project();
    addProject(p);
    const SessionID kept = create(p, options(""));
    const SessionID deleted = create(p, options(""));
    const TaskHandle keptPipeline = pipelineOf(kept);

    run(store().chats().deleteSession(deleted));

    expectGone(deleted);
    EXPECT_FALSE(keptPipeline.isFinished());
    auto live = controller(kept);
    // A chat with nothing ingested yet has no entry, and at() would throw; counting that as 0 lets
    // the first event raise the number as well.
    const auto ingested = [&] {
        return onMainValue([&]() -> std::uint64_t {
            const auto& seqs = store().lastIngestedSeq();
            const auto found = seqs.find(kept);
            return found == seqs.end() ? 0 : found->second;
        });
    };
    // Creating the chat may already have produced events, so only growth from this point shows
    // that the pipeline still listens.
    const std::uint64_t before = ingested();
    run(live->note("Still listened to"));
    settle();
    EXPECT_GT(ingested(), before);
}

TEST_F(MadeChatRemoval, AStoppedPipelineEndsAndHearsNoMore) {
    const Project p = project();
    addProject(p);
    const SessionID id = create(p, options(""));
    const TaskHandle pipeline = pipelineOf(id);
    auto live = controller(id);
    run(live->note("Heard"));
    settle();
    const std::uint64_t heard = onMainValue([&] { return store().lastIngestedSeq().at(id); });

    // Cancels only the pipeline. The controller keeps running and accepts the second note, so an
    // unchanged sequence number shows that the store stopped hearing, not that nothing happened.
    onMain([&] { pipeline.cancel(); });
    EXPECT_TRUE(pipeline.isFinished());
    EXPECT_FALSE(pipeline.error());
    run(live->note("Not heard"));
    settle();
    EXPECT_EQ(onMainValue([&] { return store().lastIngestedSeq().at(id); }), heard);
    EXPECT_TRUE(row(id)) << "stopping the pipeline removes nothing";
}

class RestoredChatRemoval : public AppStoreLiveChatTest {
protected:
    // The chat is saved before the store exists, so load() has to build its row, controller and
    // pipeline from what is on disk. The check for the pipeline makes sure the tests start from a
    // chat that is being listened to.
    SessionID restoredChat() {
        const Session chat = saveChat("chat", {"first"});
        makeStore();
        load();
        onMain([&] { EXPECT_TRUE(store->observers().contains(chat.id)); });
        return chat.id;
    }
    void drain() {
        // An io_context that ran out of work stays stopped, and poll() would then return at once
        // without running anything. After the restart, poll() runs the handlers that are ready and
        // does not wait for later ones.
        io.restart();
        io.poll();
    }
};

TEST_F(RestoredChatRemoval, DeletingARestoredChatEndsItsPipeline) {
    const SessionID id = restoredChat();
    TaskHandle pipeline;
    onMain([&] { pipeline = store->observers().at(id); });

    run(store->chats().deleteSession(id));
    drain();

    EXPECT_TRUE(pipeline.isFinished());
    EXPECT_FALSE(rowOf(id));
    EXPECT_FALSE(controllerOf(id));
    // The restored chat is the only one in this store, so the whole map must be empty.
    onMain([&] { EXPECT_TRUE(store->observers().empty()); });
    EXPECT_FALSE(database->loadSession(id));
}

TEST_F(RestoredChatRemoval, ArchivingKeepsThePipelineAndTheArchivedChatCanBeDeleted) {
    const SessionID id = restoredChat();
    auto live = controllerOf(id);

    run(store->chats().setSessionArchived(id, true));
    drain();
    ASSERT_TRUE(rowOf(id));
    EXPECT_TRUE(rowOf(id)->archived);
    run(live->note("Noted while archived"));
    ASSERT_TRUE(settle([&] { return store->lastIngestedSeq().contains(id); }))
        << "the archived chat's events still reach its row";

    run(store->chats().deleteSession(id));
    drain();
    EXPECT_FALSE(rowOf(id));
    EXPECT_FALSE(database->loadSession(id));
}

TEST_F(RestoredChatRemoval, DroppingTheStoreLeavesLivePipelinesHarmless) {
    const SessionID id = restoredChat();
    // Fetched while the store still exists, since the lookup goes through it. This reference keeps
    // the controller alive past the store.
    auto live = controllerOf(id);

    channel->finish();
    stream.reset();
    store.reset();
    drain();
    // The pipeline outlives the store: its next batch finds the store gone and is dropped.
    run(live->note("After the store"));
    drain();
    EXPECT_EQ(run(live->snapshot()).session.lastSeq, 3u) << "the controller went on without the store";
    // The store that managed this controller is gone, so the test ends it itself.
    run(live->shutdown());
    drain();
}

} // namespace
} // namespace morvane
