// A chat addressed by its identifier (reads, messages, answers, interrupts, stalls), the main
// window's navigation and the project lookups, the open chat built alone over the domains below
// it and chats restored from a real SQLite file and real transcripts, with real git for the
// branches.

#include <gtest/gtest.h>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "OpenChatRig.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::OpenChatOverStoredChats;
using testing::runBounded;

// Drives the open chat's operations by chat or project and checks what they return, what reaches
// the scripted backend and what stays behind in the state. Tests that need a live controller save
// the chat first, then build the rig and load, since controllers and backends are looked up by
// chat only after that. The others build the rig without loading and pass in a project or set the
// state by hand. Results of the asynchronous calls come back through run, while the state is read
// and written inside onMain.
class AppStoreSessionAccessTest : public OpenChatOverStoredChats {};

TEST_F(AppStoreSessionAccessTest, ReadsAChatsLiveStateAndAnswersNothingForAnUnknownChat) {
    const Session chat = saveChat("chat", {"first", "second"});
    makeRig();
    load();

    std::optional<SessionController::Snapshot> snapshot = run(openChat().liveSnapshot(chat.id));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->session.id, chat.id);
    // Two saved texts make four events, so the record numbers on from 4.
    EXPECT_EQ(snapshot->session.lastSeq, 4u);
    EXPECT_EQ(run(openChat().liveTranscript(chat.id)).size(), 4u);

    // A subscriber gets what happens from now on, not the history.
    std::optional<std::unique_ptr<AgentEventStream>> live = run(openChat().subscribeLive(chat.id));
    // Both layers are checked: the optional is empty for an unknown chat, and the pointer inside
    // it is dereferenced below.
    ASSERT_TRUE(live && *live);
    run(controllerOf(chat.id)->note("A later note"));
    std::optional<AgentEvent> next = run((*live)->next());
    ASSERT_TRUE(next);
    // The history ends at 4, so a first delivery numbered 5 shows that no stored event was
    // replayed.
    EXPECT_EQ(next->seq, 5u);

    // Each read has its own way of saying "no such chat": an empty optional for the snapshot and
    // the subscription, an empty list for the transcript.
    const SessionID unknown("nobody");
    EXPECT_FALSE(run(openChat().liveSnapshot(unknown)));
    EXPECT_TRUE(run(openChat().liveTranscript(unknown)).empty());
    EXPECT_FALSE(run(openChat().subscribeLive(unknown)));
}

TEST_F(AppStoreSessionAccessTest, AMessageReachesTheAgentTrimmedAndIsShownAsTyped) {
    const Session chat = saveChat("chat", {"first"});
    makeRig();
    load();
    auto backend = backendOf(chat.id);

    // Blank: nothing happens, the chat stays marked as continued automatically.
    onMain([&] { state().setAutoContinuedWaiting({chat.id}); });
    run(openChat().sendToSession(chat.id, " \n\t "));
    EXPECT_TRUE(prompts(*backend->scripted).empty());
    onMain([&] { EXPECT_TRUE(state().autoContinuedWaiting().contains(chat.id)); });

    run(openChat().sendToSession(chat.id, "  Start here \n"));
    // The scripted run is not finished here, so the turn stays open and the next message has to
    // queue.
    EXPECT_EQ(prompts(*backend->scripted), std::vector<std::string>{"Start here"});
    onMain([&] {
        EXPECT_FALSE(state().autoContinuedWaiting().contains(chat.id));
        EXPECT_FALSE(state().lastError());
    });

    // While that turn runs, the next message waits in the queue as typed.
    run(openChat().sendToSession(chat.id, "  and then this  "));
    const Session queued = run(openChat().liveSnapshot(chat.id))->session;
    ASSERT_EQ(queued.queuedMessages.size(), 1u);
    EXPECT_EQ(queued.queuedMessages[0].text, "  and then this  ");
    EXPECT_TRUE(queued.queuedMessages[0].attachments.empty());
    // Ending the first run is what releases the queued message. The second run starts some time
    // later, so the prompts may only be read once settle has seen it.
    backend->scripted->run(0)->finish();
    ASSERT_TRUE(settle([&] { return backend->scripted->runCount() == 2; }));
    // Trimming happens on the way to the agent: the queue held "  and then this  " with its
    // spaces, the prompt has none.
    EXPECT_EQ(prompts(*backend->scripted), (std::vector<std::string>{"Start here", "and then this"}));

    // An unknown chat: nothing, and no error.
    run(openChat().sendToSession(SessionID("nobody"), "hello"));
    onMain([&] { EXPECT_FALSE(state().lastError()); });
}

TEST_F(AppStoreSessionAccessTest, AMessageTheControllerRefusesIsReported) {
    const Session chat = saveChat("chat", {"first"});
    makeRig();
    load();
    // The controller is shut down but still found under its identifier, so the send gets as far as
    // being refused. A chat without a controller would leave no error at all.
    run(controllerOf(chat.id)->shutdown());
    run(openChat().sendToSession(chat.id, "hello"));
    onMain([&] {
        // A failed ASSERT leaves only this lambda, which is enough to keep the dereferences below
        // from running on an empty error.
        ASSERT_TRUE(state().lastError());
        EXPECT_TRUE(state().lastError()->starts_with("Send failed: ")) << *state().lastError();
        // The prefix alone would pass the check above; this one requires a reason after it.
        EXPECT_GT(state().lastError()->size(), std::string("Send failed: ").size());
    });
}

TEST_F(AppStoreSessionAccessTest, AnswersInterruptsAndStallsReachTheChatsBackend) {
    const Session chat = saveChat("chat", {"first"});
    makeRig();
    load();
    // Set before the answer is sent, because the name recorded with the decision is built from it.
    onMain([&] { rig->get<RemoteAccess>().stateForTesting().setSyncHostName("Studio"); });
    auto backend = backendOf(chat.id);

    run(openChat().respondToApproval(ApprovalID("approval-1"), Decision::allow(), chat.id));
    EXPECT_EQ(backend->scripted->responded, std::vector<ApprovalID>{ApprovalID("approval-1")});
    // This Mac answered, named with the start of its mesh fingerprint.
    EXPECT_EQ(backend->decidedBy, std::vector<std::string>{"Studio \u00B7 abcdef01"});
    run(openChat().interruptSession(chat.id));
    EXPECT_EQ(backend->interrupts, 1);
    run(openChat().resolveProcessStall("stall-1", true, chat.id));
    EXPECT_EQ(backend->scripted->stalls, (std::vector<std::pair<std::string, bool>>{{"stall-1", true}}));

    // Without a controller only the stall is remembered as resolved.
    const SessionID unknown("nobody");
    run(openChat().respondToApproval(ApprovalID("approval-2"), Decision::deny(), unknown));
    run(openChat().interruptSession(unknown));
    run(openChat().resolveProcessStall("stall-2", false, unknown));
    // The counts are still those of the first half, so none of the three calls for the unknown
    // chat fell through to this backend.
    EXPECT_EQ(backend->scripted->responded.size(), 1u);
    EXPECT_EQ(backend->interrupts, 1);
    EXPECT_EQ(backend->scripted->stalls.size(), 1u);
    onMain([&] {
        // stall-1 went through a controller and stall-2 had none, yet both are remembered.
        EXPECT_EQ(state().resolvedStalls(), (std::set<std::string>{"stall-1", "stall-2"}));
        EXPECT_FALSE(state().lastError());
    });
}

TEST_F(AppStoreSessionAccessTest, BranchesAreTheLocalOnesOrElseTheDefaultBranch) {
    makeRig();
    const fs::path repo = tmp.path / "branches";
    makeRepo(repo);
    // Created out of alphabetical order, so the expected list shows sorting and not the order of
    // creation.
    git(repo, {"branch", "feature/parser"});
    git(repo, {"branch", "a-first"});
    Project withBranches = project;
    withBranches.rootPath = repo.string();
    EXPECT_EQ(run(openChat().branches(withBranches)),
              (std::vector<std::string>{"a-first", "feature/parser", "main"}));

    const fs::path empty = tmp.path / "empty-repo";
    fs::create_directories(empty);
    // The initial branch is named but has no commit, so git has no branch to list yet.
    git(empty, {"init", "-q", "-b", "main"});
    // Git searches parent folders for a repository, so this folder sits beside the two
    // repositories and not inside one.
    const fs::path plain = tmp.path / "plain";
    fs::create_directories(plain);
    const struct {
        const char* what;
        fs::path root;
    } fallbacks[] = {
        {"a repository without a commit has no branch", empty},
        {"a folder outside any repository", plain},
        {"a folder that does not exist", tmp.path / "missing"},
    };
    for (const auto& c : fallbacks) {
        SCOPED_TRACE(c.what);
        Project p = project;
        p.rootPath = c.root.string();
        // Differs from the "main" given to the empty repository, so "trunk" can only have come
        // from the project's default.
        p.defaultBranch = "trunk";
        EXPECT_EQ(run(openChat().branches(p)), std::vector<std::string>{"trunk"});
    }
}

TEST_F(AppStoreSessionAccessTest, StoredChatsOfAProjectComeNewestFirst) {
    Session older = saveChat("older", {});
    Session newer = saveChat("newer", {});
    Session tie = saveChat("tie", {});
    older.updatedAt = Date::fromUnixSeconds(1'700'000'100);
    newer.updatedAt = Date::fromUnixSeconds(1'700'000'300);
    tie.updatedAt = older.updatedAt;
    // The newest chat is saved in the middle, so neither the order of saving nor its reverse would
    // put it first. There is no load afterwards: the listing must work from the stored records.
    for (const Session* s : {&older, &newer, &tie})
        database->saveSession(*s);
    makeRig();

    std::vector<SessionID> order;
    for (const Session& s : run(openChat().sessions(project.id)))
        order.push_back(s.id);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], newer.id);
    // older and tie share the time 1'700'000'100, so their order is left open and they are
    // compared as a set.
    EXPECT_EQ((std::set<SessionID>{order[1], order[2]}), (std::set<SessionID>{older.id, tie.id}));
    EXPECT_TRUE(run(openChat().sessions(ProjectID("no-such-project"))).empty());
}

TEST_F(AppStoreSessionAccessTest, TheContextProjectFollowsTheOpenChatThenTheOpenProject) {
    makeRig();
    Session record;
    record.id = SessionID("open");
    record.projectID = ProjectID("from-record");
    Session rowOnly = record;
    rowOnly.id = SessionID("row-only");
    rowOnly.projectID = ProjectID("from-row");
    Session scratch = record;
    scratch.id = SessionID("scratch");
    onMain([&] {
        scratch.projectID = ephemeralProject(state()).id;
        // The chat "open" gets no row, so its project can only be found through the loaded record.
        state().setSummaries({SessionSummary(rowOnly, 0, std::nullopt, std::nullopt),
                              SessionSummary(scratch, 0, std::nullopt, std::nullopt)});
        // Stays set through all the cases. An open chat without a usable project must therefore
        // answer nothing instead of falling back to "open-project".
        state().setOpenProjectID(ProjectID("open-project"));
    });

    struct Case {
        const char* what;
        std::optional<SessionID> open;
        std::optional<Session> openRecord;
        std::optional<ProjectID> expected;
    };
    const Case cases[] = {
        {"no chat open", std::nullopt, std::nullopt, ProjectID("open-project")},
        {"the open chat's record", record.id, record, ProjectID("from-record")},
        {"the open chat's row while no record is loaded", rowOnly.id, std::nullopt, ProjectID("from-row")},
        {"an open chat with neither", SessionID("unlisted"), std::nullopt, std::nullopt},
        {"a scratch chat", scratch.id, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        onMain([&] {
            // Both values are set for every case, so a record from the case before cannot answer
            // for the next chat.
            state().setOpenSessionID(c.open);
            state().setOpenSession(c.openRecord);
            EXPECT_EQ(openChat().contextProjectID(), c.expected);
        });
    }
    onMain([&] {
        state().setOpenSessionID(std::nullopt);
        // The scratch project is no context either when it is the open project itself and no chat
        // is open.
        state().setOpenProjectID(ephemeralProject(state()).id);
        EXPECT_EQ(openChat().contextProjectID(), std::nullopt);
    });
}

TEST_F(AppStoreSessionAccessTest, NavigationClosesTheChatAndNotifiesOnlyForARealChange) {
    makeRig();
    int fired = 0;
    ObservationToken token;
    auto track = [&] {
        // Reading the two values in the first function is what subscribes to them; the second runs
        // on a change. The token is kept outside the lambda so that the tracking outlives the
        // call.
        token = withObservationTracking(
            [&] {
                (void)state().openSessionID();
                (void)state().openProjectID();
            },
            [&] { ++fired; });
    };
    onMain([&] {
        track();
        openChat().goHome();
        EXPECT_EQ(fired, 0) << "nothing was open";

        state().setOpenSessionID(SessionID("chat"));
        // Opening the chat changes a tracked value and may have fired the earlier tracking, so the
        // count starts again with a fresh one.
        fired = 0;
        track();
        openChat().openProject(ProjectID("project-1"));
        // Two tracked values change here, the chat to none and the project to project-1, but the
        // tracking reports once.
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(state().openSessionID(), std::nullopt);
        EXPECT_EQ(state().openProjectID(), ProjectID("project-1"));

        openChat().goHome();
        EXPECT_EQ(state().openProjectID(), std::nullopt);
    });
}

} // namespace
} // namespace morvane
