// The rebalancing of chats other devices handed to this computer as a whole store runs it, where
// the move it asks for is the store's own transfer: the chat goes to an importer with a clone of
// the same repository over an in-memory link, and leaves this store with its origin.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/TransferRig.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "Session/ScriptedBackend.h"
#include "Support/ManualClock.h"

namespace morvane {

// Replaces the links and timeouts of the store's Transfers, so that a move the sweep starts runs
// over a channel the test hands out. The store has to exist first, and the sweep that is to use
// the links has to come after.
struct AppStoreRebalanceTestAccess {
    using Opener = std::function<std::shared_ptr<TransferChannel>()>;
    // The store's moves go over the links `open` makes, to whatever device they name; a
    // commit's confirmation is waited for `commitTimeout`.
    static void linkTo(AppStore& store, Opener open, std::chrono::milliseconds commitTimeout) {
        Transfers::TransferLinks links;
        // All three links ignore the device ID they are given: whatever device a move names counts
        // as reachable, and the channel comes from `open` alone. Which device was asked for has to
        // be read from the recorded events.
        links.canTransfer = [](std::string) { return reachable(); };
        links.open = [open](std::string) { return opened(open); };
        links.close = [](std::string) { return closed(); };
        store.transfers().transferLinks_ = std::move(links);
        store.transfers().transferTiming_.commitTimeout = commitTimeout;
        // Both waits get the same limit, so a test that leaves a confirmation out doesn't sit
        // through the store's own timeouts.
        store.transfers().transferTiming_.tombstoneConfirmTimeout = commitTimeout;
    }
    static boost::asio::awaitable<bool> reachable() { co_return true; }
    // Takes `open` by value, so the coroutine's frame owns its copy and doesn't depend on the life
    // of the lambda that called it.
    static boost::asio::awaitable<std::shared_ptr<TransferChannel>> opened(Opener open) { co_return open(); }
    static boost::asio::awaitable<void> closed() { co_return; }
};

namespace {

using testing::AppStoreLiveChatTest;
using testing::ScriptedBackend;

constexpr double rebalanceTestStart = 1'800'000'000;
const std::string rebalanceOrigin = "origin-host";
const std::string rebalanceChatID = "0f3c2a8e-2222-4c6b-9d7e-a1b2c3d4e5f6";

// One host of the mesh as the store sees it: its card and, unless `peer` is off, its link.
struct RebalanceHost {
    std::string id;
    std::int64_t active = 0;
    bool peer = true;
};

// Runs a whole store through one sweep at a time and reads the outcome from the store's
// diagnostics log. A test arranges the mesh beforehand: this computer's load with setLocalRunning,
// the other hosts with setHosts.
class SpanfieldRebalanceTest : public AppStoreLiveChatTest {
protected:
    // The chat another device handed here, waiting for its user, stored.
    Session handedChat(std::optional<Worktree> worktree) {
        Session s = saveChatWriting(rebalanceChatID, worktree ? std::optional(worktree->path) : std::nullopt,
                                    [](TranscriptWriter&, const SessionID&) {});
        s.title = "Handed chat";
        s.spanfieldOriginDeviceID = rebalanceOrigin;
        if (worktree) {
            s.branch = worktree->branch;
            s.baseSHA = worktree->baseSHA;
        }
        // The title, the origin and the worktree's branch and base were set on the copy in hand,
        // so this save is what puts them in the database. It has to happen before
        // makeRebalanceStore loads the store.
        database->saveSession(s);
        return s;
    }

    void makeRebalanceStore(std::shared_ptr<WorktreeManaging> worktrees) {
        AppStore::Arguments arguments = storeArguments();
        // The lambda holds the shared pointer and not the number, so a test that changes `*clock`
        // moves the store's wall clock. The monotonic clock is separate and is moved through
        // `monotonic`.
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        monotonic = std::make_shared<testing::ManualClock>(io.get_executor());
        arguments.monotonicClock = monotonic;
        arguments.worktrees = std::move(worktrees);
        arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
            return std::make_shared<ScriptedBackend>();
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        load();
        // Names this computer in the mesh, so no RebalanceHost of a test may use the ID "self".
        onMain([&] { store->remoteAccess().stateForTesting().setSyncHostID(std::string("self")); });
        setLocalRunning(4);
    }

    // This computer runs `count` chats besides the handed one (its load is `count` / 8).
    void setLocalRunning(int count) {
        onMain([&] {
            store->modifySummaries([&](std::vector<SessionSummary>& rows) {
                // Rows of an earlier call go first, so the count replaces the old one and doesn't
                // add to it: 4 and then 1 leaves just busy-0. The handed chat's row stays, as its
                // ID lacks the prefix.
                std::erase_if(rows,
                              [](const SessionSummary& r) { return r.id.rawValue().starts_with("busy-"); });
                for (int i = 0; i < count; ++i) {
                    SessionSummary row;
                    row.id = SessionID("busy-" + std::to_string(i));
                    row.projectID = project.id;
                    row.status = SessionStatus::running;
                    rows.push_back(row);
                }
            });
        });
    }

    // Each host holds the project, takes dispatches and transfers, and (as a peer) is linked.
    void setHosts(const std::vector<RebalanceHost>& hosts) {
        std::map<std::string, RunnerPresence> cards;
        std::vector<PeerPresence> peers;
        for (const RebalanceHost& host : hosts) {
            RunnerPresence card;
            card.hostName = host.id + "-card";
            card.canRunAgents = true;
            card.acceptsMeshDispatch = true;
            card.activeSessionCount = host.active;
            card.projects = {ProjectDescriptor{.projectID = project.id, .name = project.name}};
            cards[host.id] = card;
            // The card is already stored at this point, so a host with `peer` off is still
            // announced as a runner that holds the project, but there is no link to it.
            if (!host.peer) continue;
            PeerPresence peer;
            peer.deviceID = host.id;
            peer.label = "Label " + host.id;
            peer.connected = true;
            peer.canAcknowledgeDispatch = true;
            peer.canReceiveSessionTransfer = true;
            peers.push_back(peer);
        }
        onMain([&] {
            store->setRunnerPresenceByHost(cards);
            store->setMeshPeers(peers);
        });
    }

    // Returns when the sweep's coroutine has finished, so a test can look at the events and the
    // store right after it.
    void sweep() { run(store->runners().sweepSpanfieldRebalance()); }

    // The rebalance events recorded since the last call, as "level: message | detail".
    std::vector<std::string> newEvents() {
        std::vector<std::string> lines;
        onMain([&] {
            for (const MeshDiagnosticsEvent& event : store->meshDiagnostics()->events()) {
                if (event.seq <= seen || event.category != MeshDiagnosticsCategory::rebalance) continue;
                std::string line = std::string(rawValue(event.level)) + ": " + event.message;
                if (event.detail) line += " | " + *event.detail;
                lines.push_back(line);
            }
            // Moves the mark past the newest event of whatever category, not just the rebalance
            // ones. With events up to seq 7 the next call starts at 8. An empty log leaves the
            // mark alone, since back() needs an element.
            if (!store->meshDiagnostics()->events().empty())
                seen = store->meshDiagnostics()->events().back().seq;
        });
        return lines;
    }

    std::shared_ptr<double> clock = std::make_shared<double>(rebalanceTestStart);
    std::shared_ptr<testing::ManualClock> monotonic;
    Session chat;
    std::uint64_t seen = 0;
};

// Moves that reach the other computer: an importer with a clone of the same repository, behind
// an in-memory link.
class SpanfieldRebalanceMoveTest : public SpanfieldRebalanceTest {
protected:
    // The order matters: the clone has to exist before a worktree can be made in it, the chat has
    // to be stored before the store loads, and the links can be replaced only once there is a
    // store. The host comes last, idle beside the four chats running here (load 0 against 4 / 8 =
    // 0.5).
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        transfer_rig::git({"clone", "-q", pair.origin.string(), project.rootPath}, tmp.path);
        auto worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        chat = handedChat(worktrees->create(SessionID(rebalanceChatID), project, GitRef("main"), "handed"));
        makeRebalanceStore(worktrees);
        AppStoreRebalanceTestAccess::linkTo(
            *store,
            [this] {
                auto channel = pair.channel();
                // Read at the moment a link is opened, so a test has to set `faults` before it
                // sweeps.
                channel->faults = faults;
                // Kept so that TearDown can close the channel, whatever state the move left it in.
                channels.push_back(channel);
                return channel;
            },
            std::chrono::milliseconds(300));
        setHosts({{"studio", 0}});
    }
    void TearDown() override {
        SpanfieldRebalanceTest::TearDown();
        for (const auto& channel : channels)
            channel->close();
    }

    std::vector<Session> arrived() {
        // The list is copied under the pair's mutex, so the caller can read it without holding the
        // lock.
        std::lock_guard guard(pair.activatedMutex);
        return pair.activated;
    }
    bool stillHere() {
        bool here = false;
        onMain([&] { here = store->controllers().contains(chat.id); });
        return here;
    }

    transfer_rig::Pair pair;
    std::function<transfer_rig::Fault(const std::string&, int)> faults;
    std::vector<std::shared_ptr<transfer_rig::LoopbackTransferChannel>> channels;
};

TEST_F(SpanfieldRebalanceMoveTest, AMoveThatGoesThroughIsRecordedAndTheChatLeavesWithItsOrigin) {
    sweep();
    // The device appears by its peer label, "Label studio", and not by the card's host name,
    // "studio-card".
    EXPECT_EQ(newEvents(), (std::vector<std::string>{"info: rebalancing \"Handed chat\" \u2192 Label studio",
                                                     "info: \"Handed chat\" moved to Label studio"}));
    EXPECT_FALSE(stillHere());
    const std::vector<Session> landed = arrived();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].spanfieldOriginDeviceID, rebalanceOrigin);
    bool settled = false;
    // The set of chats being moved has to be empty again, or the chat would still count as under
    // way after its move.
    onMain([&] { settled = store->runners().spanfieldRebalancingSessions().empty(); });
    EXPECT_TRUE(settled);
}

TEST_F(SpanfieldRebalanceMoveTest, ACommitWhoseConfirmationDoesNotComeIsNoFailure) {
    faults = [](const std::string& step, int) {
        // Only the "commit" step is disturbed; the steps before it run as usual. The wait for the
        // answer then ends after the fixture's 300 ms, and the move still counts as done: the
        // event is an info with "(ack pending)", and the chat is gone from this store.
        return step == "commit" ? transfer_rig::Fault::silentAfter : transfer_rig::Fault::none;
    };
    sweep();
    EXPECT_EQ(newEvents(),
              (std::vector<std::string>{"info: rebalancing \"Handed chat\" \u2192 Label studio",
                                        "info: \"Handed chat\" moved to Label studio (ack pending)"}));
    EXPECT_FALSE(stillHere());
}

} // namespace
} // namespace morvane
