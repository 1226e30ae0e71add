// Chats moved between two computers over their real link: each a whole store with its own
// files, the chat's worktree, transcript and the agent's own transcript going with it, and a move
// cut short by either side going away or the link dropping.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "MeshStoreSupport/TwoStoresTransferRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"

namespace morvane::testing {
namespace {

TEST_F(TwoStoresTransfers, AChatMovesToTheOtherComputerWithItsWorkAndTranscriptsAndBack) {
    a->start();
    const Project projectA = cloneProject(*a);
    a->stop();
    const MovedChat chat = makeChat(projectA, "chat-1");
    const std::string worktreeOnA = *chat.session.worktreePath;
    a->start();
    b->start();
    const Project projectB = cloneProject(*b);
    prepare(*a, hooksA);
    prepare(*b, hooksB);
    pairAndLink();
    ASSERT_TRUE(live(*a, chat.session.id));

    // The receiver's staged bundle, as the commit leaves A: whole, and carrying the branch.
    hooksA->receiverStaging = b->folder() / "transfers";
    hooksA->receiverRepo = projectB.rootPath;
    ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
    ASSERT_TRUE(hooksA->bundleVerified) << "no commit was sent";
    EXPECT_TRUE(hooksA->bundleVerified->ok()) << hooksA->bundleVerified->stderr;
    EXPECT_NE(hooksA->bundleHeads.find("refs/heads/" + *chat.session.branch), std::string::npos)
        << hooksA->bundleHeads;

    expectHolds(*b, chat);
    const std::optional<Session> arrived = b->database()->loadSession(chat.session.id);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->arrivedFromDeviceID, hostA);
    EXPECT_EQ(arrived->projectID, projectB.id);
    expectGaveAway(*a, chat, hostB, worktreeOnA, projectA.rootPath);
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});

    // And back to A, the same way.
    hooksB->receiverStaging = a->folder() / "transfers";
    hooksB->receiverRepo = projectA.rootPath;
    ASSERT_EQ(move(*b, chat.session.id, hostA), std::nullopt) << ::testing::PrintToString(hooksB->steps());
    ASSERT_TRUE(hooksB->bundleVerified) << "no commit was sent";
    EXPECT_TRUE(hooksB->bundleVerified->ok()) << hooksB->bundleVerified->stderr;
    expectHolds(*a, chat);
    expectGaveAway(*b, chat, hostA, *arrived->worktreePath, projectB.rootPath);
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
}

// How a move is cut short at one of its chunks.
enum class CutShort {
    receiverQuits, // B quits and is launched again
    linkDrops,     // B's remote access goes off and on again; both keep running
    senderCrashes, // A dies on the spot and is launched again
};

class TwoStoresTransferCuts : public TwoStoresTransfers {
protected:
    // Whichever side goes, the chat ends up on A alone with all its work, nothing staged is
    // left on either side, and the move can be made again.
    void cutAtAChunk(CutShort cut) {
        Started started = startWithChat();
        const MovedChat& chat = started.chat;
        const std::string worktreeOnA = *chat.session.worktreePath;
        // Something staged too, besides the edited and the untracked file.
        transfer_rig::writeFile(fs::path(worktreeOnA) / "staged.txt", "staged\n");
        moveGit(worktreeOnA, {"add", "staged.txt"});
        const MoveWorktreeState before = moveWorktreeState(worktreeOnA);

        // The second chunk: the bundle has gone over and the receiver is staging.
        hooksA->hold("chunk", 1, cut == CutShort::senderCrashes);
        std::future<void> moving = startMove(*a, chat.session.id, hostB);
        ASSERT_TRUE(reaches(hooksA)) << ::testing::PrintToString(hooksA->steps());
        ASSERT_TRUE(b->waitFor([&] { return !stagingLeft(*b).empty(); })) << "B staged nothing";

        switch (cut) {
        case CutShort::receiverQuits:
            b->stop();
            hooksA->released = true;
            EXPECT_NE(outcome(moving), std::nullopt);
            relaunch(*b, hooksB);
            break;
        case CutShort::linkDrops:
            b->run(b->store().remoteAccess().stopSyncServer());
            hooksA->released = true;
            EXPECT_NE(outcome(moving), std::nullopt);
            b->run(b->store().remoteAccess().startSyncServer());
            ASSERT_TRUE(linked(*a, hostB));
            ASSERT_TRUE(linked(*b, hostA));
            break;
        case CutShort::senderCrashes:
            a->crash();
            hooksA = std::make_shared<MoveLinkHooks>();
            relaunch(*a, hooksA);
            break;
        }

        // Rolled back: live on A alone, every piece of work where it was.
        expectHolds(*a, chat);
        EXPECT_FALSE(b->database()->loadSession(chat.session.id).has_value());
        EXPECT_FALSE(live(*b, chat.session.id));
        // The snapshot commit was given back, by the move itself or by the sender's recovery
        // after its crash: the work is uncommitted again, staged only what was staged, and the
        // new file untracked again.
        const std::string status = moveGit(worktreeOnA, {"status", "--porcelain"});
        EXPECT_NE(status.find(chat.editedFile), std::string::npos) << status;
        EXPECT_NE(status.find(chat.dirtyFile), std::string::npos) << status;
        EXPECT_EQ(moveWorktreeState(worktreeOnA), before);
        EXPECT_TRUE(noLock(*a, chat.session.id));
        EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
        EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
        EXPECT_TRUE(noLock(*b, chat.session.id));
        EXPECT_EQ(moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch}), "");

        // Made again, the move goes through: no branch of the first try is in its way.
        ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
        expectHolds(*b, chat);
        expectGaveAway(*a, chat, hostB, worktreeOnA, started.projectA.rootPath);
        EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
        EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
    }

    // The commit leaves A and A never hears back, the link dropping as it goes or A crashing
    // with it: the chat is B's, and A's recovery finishes the exchange once the two meet again.
    // With `receiverRestarts`, B is launched again too before the two meet, and has only its
    // disk to take the chat from.
    void commitAnswerLost(bool crash, bool receiverRestarts = false) {
        Started started = startWithChat();
        const MovedChat& chat = started.chat;
        const std::string worktreeOnA = *chat.session.worktreePath;

        hooksA->hold("commit", 0, crash);
        std::future<void> moving = startMove(*a, chat.session.id, hostB);
        ASSERT_TRUE(reaches(hooksA)) << ::testing::PrintToString(hooksA->steps());
        if (crash) {
            a->crash();
            if (receiverRestarts) {
                b->stop();
                b->start();
                prepare(*b, hooksB);
                b->run(b->store().transfers().recoverInterruptedTransfers());
                // Staged completely, so offered to B's user as an arrived chat meanwhile.
                EXPECT_EQ(b->onMain([&] { return b->store().transfers().pendingArrivedTransfers().size(); }),
                          1u);
            }
            hooksA = std::make_shared<MoveLinkHooks>();
            relaunch(*a, hooksA);
        } else {
            b->run(b->store().remoteAccess().stopSyncServer());
            hooksA->released = true;
            EXPECT_EQ(outcome(moving),
                      "The session moved to the other computer, but it hasn't confirmed yet.");
            // Already gone from A's lists, while B holds it staged and waits for the commit.
            EXPECT_FALSE(live(*a, chat.session.id));
            b->run(b->store().remoteAccess().startSyncServer());
            ASSERT_TRUE(linked(*a, hostB));
            ASSERT_TRUE(linked(*b, hostA));
            a->run(a->store().transfers().recoverInterruptedTransfers());
        }

        // The recovery runs at the launch and at every change of the mesh; one that started
        // before the link was whole tries again at the next.
        const auto arrived = [&] { return b->store().controllers().contains(chat.session.id); };
        for (int attempt = 0; attempt < 5 && !b->waitFor(arrived, 5s); ++attempt)
            a->run(a->store().transfers().recoverInterruptedTransfers());
        ASSERT_TRUE(b->waitFor(arrived, 1s)) << "the chat never came alive on B";
        expectHolds(*b, chat);
        EXPECT_FALSE(live(*a, chat.session.id));
        const std::optional<Session> left = a->database()->loadSession(chat.session.id);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->movedToDeviceID, hostB);
        EXPECT_TRUE(a->waitFor([&] { return !fs::exists(worktreeOnA); }));
        EXPECT_TRUE(noLock(*a, chat.session.id));
        EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
        EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
        EXPECT_TRUE(b->onMain([&] { return b->store().transfers().pendingArrivedTransfers().empty(); }));
    }
};

TEST_F(TwoStoresTransferCuts, TheReceiverQuittingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::receiverQuits);
}

TEST_F(TwoStoresTransferCuts, TheLinkDroppingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::linkDrops);
}

TEST_F(TwoStoresTransferCuts, TheSenderCrashingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::senderCrashes);
}

TEST_F(TwoStoresTransferCuts, ACommitWhoseAnswerIsLostIsFinishedByTheSendersRecovery) {
    commitAnswerLost(false);
}

TEST_F(TwoStoresTransferCuts, ACommitLeftByACrashIsFinishedByTheSendersRecovery) {
    commitAnswerLost(true);
}

TEST_F(TwoStoresTransferCuts, ACommitLeftByACrashIsTakenByAReceiverLaunchedAgainMeanwhile) {
    commitAnswerLost(true, true);
}

// A change of the mesh (a device coming or going) recovers interrupted transfers; a move
// under way at that moment is none of them and goes on.
TEST_F(TwoStoresTransfers, AMeshChangeInTheMiddleOfAMoveLeavesItAlone) {
    Started started = startWithChat();
    const MovedChat& chat = started.chat;
    hooksA->hold("chunk", 1);
    std::future<void> moving = startMove(*a, chat.session.id, hostB);
    ASSERT_TRUE(reaches(hooksA));
    a->run(a->store().transfers().recoverInterruptedTransfers());
    b->run(b->store().transfers().recoverInterruptedTransfers());
    EXPECT_TRUE(a->database()->activeTransfer(chat.session.id).has_value())
        << "the move's own lock was cleared under it";
    EXPECT_FALSE(stagingLeft(*a).empty());
    hooksA->released = true;
    ASSERT_EQ(outcome(moving), std::nullopt);
    expectHolds(*b, chat);
    EXPECT_TRUE(b->onMain([&] { return b->store().transfers().pendingArrivedTransfers().empty(); }));
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
}

} // namespace
} // namespace morvane::testing
