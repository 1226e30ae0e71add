// What a paired device reads of this computer's chats, answered by the remote reads built alone
// over the open chat and the domains below it, from live chats, stored transcripts, the mirrors of
// other computers' chats and real git worktrees.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/RemoteReads/RemoteReads.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/SyncHost/SyncHostBridge.h"
#include "MorvaneProtocol/SessionSnapshot.h"
#include "MorvaneProtocol/WireSessionDiff.h"
#include "RemoteReadsAlone.h"

namespace morvane::testing {
namespace {

// Reduces events to their numbers, in the order given, so that one vector comparison catches a
// missing, repeated or misplaced event.
std::vector<std::uint64_t> remoteReadsSeqs(const std::vector<AgentEvent>& events) {
    std::vector<std::uint64_t> seqs;
    for (const AgentEvent& event : events)
        seqs.push_back(event.seq);
    return seqs;
}

// Both ends are included: 51 to 250 gives 200 numbers. A `first` above `last` gives an empty list.
std::vector<std::uint64_t> remoteReadsRange(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t seq = first; seq <= last; ++seq)
        seqs.push_back(seq);
    return seqs;
}

using RemoteReadsSnapshotTest = RemoteReadsAlone;

// The chat holds 250 events, more than the 200 a first subscribe carries, so the limit shows: 250
// - 200 + 1 makes 51 the first number sent.
TEST_F(RemoteReadsSnapshotTest, ASubscribeCarriesTheLast200EventsOrEverythingAfterTheDevicesNumber) {
    const Session chat = saveChatWithEvents("long", 250);
    makeReads();
    load();
    struct Case {
        const char* name;
        std::optional<std::uint64_t> sinceSeq;
        std::vector<std::uint64_t> events;
    };
    // No number and zero are different requests. `nullopt` is cut to the last 200, while 0 asks
    // for what comes after event 0 and gets 1 to 250 uncut.
    const std::vector<Case> cases{
        {"a device with nothing gets the last 200", std::nullopt, remoteReadsRange(51, 250)},
        {"a device that holds everything gets none", 250, {}},
        {"a device five behind gets five", 245, remoteReadsRange(246, 250)},
        {"from zero every event, past the 200", 0, remoteReadsRange(1, 250)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SessionSnapshot> snapshot = run(remoteReads().snapshot(chat.id, c.sinceSeq));
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(remoteReadsSeqs(snapshot->recentEvents), c.events);
        // The cursor names the chat's newest event whatever was sent, so it is 250 even for the
        // device that gets an empty list.
        EXPECT_EQ(snapshot->cursor, 250u);
        EXPECT_EQ(snapshot->summary.sessionID, chat.id);
        EXPECT_TRUE(snapshot->pendingApprovals.empty());
    }
}

TEST_F(RemoteReadsSnapshotTest, AChatWithNoEventsNamesItsLastSeqAsCursor) {
    Session chat = saveChatWithEvents("empty", 0);
    // The 7 goes into the database row alone, while the transcript stays empty, so a cursor of 7
    // can only come from the row. It is saved before `load()`, which restores the chat from that
    // row.
    chat.lastSeq = 7;
    database->saveSession(chat);
    makeReads();
    load();
    const std::optional<SessionSnapshot> snapshot = run(remoteReads().snapshot(chat.id, std::nullopt));
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->recentEvents.empty());
    EXPECT_EQ(snapshot->cursor, 7u);
}

TEST_F(RemoteReadsSnapshotTest, ChatsThisComputerDoesNotServeGetNoSnapshot) {
    const Session moving = saveChatWithEvents("moving", 3);
    Session scratch = saveChatWithEvents("scratch", 3);
    // The project ID is what marks a chat as scratch here; its transcript is written just like the
    // other chat's. The row is saved again before the load so that the restored chat carries the
    // ID.
    scratch.projectID = ProjectID("morvane.ephemeral");
    database->saveSession(scratch);
    makeReads();
    load();
    // Both chats have a live controller, so the refusals below come from the rules on scratch and
    // moving chats and not from a chat that failed to load.
    ASSERT_TRUE(controllerOf(moving.id));
    ASSERT_TRUE(controllerOf(scratch.id));
    EXPECT_FALSE(run(remoteReads().snapshot(scratch.id, std::nullopt))) << "a scratch chat";
    onMain([&] { state().modifyTransferringSessions([&](auto& all) { all.insert(moving.id); }); });
    EXPECT_FALSE(run(remoteReads().snapshot(moving.id, std::nullopt))) << "a chat being moved away";
    EXPECT_FALSE(run(remoteReads().snapshot(SessionID("nowhere"), std::nullopt)))
        << "a chat this computer lacks";
    // Its transcript is not served either while it moves; the stored copy is what a fetch finds.
    onMain([&] { state().modifyTransferringSessions([&](auto& all) { all.erase(moving.id); }); });
    // With the mark removed the same chat is served again, which shows that the mark alone caused
    // the refusal.
    EXPECT_TRUE(run(remoteReads().snapshot(moving.id, std::nullopt)));
}

using RemoteReadsTranscriptTest = RemoteReadsAlone;

TEST_F(RemoteReadsTranscriptTest, ALiveChatAnswersFromItsHistoryWithTheHeaderOnlyFromTheStart) {
    Session chat = saveChatWithEvents("live", 8);
    // The epoch is set in the row before the load, so the restored chat has 3 while its transcript
    // file was written without it.
    chat.revertEpoch = 3;
    database->saveSession(chat);
    makeReads();
    load();
    ASSERT_TRUE(controllerOf(chat.id));

    const std::optional<TranscriptEventsAnswer> whole = run(remoteReads().transcriptEvents(chat.id, 0));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->header);
    EXPECT_EQ(whole->header->sessionID, chat.id);
    // The file's header knows no revert; the live chat's epoch replaces it.
    EXPECT_EQ(whole->header->revertEpoch, 3u);
    EXPECT_EQ(whole->revertEpoch, 3u);
    EXPECT_EQ(remoteReadsSeqs(whole->events), remoteReadsRange(1, 8));

    // After 5 of 8 events the answer holds 6, 7 and 8. A tail has no header, so the epoch must be
    // read from the answer itself, which carries it in both cases.
    const std::optional<TranscriptEventsAnswer> tail = run(remoteReads().transcriptEvents(chat.id, 5));
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->header);
    EXPECT_EQ(tail->revertEpoch, 3u);
    EXPECT_EQ(remoteReadsSeqs(tail->events), remoteReadsRange(6, 8));
}

TEST_F(RemoteReadsTranscriptTest, WithoutALiveChatTheStoredTranscriptThenTheMirrorAnswers) {
    makeReads();
    load();
    // Stored after the load: the store runs no controller for it.
    Session stored = saveChatWithEvents("stored", 4);
    // Three different epochs tell the sources apart in the table below: 2 comes from this row, 9
    // from the mirrored chat and 5 from the mirror of the chat whose file is lost.
    stored.revertEpoch = 2;
    database->saveSession(stored);
    // A controller would answer from live history, and the stored transcript would go untested.
    ASSERT_FALSE(controllerOf(stored.id));

    // Another computer's chat, mirrored here with its owner's epoch.
    const SessionID mirrored("mirrored");
    SessionHeader header;
    header.sessionID = mirrored;
    header.createdAt = Date::fromUnixSeconds(1'700'000'000);
    header.revertEpoch = 9;
    std::vector<AgentEvent> events;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        AgentEvent e = event(mirrored, kind::AssistantText{{"m-" + std::to_string(seq), "Mirrored"}});
        // These events pass through no `TranscriptWriter`, so they are numbered by hand.
        e.seq = seq;
        events.push_back(e);
    }
    // The shared pointer is fetched on the main thread and then used from the test's own code.
    std::shared_ptr<TranscriptMirrorStore> mirrors;
    onMain([&] { mirrors = state().mirrorStore(); });
    mirrors->writeFull(mirrored, "peer-b", header, events);

    // A stored row whose transcript file is gone falls through to the mirror.
    Session lost = saveChatWithEvents("lost", 2);
    std::filesystem::remove(lost.transcriptPath);
    // An empty event list and epoch 5 make this answer distinct from the two replies the stored
    // chat had.
    mirrors->writeFull(lost.id, "peer-b", SessionHeader{.sessionID = lost.id, .revertEpoch = 5}, {});

    struct Case {
        const char* name;
        SessionID id;
        std::uint64_t afterSeq;
        bool answered;
        bool header;
        // Compared with both the header's epoch and the answer's, which must agree whenever a
        // header is sent.
        std::optional<std::uint64_t> epoch;
        std::vector<std::uint64_t> events;
    };
    const std::vector<Case> cases{
        {"stored, from the start", stored.id, 0, true, true, 2, remoteReadsRange(1, 4)},
        {"stored, a tail", stored.id, 3, true, false, 2, {4}},
        {"mirrored, from the start", mirrored, 0, true, true, 9, remoteReadsRange(1, 3)},
        {"mirrored, a tail", mirrored, 2, true, false, 9, {3}},
        {"stored without its file", lost.id, 0, true, true, 5, {}},
        {"known nowhere", SessionID("nowhere"), 0, false, false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TranscriptEventsAnswer> answer =
            run(remoteReads().transcriptEvents(c.id, c.afterSeq));
        ASSERT_EQ(answer.has_value(), c.answered);
        // For the chat known nowhere the missing answer is the expected result, and there is
        // nothing further to compare.
        if (!answer) continue;
        EXPECT_EQ(answer->header.has_value(), c.header);
        if (answer->header) {
            EXPECT_EQ(answer->header->revertEpoch, c.epoch);
        }
        EXPECT_EQ(answer->revertEpoch, c.epoch);
        EXPECT_EQ(remoteReadsSeqs(answer->events), c.events);
    }
}

// The order of calls matters: a test first makes the chat and changes its worktree, then calls
// `makeStoreWithGit`, whose load restores the saved row with its worktree path, branch and base
// commit.
class RemoteReadsDiffTest : public RemoteReadsAlone {
protected:
    // The project as a repository, and a chat in a worktree of its own on `branch`.
    Session chatInWorktree(const std::string& id) {
        makeRepo(project.rootPath);
        const std::filesystem::path worktree = tmp.path / "worktrees" / id;
        const std::string branch = "morvane/" + id;
        git(project.rootPath, {"worktree", "add", "-q", "-b", branch, worktree.string()});
        // Read straight after the worktree is added, while HEAD is still the commit the branch
        // started from. The tests change files only later, so those changes lie between this base
        // and the worktree.
        const std::string base = git(worktree, {"rev-parse", "HEAD"});
        Session chat = saveChatWithEvents(id, 1, worktree.string());
        chat.branch = branch;
        chat.baseSHA = base;
        // `saveChatWithEvents` receives the worktree path but neither branch nor base, so the row
        // is saved a second time with both.
        database->saveSession(chat);
        return chat;
    }
    void makeStoreWithGit() {
        // The manager is set before `makeReads` builds the rig and before `load` restores the
        // chats.
        worktrees = std::make_shared<GitWorktreeManager>(GitRunner());
        makeReads();
        load();
    }
};

TEST_F(RemoteReadsDiffTest, ARenameAndAnUntrackedFileAreListedWithTheirStatuses) {
    const Session chat = chatInWorktree("renamed");
    const std::filesystem::path worktree = *chat.worktreePath;
    // `git mv` stages the move, so git can pair the old and new names as a rename. The file
    // written next is never added, which leaves it untracked.
    git(worktree, {"mv", "README", "NOTES"});
    gittest::writeFile(worktree / "scratch.txt", "one\ntwo\n");
    makeStoreWithGit();
    ASSERT_TRUE(controllerOf(chat.id));

    const std::optional<WireSessionDiff> diff = run(remoteReads().sessionDiff(chat.id));
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->sessionID, chat.id);
    ASSERT_EQ(diff->files.size(), 2u);
    EXPECT_EQ(diff->files[0].path, "NOTES");
    EXPECT_EQ(diff->files[0].status, "renamed");
    EXPECT_EQ(diff->files[0].oldPath, "README");
    EXPECT_EQ(diff->files[1].path, "scratch.txt");
    EXPECT_EQ(diff->files[1].status, "untracked");
    // The untracked file's two lines count as added, although git's index does not know the file.
    EXPECT_EQ(diff->files[1].added, 2);
    EXPECT_EQ(diff->stat.filesChanged, 2);
    EXPECT_FALSE(diff->truncated);
    // The patch must cover the untracked file too, not just the list of files.
    EXPECT_NE(diff->patch.find("scratch.txt"), std::string::npos);
}

TEST_F(RemoteReadsDiffTest, ALongPatchIsCutWhileTheFileListAndTotalsStayWhole) {
    const Session chat = chatInWorktree("long");
    const std::filesystem::path worktree = *chat.worktreePath;
    std::string big;
    for (int line = 0; line < 12'000; ++line)
        big += "line " + std::to_string(line) + " of a long file that the device sees only in part\n";
    // Guards the test's own premise: the added text alone exceeds the limit, so a patch that
    // contains it has to be cut.
    ASSERT_GT(big.size(), WireSessionDiff::maxPatchCharacters);
    gittest::writeFile(worktree / "big.txt", big);
    gittest::writeFile(worktree / "small.txt", "small\n");
    makeStoreWithGit();

    const std::optional<WireSessionDiff> diff = run(remoteReads().sessionDiff(chat.id));
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->truncated);
    EXPECT_EQ(diff->patch.size(), WireSessionDiff::maxPatchCharacters);
    ASSERT_EQ(diff->files.size(), 2u);
    // The counts cover the whole change and not the part of the patch that was kept: 12,000 lines
    // of big.txt plus the one line of small.txt make 12,001.
    EXPECT_EQ(diff->files[0].added, 12'000);
    EXPECT_EQ(diff->stat.added, 12'001);
}

TEST_F(RemoteReadsDiffTest, NoDiffWithoutALiveChatOrAWorktree) {
    const Session plain = saveChatWithEvents("plain", 1);
    makeStoreWithGit();
    // The chat is live, so the missing diff is due to its lack of a worktree and not to a missing
    // controller.
    ASSERT_TRUE(controllerOf(plain.id));
    EXPECT_FALSE(run(remoteReads().sessionDiff(plain.id))) << "a chat without a worktree";
    EXPECT_FALSE(run(remoteReads().sessionDiff(SessionID("nowhere")))) << "a chat this computer lacks";
}

} // namespace
} // namespace morvane::testing
