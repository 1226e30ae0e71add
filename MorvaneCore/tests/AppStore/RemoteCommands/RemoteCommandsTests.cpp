// What paired devices do to one chat of this computer, the remote commands built alone over the
// domains below them with real SQLite, the real worktree manager and scripted agents: the
// settings, deletion, landing a branch, approvals, follow-up messages, interrupts, stalls and
// queued messages, each with what it tells the devices and how it refuses.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../RecordingPeerClient.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteCommandsRig.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using RemoteCommandsOnOneChat = testing::RemoteCommandsAlone;

// Every case runs on the same chat, so the order of the table matters. A value is set before the
// case that clears it, and the archive comes last because it closes the open chat that the earlier
// cases compare against.
TEST_F(RemoteCommandsOnOneChat, EachSettingReachesTheChatItsRowAndEveryDevice) {
    struct Case {
        const char* name;
        // The lambda only hands back the awaitable; the command is driven when the loop passes it
        // to run().
        std::function<asio::awaitable<void>(morvane::RemoteCommands&, SessionID)> command;
        // One predicate judges both the chat's own record and the open chat's copy, so the two
        // can't be held to different expectations.
        std::function<bool(const Session&)> applied;
    };
    const std::vector<Case> cases{
        {"rename",
         [](morvane::RemoteCommands& s, SessionID id) { return s.renameSession(id, "Fix the parser"); },
         [](const Session& r) { return r.title == "Fix the parser"; }},
        {"favourite", [](morvane::RemoteCommands& s, SessionID id) { return s.setFavorite(id, true); },
         [](const Session& r) { return r.favorite; }},
        {"model",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionModel(id, std::string("opus")); },
         [](const Session& r) { return r.model == std::optional<std::string>("opus"); }},
        // None goes to the controller as none, not as an empty name.
        {"model cleared",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionModel(id, std::nullopt); },
         [](const Session& r) { return !r.model; }},
        {"effort",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionEffort(id, std::string("high")); },
         [](const Session& r) { return r.effort == std::optional<std::string>("high"); }},
        {"effort cleared",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionEffort(id, std::nullopt); },
         [](const Session& r) { return !r.effort; }},
        {"auto-approve", [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionAuto(id, true); },
         [](const Session& r) { return r.auto_; }},
        // Switching auto-ship on is for Control projects only (the controller's rule); off
        // always applies.
        {"auto-ship off",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionAutoShip(id, false); },
         [](const Session& r) { return !r.autoShip; }},
        {"ship branch",
         [](morvane::RemoteCommands& s, SessionID id) {
             // Storing "release" first gives the next case something to remove; without it, a
             // clear that did nothing would pass as well.
             return s.setSessionShipBranch(id, std::string("release"));
         },
         [](const Session& r) { return r.shipBranch == std::optional<std::string>("release"); }},
        {"ship branch cleared",
         [](morvane::RemoteCommands& s, SessionID id) { return s.setSessionShipBranch(id, std::nullopt); },
         [](const Session& r) { return !r.shipBranch; }},
        {"archive", [](morvane::RemoteCommands& s, SessionID id) { return s.setArchived(id, true); },
         [](const Session& r) { return r.archived; }},
    };
    const SessionID id = idleChat();
    // The chat has to be the open one, or openSession() would not follow it and the comparison
    // inside the loop would have no record to look at.
    onMain([&] { state().setOpenSessionID(id); });
    settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drains what the setup or the previous case sent. Without it, the exact count of one
        // below would include older updates.
        broadcasts();
        run(c.command(remoteCommands(), id));
        EXPECT_TRUE(c.applied(record(id)));
        ASSERT_TRUE(row(id));
        // This local hides the fixture's member of the same name, which broadcasts() has just
        // emptied by moving its contents out.
        const std::vector<HostBroadcast> sent = broadcasts();
        // Exactly one update for each setting: none would leave the devices stale, and two would
        // mean that the change is announced twice.
        EXPECT_EQ(count(sent, updateOf(id)), 1);
        // The archive closes the open chat; until then the open record follows the change.
        if (std::string(c.name) != "archive") {
            const std::optional<Session> open = onMainValue([&] { return state().openSession(); });
            ASSERT_TRUE(open);
            EXPECT_TRUE(c.applied(*open));
        }
    }
    // The stored record has the last values too.
    const std::optional<Session> stored = database->loadSession(id);
    // Read from the database rather than from memory, after the whole table has run. The title
    // survives from the first case, while the model went from "opus" to none, so its absence shows
    // that a clear is persisted too.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Fix the parser");
    EXPECT_FALSE(stored->model);
}

// Each command is given an identifier that no chat here has. All must fail alike, with the same
// code and text and the asked identifier echoed back, so that a device can tell which chat was
// refused.
TEST_F(RemoteCommandsOnOneChat, ACommandForAChatThisComputerDoesNotRunIsNoSuchSessionAndTellsNobody) {
    const SessionID elsewhere("chat-on-another-computer");
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(morvane::RemoteCommands&)> command;
    };
    const std::vector<Case> cases{
        {"rename", [&](morvane::RemoteCommands& s) { return s.renameSession(elsewhere, "x"); }},
        {"favourite", [&](morvane::RemoteCommands& s) { return s.setFavorite(elsewhere, true); }},
        {"archive", [&](morvane::RemoteCommands& s) { return s.setArchived(elsewhere, true); }},
        {"model", [&](morvane::RemoteCommands& s) { return s.setSessionModel(elsewhere, std::nullopt); }},
        {"effort", [&](morvane::RemoteCommands& s) { return s.setSessionEffort(elsewhere, std::nullopt); }},
        {"auto-approve", [&](morvane::RemoteCommands& s) { return s.setSessionAuto(elsewhere, true); }},
        {"auto-ship", [&](morvane::RemoteCommands& s) { return s.setSessionAutoShip(elsewhere, true); }},
        {"ship branch",
         [&](morvane::RemoteCommands& s) { return s.setSessionShipBranch(elsewhere, std::nullopt); }},
        {"integrate",
         [&](morvane::RemoteCommands& s) { return s.integrate(elsewhere, IntegrationMode::merge); }},
        {"send",
         [&](morvane::RemoteCommands& s) { return s.sendInput(elsewhere, AgentInput::ofText("hi")); }},
        {"interrupt", [&](morvane::RemoteCommands& s) { return s.interrupt(elsewhere); }},
        {"stall",
         [&](morvane::RemoteCommands& s) { return s.resolveProcessStall(elsewhere, "stall-1", true); }},
        {"queued message",
         [&](morvane::RemoteCommands& s) { return s.cancelQueuedMessage(elsewhere, "message-1"); }},
    };
    // A real chat exists beside the unknown one, so a command that fell back to some other chat
    // would have something to change and announce. Its own creation is drained before the loop.
    idleChat();
    broadcasts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // failureOf() returns none when the command succeeds, so the ASSERT after it also catches
        // a command that silently accepts the unknown chat. An exception other than WireError is
        // not caught there and fails the test.
        const std::optional<WireError> error = failureOf(c.command(remoteCommands()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, WireError::Code::unknownSession);
        EXPECT_EQ(error->message, "no such session");
        EXPECT_EQ(error->sessionID, elsewhere);
    }
    // Checked once after the loop, so it covers all the cases together: a broadcast from any of
    // them would still be in the list.
    EXPECT_TRUE(broadcasts().empty());
    // The stall case must be refused before the stall is noted as resolved; otherwise an
    // identifier from a chat that isn't here would stay in the shared state.
    EXPECT_FALSE(onMainValue([&] { return state().resolvedStalls().contains("stall-1"); }));
}

TEST_F(RemoteCommandsOnOneChat, AMessageForAChatBeingMovedIsRefusedEvenWithoutItsController) {
    const SessionID moving("moving-chat");
    // The chat is only marked as being moved and never created, so it has no controller. The
    // refusal therefore has to come from the transfer check ahead of the controller lookup; in the
    // other order the device would get unknownSession.
    onMain([&] { state().modifyTransferringSessions([&](auto& chats) { chats.insert(moving); }); });
    const std::optional<WireError> error =
        failureOf(remoteCommands().sendInput(moving, AgentInput::ofText("hi")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, WireError::Code::unsupported);
    EXPECT_EQ(error->message, "session is being moved to another computer");
    EXPECT_EQ(error->sessionID, moving);
}

TEST_F(RemoteCommandsOnOneChat, AMessageStartsATurnAndTheDevicesAndOpenChatSeeIt) {
    const SessionID id = idleChat();
    onMain([&] {
        state().setOpenSessionID(id);
        // Marks the chat as waiting after an automatic continuation. A message from a device has
        // to clear that mark, which is checked after the send.
        state().modifyAutoContinuedWaiting([&](auto& waiting) { waiting.insert(id); });
    });
    settle();
    broadcasts();
    run(remoteCommands().sendInput(id, AgentInput::ofText("please go on")));
    settle();
    // The idle chat had started no turn, so a count of one means that the message itself started
    // it. The ASSERT also guards the starts.at(0) that follows.
    ASSERT_EQ(backends.at(id)->runCount(), 1u);
    EXPECT_EQ(backends.at(id)->starts.at(0).prompt.plainText(), std::optional<std::string>("please go on"));
    EXPECT_FALSE(onMainValue([&] { return state().autoContinuedWaiting().contains(id); }));
    // At least one and not exactly one, since the running turn may send updates of its own besides
    // the one for the message.
    EXPECT_GE(count(broadcasts(), updateOf(id)), 1);
}

TEST_F(RemoteCommandsOnOneChat, AnApprovalIsAnsweredByTheLocalChatThatHoldsItWhateverChatIsOpen) {
    const SessionID id = runningChat();
    requestApproval(id, "approval-local");
    // Another computer's chat is open here, showing an approval of its own.
    auto peer = std::make_shared<RecordingPeerClient>();
    // Two approvals are now in play: "approval-local" is pending in a chat that runs here, and
    // "approval-remote" is only shown by the open chat of the host "studio". The identifier alone
    // must decide where an answer goes.
    ApprovalRequest shown;
    shown.id = ApprovalID("approval-remote");
    shown.sessionID = SessionID("remote-chat");
    onMain([&] {
        state().setPeerClient(peer);
        state().setOpenHostID(std::string("studio"));
        state().setOpenApprovals({shown});
    });

    run(remoteCommands().respondToApproval(ApprovalID("approval-local"), Decision::allow(),
                                           "Phone \u00B7 0123456789abcdef"));
    // The answer reached the local agent, and the peer client saw no call although its chat is the
    // open one. Routing by the open chat would have reversed both results.
    EXPECT_EQ(backends.at(id)->responded, std::vector<ApprovalID>{ApprovalID("approval-local")});
    EXPECT_EQ(peer->otherCalls, 0);

    // Once the agent reports it answered, a second answer finds nothing to answer.
    ApprovalResolved resolved;
    resolved.id = ApprovalID("approval-local");
    resolved.decision = Decision::allow();
    resolved.decidedBy = "Phone";
    // The scripted agent only records the answer it was given, so the test has to feed the
    // resolution event itself. After settle() the chat no longer holds the approval as pending.
    backends.at(id)->run(0)->yield(eventIn(id, kind::ApprovalResolved{resolved}));
    settle();
    std::optional<WireError> again = failureOf(
        remoteCommands().respondToApproval(ApprovalID("approval-local"), Decision::allow(), "Phone"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, WireError::Code::alreadyResolved);
    EXPECT_EQ(again->message, "approval already resolved");
    // The error names no chat: the command carries only an approval identifier, and by now no chat
    // holds that approval.
    EXPECT_FALSE(again->sessionID);

    // The open chat's own approval goes to its computer and leaves the card.
    run(remoteCommands().respondToApproval(ApprovalID("approval-remote"), Decision::allow(), "Phone"));
    // One call in total, since the local answer and the late second one made none. The card is
    // emptied as well, so the same approval can't be answered from it again.
    EXPECT_EQ(peer->otherCalls, 1);
    EXPECT_TRUE(onMainValue([&] { return state().openApprovals().empty(); }));

    // An identifier neither holds is not sent on to the open chat's computer.
    again = failureOf(
        remoteCommands().respondToApproval(ApprovalID("approval-unknown"), Decision::allow(), "Phone"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, WireError::Code::alreadyResolved);
    // Still one: an unknown identifier is refused here and not passed to the peer on the chance
    // that it knows it.
    EXPECT_EQ(peer->otherCalls, 1);
}

TEST_F(RemoteCommandsOnOneChat, AnInterruptEndsTheAgentsWaitForAMeshMessage) {
    const SessionID id = runningChat();
    std::optional<std::string> answered;
    onMain([&] {
        state().modifyMeshMessageWaiters([&](auto& waiters) {
            // Stands in for an agent that is blocked until a mesh message arrives. The
            // continuation writes into the local `answered`, which must outlive it, so the waiter
            // has to be resumed before the test returns.
            waiters.emplace(id, AppStoreState::MeshMessageWaiter{
                                    std::nullopt, Continuation<std::string>([&](std::string text) {
                                        answered = std::move(text);
                                    })});
        });
    });
    run(remoteCommands().interrupt(id));
    // The waiting agent gets a JSON answer with a reason instead of being left hanging, and it has
    // it by the time the command returns, with no settle() in between.
    EXPECT_EQ(answered, std::optional<std::string>(R"({"unavailable": true, "reason": "interrupted"})"));
    // The waiter has to leave the map when it is answered, or the next interrupt would find it and
    // resume it a second time.
    EXPECT_FALSE(onMainValue([&] { return state().meshMessageWaiters().contains(id); }));
    // Without a waiter the interrupt goes to the agent alone.
    run(remoteCommands().interrupt(id));
}

TEST_F(RemoteCommandsOnOneChat, CancellingAMessageThatIsNoLongerQueuedStillSendsTheChat) {
    const SessionID id = idleChat();
    broadcasts();
    // The message may have been sent between the device showing it and the user cancelling it, so
    // a missing one is no error. The chat is still broadcast once, which lets the device correct
    // its outdated queue.
    EXPECT_FALSE(failureOf(remoteCommands().cancelQueuedMessage(id, "already-sent")));
    EXPECT_EQ(count(broadcasts(), updateOf(id)), 1);
}

TEST_F(RemoteCommandsOnOneChat, AStallIsSettledThroughTheChat) {
    const SessionID id = runningChat();
    run(remoteCommands().resolveProcessStall(id, "stall-7", true));
    // The identifier and the flag must arrive at the agent unchanged and once; a repeated call
    // would add a second pair to the list.
    EXPECT_EQ(backends.at(id)->stalls, (std::vector<std::pair<std::string, bool>>{{"stall-7", true}}));
}

TEST_F(RemoteCommandsOnOneChat, DeleteAndDiscardBothRemoveTheChatAndRefreshTheDashboard) {
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discard" : "delete");
        // Each pass needs a chat of its own, since the command under test removes it.
        const SessionID id = idleChat();
        broadcasts();
        run(discard ? remoteCommands().discard(id) : remoteCommands().deleteSessionRemote(id));
        // The chat has to go from all three places: its controller, its row in the list and its
        // stored record. A record left in the database could bring it back at the next load.
        EXPECT_FALSE(controller(id));
        EXPECT_FALSE(row(id));
        EXPECT_FALSE(database->loadSession(id));
        EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    }
    // An unknown chat is no error here either.
    EXPECT_FALSE(failureOf(remoteCommands().deleteSessionRemote(SessionID("never-was"))));
}

TEST_F(RemoteCommandsOnOneChat, IntegrationLandsACleanBranchKeepsAConflictAndReportsAFailure) {
    // Without a worktree there is nothing to land: the failure names the chat, nothing refreshes.
    const SessionID bare = idleChat();
    broadcasts();
    std::optional<WireError> failed = failureOf(remoteCommands().integrate(bare, IntegrationMode::merge));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, WireError::Code::backpressure);
    EXPECT_TRUE(failed->message.starts_with("integrate failed: ")) << failed->message;
    EXPECT_NE(failed->message.find("no git context"), std::string::npos) << failed->message;
    EXPECT_EQ(failed->sessionID, bare);
    EXPECT_TRUE(broadcasts().empty());

    // Each chat holds file locks in the project's default-branch domain, as a restart restores them.
    const auto locks = onMainValue([&] { return state().lockManager(); });
    auto hold = [&](const SessionID& id, const std::string& path) {
        // The lock is put straight into the manager under "main", so no agent has to edit a file
        // first to obtain it.
        run(locks->restore({PersistedLock{"main", path, id}}));
    };
    auto held = [&](const SessionID& id) { return result(locks->heldPaths(id)); };

    // A chat's uncommitted work is committed and lands on the project's branch; its locks go.
    const SessionID clean = idleChat(true);
    hold(clean, "feature.txt");
    // Confirms that the lock is really held beforehand; otherwise the empty list after the landing
    // would prove nothing.
    ASSERT_EQ(held(clean).size(), 1u);
    const std::optional<std::string> cleanTree = record(clean).worktreePath;
    ASSERT_TRUE(cleanTree);
    // The file is written but not committed, so it can reach main only if the integration commits
    // the worktree's changes first.
    gittest::writeFile(fs::path(*cleanTree) / "feature.txt", "new\n");
    EXPECT_FALSE(failureOf(remoteCommands().integrate(clean, IntegrationMode::squash)));
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    // Asks git for the file as committed on main, so a copy lying in the working folder would not
    // satisfy the check.
    EXPECT_EQ(git(repo, {"show", "main:feature.txt"}), "new");
    EXPECT_TRUE(held(clean).empty());

    // Work that conflicts with the branch is no failure; the branch keeps its own content and
    // the chat its locks.
    const SessionID conflicting = idleChat(true);
    // The lock is on the very file that will conflict, so the last check shows that an integration
    // which didn't land releases nothing.
    hold(conflicting, "README");
    const std::optional<std::string> conflictTree = record(conflicting).worktreePath;
    ASSERT_TRUE(conflictTree);
    gittest::writeFile(fs::path(*conflictTree) / "README", "theirs\n");
    // The worktree was made before this commit, so both sides change README from the same base:
    // "theirs" in the chat and "ours" on main. Committing "ours" earlier would put it into the
    // worktree's base and leave no conflict.
    gittest::writeFile(repo / "README", "ours\n");
    git(repo, {"commit", "-q", "-am", "ours"});
    // A conflict comes back without a WireError, unlike the chat without a worktree above, and the
    // dashboard is still refreshed once so that the devices see the new state.
    EXPECT_FALSE(failureOf(remoteCommands().integrate(conflicting, IntegrationMode::merge)));
    EXPECT_EQ(count(broadcasts(), isDashboard), 1);
    EXPECT_EQ(git(repo, {"show", "main:README"}), "ours");
    // The chat stays alive and keeps its lock on README, so the conflict can still be worked on in
    // it while the path remains reserved.
    EXPECT_TRUE(controller(conflicting));
    EXPECT_EQ(held(conflicting), std::vector<std::string>{"README"});
}

} // namespace
} // namespace morvane
