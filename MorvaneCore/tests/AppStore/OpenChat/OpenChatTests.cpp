// The operations of the chat open in the main window, the open chat built alone over the domains
// below it and chats restored from a real SQLite file and real transcripts: opening a chat,
// reverting, renaming, queued messages, interrupts, diff statistics, a chat opened meanwhile, and
// another computer's chat through a recording peer client.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../../Session/SessionFileTestSupport.h"
#include "../RecordingPeerClient.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "OpenChatRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::OpenChatOverStoredChats;
using testing::RecordingPeerClient;

// Reduces events to their sequence numbers in the order held, so one comparison catches a missing,
// an extra and a misplaced event alike.
std::vector<std::uint64_t> seqs(const std::vector<AgentEvent>& events) {
    std::vector<std::uint64_t> numbers;
    for (const auto& e : events)
        numbers.push_back(e.seq);
    return numbers;
}
// The open chat's transcript holds shared events where a transcript file read back holds plain
// ones, so the same reduction is needed through a pointer.
std::vector<std::uint64_t> seqs(const std::vector<SharedAgentEvent>& events) {
    std::vector<std::uint64_t> numbers;
    for (const auto& e : events)
        numbers.push_back(e->seq);
    return numbers;
}

// Lets an operation that returns a value stand where an awaitable without one is wanted, such as a
// table of mixed operations. The work is taken by value, so the coroutine's frame owns it until it
// ends, and what it throws still reaches the caller.
template <class T> asio::awaitable<void> discard(asio::awaitable<T> work) {
    co_await std::move(work);
}

// Keeps the order of sending, so a test can check which message the peers hear first without
// spelling out each payload.
std::vector<std::string> tags(const std::vector<HostBroadcast>& values) {
    std::vector<std::string> names;
    for (const auto& v : values)
        names.emplace_back(v.tag());
    return names;
}

class AppStoreOpenChatTest : public OpenChatOverStoredChats {
protected:
    // Read on the loop, like all state of the open chat. Tests compare two readings and never an
    // absolute number, since opening a chat may move it too.
    std::int64_t version() {
        std::int64_t v = 0;
        onMain([&] { v = openChat().openTranscriptVersion(); });
        return v;
    }
    // A copy, so a test can hold it and compare it with a later one. It throws when no chat is
    // open, so call it once a chat has been opened or set.
    Session openRecord() {
        Session s;
        onMain([&] { s = state().openSession().value(); });
        return s;
    }
    // A stored chat, the store started over it, and the chat open in the main window.
    Session openStoredChat(const std::string& id, const std::vector<std::string>& userTexts,
                           std::optional<std::string> worktreePath = std::nullopt) {
        // The order matters: the chat must be in the database before `load` reads it, and must
        // have its controller before it is opened. The record returned is the one saved, not the
        // live one; use `openRecord` for later changes.
        Session chat = saveChat(id, userTexts, std::move(worktreePath));
        makeRig();
        load();
        open(chat.id);
        return chat;
    }
};

TEST_F(AppStoreOpenChatTest, OpeningALocalChatLoadsItAndOpeningItAgainChangesNothing) {
    const Session a = saveChat("a", {"first", "second"});
    const Session b = saveChat("b", {"other"});
    makeRig();
    load();
    // Planted before any chat is open, so that an opening which failed to replace the previous
    // summary would show it.
    onMain([&] { openChat().stateForTesting().setOpenSummary("left over"); });

    open(a.id);
    onMain([&] {
        // Each user text is stored with a reply, so two texts make four events: user messages at 1
        // and 3, replies at 2 and 4.
        EXPECT_EQ(seqs(openChat().openTranscript()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(state().openSession()->id, a.id);
        EXPECT_FALSE(state().openHostID());
        EXPECT_NE(openChat().openSummary(), "left over");
    });
    const std::int64_t opened = version();

    // No change is expected, so there is no condition to wait for: the predicate holds at once,
    // but `settle` first runs everything the write made ready, so a reload it set off would have
    // begun before the version is read.
    onMain([&] { state().setOpenSessionID(a.id); });
    ASSERT_TRUE(settle([] { return true; }));
    EXPECT_EQ(version(), opened) << "the same chat again is no switch";

    // Leaving another computer's chat: the chat now open is this computer's. An in-place change switches
    // as a write does.
    onMain([&] {
        // The host is planted first, in the same step, so the switch that follows is what has to
        // clear it.
        state().setOpenHostID("mac-2");
        state().modifyOpenSessionID([&](std::optional<SessionID>& open) { open = b.id; });
    });
    ASSERT_TRUE(settle([&] { return state().openSession() && state().openSession()->id == b.id; }));
    onMain([&] {
        EXPECT_EQ(seqs(openChat().openTranscript()), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_FALSE(state().openHostID());
    });

    // Closing the chat must empty all that was shown of it, the approvals included, not just the
    // record.
    onMain([&] { state().setOpenSessionID(std::nullopt); });
    ASSERT_TRUE(settle([] { return true; }));
    onMain([&] {
        EXPECT_TRUE(openChat().openTranscript().empty());
        EXPECT_FALSE(state().openSession());
        EXPECT_TRUE(state().openApprovals().empty());
    });
}

TEST_F(AppStoreOpenChatTest, RevertShortensTheChatAndTellsPeersInOrder) {
    const Session chat = openStoredChat("chat", {"first", "second"});
    restartBroadcasts();
    const std::int64_t before = version();

    // Event 3 is the second user message. Reverting to it removes it and what follows, here events
    // 3 and 4, and hands back its text.
    EXPECT_EQ(run(openChat().revertOpenSession(3)), std::optional<std::string>("second"));

    // The whole revert counts as one change of the transcript, not one per event removed.
    EXPECT_EQ(version(), before + 1);
    onMain([&] {
        EXPECT_EQ(seqs(openChat().openTranscript()), (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(state().openSession()->lastSeq, 2u);
        EXPECT_EQ(state().openSession()->revertEpoch, 1u);
        // The ingest mark has to step back with the record, to the last event kept.
        EXPECT_EQ(state().lastIngestedSeq().at(chat.id), 2u);
    });
    ASSERT_TRUE(rowOf(chat.id));
    EXPECT_EQ(rowOf(chat.id)->updatedAt, Date::fromUnixSeconds(1'800'000'000))
        << "the row is the reverted record's";

    // Read afresh from disk, so this shows that the cut and the new epoch were written to the file
    // and not just applied in memory.
    const TranscriptReader::Contents file = TranscriptReader(chat.transcriptPath).read();
    EXPECT_EQ(file.header.revertEpoch, std::optional<std::uint64_t>(1));
    EXPECT_EQ(seqs(file.events), (std::vector<std::uint64_t>{1, 2}));

    const std::vector<HostBroadcast> sent = broadcastsSoFar();
    // Peers must hear of the cut before the updated row. The assertion on the whole list also
    // guards the index below.
    ASSERT_EQ(tags(sent), (std::vector<std::string>{"transcriptReverted", "sessionUpdated"}));
    // The peers are told the last sequence number kept, 2, and the epoch the revert began, 1.
    EXPECT_EQ(sent[0], HostBroadcast::transcriptReverted(chat.id, 2, 1));
}

TEST_F(AppStoreOpenChatTest, ARevertTheControllerRefusesChangesNothing) {
    const Session chat = openStoredChat("chat", {"first", "second"});
    restartBroadcasts();
    const std::int64_t before = version();
    const std::optional<SessionSummary> row = rowOf(chat.id);

    // The chat has events 1 to 4 with user messages at 1 and 3, so 2 is a reply, 99 lies past the
    // end and 0 comes before the first number.
    const struct {
        const char* what;
        std::uint64_t seq;
    } refused[] = {{"a reply", 2}, {"no such event", 99}, {"nothing numbered 0", 0}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(openChat().revertOpenSession(c.seq)), std::nullopt);
    }
    // Checked once after all three refusals: they work on the same chat, so a change made by one
    // of them would still be visible here.
    EXPECT_EQ(version(), before);
    EXPECT_EQ(rowOf(chat.id), row);
    onMain([&] { EXPECT_EQ(openChat().openTranscript().size(), 4u); });
    EXPECT_EQ(TranscriptReader(chat.transcriptPath).read().events.size(), 4u);
    EXPECT_TRUE(broadcastsSoFar().empty());
}

TEST_F(AppStoreOpenChatTest, RenameStoresTheTrimmedTitle) {
    const Session chat = openStoredChat("chat", {"first"});
    run(openChat().renameOpenSession("  Fix parser  "));
    EXPECT_EQ(openRecord().title, "Fix parser");
    EXPECT_EQ(rowOf(chat.id)->title, "Fix parser");
    // Loaded from SQLite again, so the trimmed title is shown to be stored as well as held in the
    // open record and the row.
    const std::vector<Session> stored = database->loadSessions(project.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].title, "Fix parser");
}

TEST_F(AppStoreOpenChatTest, AQueuedMessageCanBeTakenBack) {
    const Session chat = openStoredChat("chat", {"first"});
    auto backend = backendOf(chat.id);
    // The first message starts a run that stays open until the test finishes it, so the two after
    // it have to wait in the queue.
    EXPECT_TRUE(run(openChat().sendToOpenSession("start", {})));
    EXPECT_TRUE(run(openChat().sendToOpenSession("second", {}))) << "a queued message was handed over";
    EXPECT_TRUE(run(openChat().sendToOpenSession("third", {})));
    const std::vector<QueuedMessage> queued = openRecord().queuedMessages;
    ASSERT_EQ(queued.size(), 2u);
    // Drops what the three sends broadcast, so the count below covers the two cancellations alone.
    restartBroadcasts();

    // Taken out by ID from the front of the queue; the message behind it must stay and move up.
    const std::optional<QueuedMessage> removed = run(openChat().cancelOpenQueuedMessage(queued[0].id));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "second");
    ASSERT_EQ(openRecord().queuedMessages.size(), 1u);
    EXPECT_EQ(openRecord().queuedMessages[0].text, "third");

    EXPECT_EQ(run(openChat().cancelOpenQueuedMessage("not-queued")), std::nullopt);
    EXPECT_EQ(tags(broadcastsSoFar()), (std::vector<std::string>{"sessionUpdated", "sessionUpdated"}))
        << "taking back nothing still tells the peers";

    // Ending the first run releases the queue. The next run starts on the loop some time later, so
    // the test waits for a second run before reading prompts; \"second\" would be its prompt had
    // it not been taken back.
    backend->scripted->run(0)->finish();
    ASSERT_TRUE(settle([&] { return backend->scripted->runCount() == 2; }));
    EXPECT_EQ(prompts(*backend->scripted), (std::vector<std::string>{"start", "third"}));
}

TEST_F(AppStoreOpenChatTest, AMessageGoesWithItsAttachmentsInTheTreeAndIsShownAsTyped) {
    const fs::path tree = tmp.path / "tree";
    // The folder must exist because the attachment is written into the chat's tree. It need not be
    // a git repository here: no worktree manager is set.
    fs::create_directories(tree);
    const Session chat = openStoredChat("chat", {"first"}, tree.string());
    auto backend = backendOf(chat.id);
    run(discard(openChat().sendToOpenSession("start", {})));

    // Sent while the first turn runs, so it waits in the queue as the user typed it.
    const std::string typed = "  look at this \n";
    const std::vector<PendingAttachment> files{PendingAttachment{"notes.txt", "some notes\n"}};
    run(discard(openChat().sendToOpenSession(typed, files)));

    const std::vector<QueuedMessage> queued = openRecord().queuedMessages;
    ASSERT_EQ(queued.size(), 1u);
    // The queue keeps the bare text and the attachments apart; the block that refers to the files
    // joins the text on its way to the backend, as the prompts below show.
    EXPECT_EQ(queued[0].text, typed);
    ASSERT_EQ(queued[0].attachments.size(), 1u);
    const QueuedAttachment& attached = queued[0].attachments[0];
    EXPECT_EQ(attached.filename, "notes.txt");
    // Just the folder is fixed here. The rest of the path is taken from the queued record and used
    // to find the file in the tree.
    EXPECT_TRUE(attached.relativePath.starts_with(".morvane/attachments/")) << attached.relativePath;
    EXPECT_EQ(testing::readFile(tree / attached.relativePath), "some notes\n");

    backend->scripted->run(0)->finish();
    ASSERT_TRUE(settle([&] { return backend->scripted->runCount() == 2; }));
    // The expected prompt is built with the product's own `augment`, so the test pins which text
    // and path go in, not the wording of the block.
    EXPECT_EQ(
        prompts(*backend->scripted),
        (std::vector<std::string>{"start", AttachmentMaterializer::augment(typed, {attached.relativePath})}))
        << "a local message is not trimmed, and carries the reference block";
}

TEST_F(AppStoreOpenChatTest, AMessageTheControllerRefusesIsReportedAndNothingFollows) {
    const Session chat = openStoredChat("chat", {"first"});
    restartBroadcasts();
    const Session before = openRecord();
    // A controller that was shut down refuses the message, which brings about the failure without
    // scripting the backend.
    run(controllerOf(chat.id)->shutdown());
    EXPECT_FALSE(run(openChat().sendToOpenSession("hello", {})));
    onMain([&] {
        // Leaves the lambda when there is no error, so the dereference below is never made on an
        // empty optional.
        ASSERT_TRUE(state().lastError());
        EXPECT_TRUE(state().lastError()->starts_with("Send failed: ")) << *state().lastError();
    });
    // The whole record is compared, so neither a queued message nor a changed status may remain
    // from the failed send.
    EXPECT_EQ(openRecord(), before);
    EXPECT_TRUE(broadcastsSoFar().empty());
}

TEST_F(AppStoreOpenChatTest, AnswersInterruptsSkipsAndStallsReachTheOpenChatsBackend) {
    const Session chat = openStoredChat("chat", {"first"});
    auto backend = backendOf(chat.id);
    // The request leaves the open chat when the backend reports it answered, not before.
    ApprovalRequest shown;
    // The request is put straight into the open state and the backend never raised it, so no
    // report of an answer will come to remove it; that is why one approval is still shown after
    // the reply.
    shown.id = ApprovalID("approval-1");
    shown.sessionID = chat.id;
    onMain([&] { state().setOpenApprovals({shown}); });
    run(openChat().respondToOpenApproval(shown.id, Decision::allow()));
    EXPECT_EQ(backend->scripted->responded, std::vector<ApprovalID>{shown.id});
    // Zeroed and passed with one byte to spare, so the name ends in a null even when the system
    // cuts a long one short.
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    // The decision is signed with the host name, a middle dot and the first eight characters of
    // the device fingerprint: the rig's `abcdef0123456789` gives `abcdef01`.
    EXPECT_EQ(backend->decidedBy, std::vector<std::string>{std::string(hostName) + " \u00B7 abcdef01"});
    onMain([&] { EXPECT_EQ(state().openApprovals().size(), 1u); });

    run(openChat().interruptOpenSession());
    EXPECT_EQ(backend->interrupts, 1);
    run(openChat().skipOpenSessionToolCall(ToolCall{"t1", "Bash", JSONObject{}, std::nullopt}));
    ASSERT_EQ(backend->scripted->skipped.size(), 1u);
    EXPECT_EQ(backend->scripted->skipped[0].toolCallID, "t1");
    // The answer `false` must reach the backend unchanged, and the stall is also noted as resolved
    // in the state.
    run(openChat().resolveOpenSessionStall("stall-1", false));
    EXPECT_EQ(backend->scripted->stalls, (std::vector<std::pair<std::string, bool>>{{"stall-1", false}}));
    onMain([&] { EXPECT_TRUE(state().resolvedStalls().contains("stall-1")); });
}

// An open chat without a controller: a chat of this computer that was never restored.
TEST_F(AppStoreOpenChatTest, AnOpenChatWithoutAControllerIsLeftAlone) {
    // Nothing was saved, so `load` finds no chat and installs neither a row nor a controller.
    makeRig();
    load();
    restartBroadcasts();
    // Set directly and not through `open`, which waits for a record that never appears for this ID
    // and would fail the test.
    onMain([&] { state().setOpenSessionID(SessionID("nobody")); });
    run(openChat().respondToOpenApproval(ApprovalID("a1"), Decision::allow()));
    run(discard(openChat().sendToOpenSession("hello", {})));
    EXPECT_EQ(run(openChat().cancelOpenQueuedMessage("m1")), std::nullopt);
    EXPECT_EQ(run(openChat().revertOpenSession(1)), std::nullopt);
    run(openChat().refreshOpenStatus());
    run(openChat().interruptOpenSession());
    run(openChat().skipOpenSessionToolCall(ToolCall{"t1", "Bash", JSONObject{}, std::nullopt}));
    run(openChat().renameOpenSession("New"));
    // The calls must pass silently: no error shown, and above all no row created by the rename.
    onMain([&] {
        EXPECT_FALSE(state().lastError());
        EXPECT_TRUE(state().summaries().empty());
        EXPECT_FALSE(state().openSession());
    });
    EXPECT_TRUE(broadcastsSoFar().empty());
}

// The chat that was open when an operation began keeps its results to itself once another one
// is open.
TEST_F(AppStoreOpenChatTest, AChatOpenedMeanwhileKeepsItsOwnOpenState) {
    const Session a = saveChat("a", {"first", "second"});
    const Session b = saveChat("b", {"other"});
    makeRig();
    load();

    // Holds a function and not an awaitable, because an awaitable can be awaited once and should
    // be made when its case begins, with the first chat open.
    struct Case {
        const char* what;
        std::function<asio::awaitable<void>()> operation;
    };
    // The cases share one chat and build on each other: the revert finds its message at 3, the
    // send then starts a run that is left open, and the rename sets the title checked at the end.
    const Case cases[] = {
        {"revert", [&] { return discard(openChat().revertOpenSession(3)); }},
        {"send", [&] { return discard(openChat().sendToOpenSession("more", {})); }},
        {"rename", [&] { return openChat().renameOpenSession("Renamed"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends with the other chat open, so the first one has to be opened again.
        open(a.id);
        // The operation is queued before the switch, so it begins while the first chat is open and
        // the switch gets in once it first suspends. The future lets the test collect the outcome
        // while it keeps running the loop itself.
        auto done = asio::co_spawn(rig->loop.context, c.operation(), asio::use_future);
        asio::post(rig->loop.context, [&] { state().setOpenSessionID(b.id); });
        // Both must have happened before anything is checked. The future is polled with no wait,
        // since blocking on it would stop the thread that runs the loop.
        ASSERT_TRUE(settle([&] {
            return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   state().openSession() && state().openSession()->id == b.id;
        }));
        // Ready by now, so this does not block; it raises what the operation raised.
        done.get();
        // A leaked rename would show in the title, a leaked revert or send in events that carry
        // the other chat's ID.
        onMain([&] {
            EXPECT_EQ(state().openSession()->id, b.id);
            EXPECT_EQ(state().openSession()->title, b.title);
            for (const auto& e : openChat().openTranscript())
                EXPECT_EQ(e->sessionID, b.id);
        });
    }
    // The chat worked on got its changes all the same.
    EXPECT_EQ(rowOf(a.id)->title, "Renamed");
    // The first chat is no longer open, so its state is read from its controller and not from the
    // open record.
    const Session worked = run(openChat().liveSnapshot(a.id))->session;
    EXPECT_EQ(worked.revertEpoch, 1u);
    EXPECT_EQ(prompts(*backendOf(a.id)->scripted), std::vector<std::string>{"more"});
}

TEST_F(AppStoreOpenChatTest, DiffStatisticsComeFromTheTrunkForAChatOnTheTrunk) {
    const fs::path root = project.rootPath;
    makeRepo(root);
    git(root, {"checkout", "-q", "-b", "morvane/trunk"});
    // The trailer ties a commit to a chat. This chat's commit adds three lines in one file, the
    // next one, tied to another chat, adds one line; counting both would give two files and four
    // lines.
    commitFile(root, "parser.c", "one\ntwo\nthree\n", {"--trailer", "Morvane-Session: on-trunk"});
    commitFile(root, "other.c", "x\n", {"--trailer", "Morvane-Session: someone-else"});
    // Going back to main takes both files out of the root's working tree, so the figures cannot
    // come from what lies there.
    git(root, {"checkout", "-q", "main"});
    // Saved before the rig loads, because `load` takes its projects from the database and not from
    // this member.
    project.skerrow = ProjectSkerrow{};
    database->saveProject(project);
    // A working path equal to the project's trunk path puts a chat on the trunk; the second chat
    // gets a path of its own, at which nothing was created.
    const Session onTrunk = saveChat("on-trunk", {"first"}, project.resolvedTrunkPath());
    const Session elsewhere = saveChat("elsewhere", {"first"}, (tmp.path / "tree").string());
    makeRig();
    load();

    open(onTrunk.id);
    restartBroadcasts();
    const std::optional<SessionSummary> rowBefore = rowOf(onTrunk.id);
    // The figures go into the controller's record alone, so they are read through a snapshot.
    run(openChat().refreshDiffStat(onTrunk.id, controllerOf(onTrunk.id)));
    const std::optional<DiffStat> stat = run(openChat().liveSnapshot(onTrunk.id))->session.diffStat;
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->filesChanged, 1);
    EXPECT_EQ(stat->added, 3);
    EXPECT_EQ(stat->removed, 0);
    // Nothing is saved, listed or sent by the refresh itself.
    EXPECT_EQ(rowOf(onTrunk.id), rowBefore);
    // Makes sure the loop below has two records to look at and cannot pass on an empty list.
    EXPECT_EQ(database->loadSessions(project.id).size(), 2u);
    for (const Session& s : database->loadSessions(project.id))
        EXPECT_FALSE(s.diffStat);
    EXPECT_TRUE(broadcastsSoFar().empty());

    // The open chat's refresh lists what it found.
    run(openChat().refreshOpenStatus());
    ASSERT_TRUE(rowOf(onTrunk.id)->diffStat);
    EXPECT_EQ(rowOf(onTrunk.id)->diffStat->added, 3);

    // Any other chat asks its working tree, which a chat without a worktree manager lacks: the
    // failure is ignored and the record keeps no figures.
    run(openChat().refreshDiffStat(elsewhere.id, controllerOf(elsewhere.id)));
    EXPECT_FALSE(run(openChat().liveSnapshot(elsewhere.id))->session.diffStat);
}

// ---------------------------------------------------------------------------------------------
// Another Mac's open chat

class AppStoreRemoteOpenChatTest : public AppStoreOpenChatTest {
protected:
    // The rig is built without `load`, and the remote chat is never saved, so this computer has no
    // controller for it and every command has to take the way to its owner.
    void SetUp() override {
        AppStoreOpenChatTest::SetUp();
        makeRig();
        remote.id = SessionID("remote-chat");
        remote.projectID = ProjectID("their-project");
        remote.title = "Fix login";
        approval.id = ApprovalID("approval-1");
        approval.sessionID = remote.id;
        ApprovalRequest other = approval;
        other.id = ApprovalID("approval-2");
        // The ID goes in first: writing it opens a chat as one of this computer and clears the
        // host, so the host, the record and the approvals must follow it.
        onMain([&] {
            state().setOpenSessionID(remote.id);
            state().setOpenHostID("mac-2");
            state().setOpenSession(remote);
            state().setOpenApprovals({approval, other});
        });
    }
    std::vector<ApprovalID> shownApprovals() {
        std::vector<ApprovalID> ids;
        onMain([&] {
            for (const auto& a : state().openApprovals())
                ids.push_back(a.id);
        });
        return ids;
    }
    std::optional<std::string> lastError() {
        std::optional<std::string> e;
        onMain([&] { e = state().lastError(); });
        return e;
    }

    Session remote;
    ApprovalRequest approval;
    // Starts with the chat's title, so it also matches after a failed rename just because the
    // title was left as it was.
    const std::string unreachable =
        "Fix login\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.";
};

TEST_F(AppStoreRemoteOpenChatTest, CommandsGoToTheOwnerOverItsLiveLink) {
    auto peer = std::make_shared<RecordingPeerClient>();
    onMain([&] { state().setPeerClient(peer); });

    // Another computer's approval leaves the list as soon as the answer is sent, whereas a local
    // one waits for the backend's report.
    run(openChat().respondToOpenApproval(approval.id, Decision::allow()));
    EXPECT_EQ(shownApprovals(), std::vector<ApprovalID>{ApprovalID("approval-2")});

    const std::vector<PendingAttachment> files{PendingAttachment{"notes.txt", "notes\n"}};
    // The message expected below is the trimmed text alone, unlike a local message, which keeps
    // its spaces and carries its files.
    EXPECT_TRUE(run(openChat().sendToOpenSession("  please go on \n", files)));
    EXPECT_FALSE(run(openChat().sendToOpenSession(" \n\t", {}))) << "nothing goes for an empty text";
    run(openChat().interruptOpenSession());
    run(openChat().renameOpenSession("Fix the login"));
    // Neither has a command the owner takes.
    run(openChat().skipOpenSessionToolCall(ToolCall{"t1", "Bash", JSONObject{}, std::nullopt}));
    run(openChat().resolveOpenSessionStall("stall-1", true));

    // Compared as a whole and in order, so it also proves that the blank text, the skip and the
    // stall sent nothing. The rename accounts for the last two entries: the command, then a
    // request for the owner's list.
    const std::vector<std::pair<ClientMsg, std::string>> expected{
        {ClientMsg::approvalRespond(approval.id, Decision::allow()), "mac-2"},
        {ClientMsg::sendInput(remote.id, AgentInput::ofText("please go on")), "mac-2"},
        {ClientMsg::interrupt(remote.id), "mac-2"},
        {ClientMsg::renameSession(remote.id, "Fix the login"), "mac-2"},
        {ClientMsg::listSessions(), "mac-2"},
    };
    EXPECT_EQ(peer->sent, expected);
    EXPECT_EQ(peer->otherCalls, 0);
    // The new title is shown at once, without waiting for the owner's list to come back.
    EXPECT_EQ(openRecord().title, "Fix the login");
    EXPECT_FALSE(lastError());
    // A stall of another computer's chat is not noted as resolved here, as a local one is.
    onMain([&] { EXPECT_TRUE(state().resolvedStalls().empty()); });
    EXPECT_TRUE(broadcastsSoFar().empty());
}

TEST_F(AppStoreRemoteOpenChatTest, AnUnreachableOwnerIsReportedAndTheApprovalStays) {
    auto unlinked = std::make_shared<RecordingPeerClient>();
    unlinked->live = false;
    // Having no peer client and having one without a live link must look the same to the user.
    const struct {
        const char* what;
        std::shared_ptr<RecordingPeerClient> peer;
    } cases[] = {{"remote access off", nullptr}, {"no live link", unlinked}};

    // Functions, because each operation runs once per case and an awaitable cannot be run twice.
    const std::function<asio::awaitable<void>()> operations[] = {
        [&] { return openChat().respondToOpenApproval(approval.id, Decision::deny()); },
        [&] { return discard(openChat().sendToOpenSession("hello", {})); },
        [&] { return openChat().interruptOpenSession(); },
        [&] { return openChat().renameOpenSession("New title"); },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        onMain([&] { state().setPeerClient(c.peer); });
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            SCOPED_TRACE(i);
            // Cleared before each operation, so the message found afterwards is that operation's
            // own and not one left by the operation before.
            onMain([&] { state().setLastError(std::nullopt); });
            run(operations[i]());
            EXPECT_EQ(lastError(), unreachable);
        }
        EXPECT_FALSE(run(openChat().sendToOpenSession("hello", {})))
            << "a message that never went is no success";
        EXPECT_EQ(shownApprovals(),
                  (std::vector<ApprovalID>{ApprovalID("approval-1"), ApprovalID("approval-2")}));
        EXPECT_EQ(openRecord().title, "Fix login");
    }
    // The four operations and the extra send make five. A rename that failed must not ask for the
    // list, which would make a sixth.
    EXPECT_EQ(unlinked->sent.size(), 5u) << "one attempt per command, and no list request after any";
}

} // namespace
} // namespace morvane
