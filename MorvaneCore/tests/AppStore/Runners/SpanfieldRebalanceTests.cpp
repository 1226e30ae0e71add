// The rebalancing of chats other devices handed to this computer, as the runners built alone over
// the state and remote access run it: which chats it considers, which hosts may take them, the
// load advantage a host needs, the pause after an attempt and what the diagnostics log says of
// each decision. Most moves it asks for go to a stand-in of the transfers that no link carries,
// and fail; the last cases hand them to the real transfers (over the locks and the chats), which
// move the chat to an importer over an in-memory link.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../MeshStore/MeshStoreSupport/TransferRig.h"
#include "../../Process/ProcessTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "../LiveControllers.h"
#include "../MainLoopSteps.h"
#include "../StoredChats.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane {

struct AppStoreRebalanceTestAccess {
    using Opener = std::function<std::shared_ptr<TransferChannel>()>;
    // The transfers' moves go over the links `open` makes, to whatever device they name; a
    // commit's confirmation is waited for `commitTimeout`.
    static void linkTo(Transfers& transfers, Opener open, std::chrono::milliseconds commitTimeout) {
        Transfers::TransferLinks links;
        links.canTransfer = [](std::string) { return reachable(); };
        links.open = [open](std::string) { return opened(open); };
        links.close = [](std::string) { return closed(); };
        transfers.transferLinks_ = std::move(links);
        transfers.transferTiming_.commitTimeout = commitTimeout;
        transfers.transferTiming_.tombstoneConfirmTimeout = commitTimeout;
    }
    static boost::asio::awaitable<bool> reachable() { co_return true; }
    static boost::asio::awaitable<std::shared_ptr<TransferChannel>> opened(Opener open) { co_return open(); }
    static boost::asio::awaitable<void> closed() { co_return; }
};

namespace {

namespace asio = boost::asio;
using testing::DomainRig;
using testing::DomainTestState;
using testing::ScriptedBackend;
using testing::TempDir;

constexpr double rebalanceTestStart = 1'800'000'000;
const std::string rebalanceOrigin = "origin-host";
const std::string rebalanceChatID = "0f3c2a8e-2222-4c6b-9d7e-a1b2c3d4e5f6";

// One host of the mesh as the runners see it: its card and, unless `peer` is off, its link.
struct RebalanceHost {
    std::string id;
    std::int64_t active = 0;
    bool peer = true;
};

// The runners over the state, which lists one project (a folder that is no repository) and the
// chat another device handed here, stored and live, waiting for its user; this computer is "self"
// and runs four other chats. The clocks are the test's, and a chat the rebalancing moves goes to a
// stand-in of the transfers that fails as a move to a computer no link reaches.
class SpanfieldRebalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        describeProject();
        std::filesystem::create_directories(project.rootPath);
        chat = handedChat(std::nullopt);
        makeRebalanceStore(nullptr);
    }
    void TearDown() override {
        if (!rig) return;
        testing::shutDownControllers(io(), state());
        rig->destroy();
    }

    void describeProject() {
        environment.set("GIT_CEILING_DIRECTORIES", tmp.path.string());
        project = testing::saveStoredChatsProject(*database, tmp.path / "repo");
    }

    // The chat another device handed here, waiting for its user, stored with an empty transcript.
    Session handedChat(std::optional<Worktree> worktree) {
        Session s;
        s.id = SessionID(rebalanceChatID);
        s.projectID = project.id;
        s.title = "Handed chat";
        s.status = SessionStatus::awaitingInput;
        s.spanfieldOriginDeviceID = rebalanceOrigin;
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        s.transcriptPath = transcriptLocation(tmp.path / "sessions", s.id).string();
        if (worktree) {
            s.worktreePath = worktree->path;
            s.branch = worktree->branch;
            s.baseSHA = worktree->baseSHA;
        }
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = s.worktreePath.value_or(project.rootPath);
        header.createdAt = s.createdAt;
        TranscriptWriter writer(s.transcriptPath, header);
        writer.sync();
        s.lastSeq = writer.lastSeq();
        database->saveSession(s);
        return s;
    }

    // The rig's domains over a fresh state holding the chat, live with its row; with `worktrees`
    // the moves are the real transfers', else the stand-in's.
    void makeRebalanceStore(std::shared_ptr<WorktreeManaging> worktrees) {
        rig = std::make_unique<DomainRig>();
        monotonic = std::make_shared<testing::ManualClock>(io().get_executor());
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        arguments.monotonicClock = monotonic;
        arguments.worktrees = worktrees;
        arguments.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
            return std::make_shared<ScriptedBackend>();
        };
        rig->loop.rebuild(std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        if (worktrees) {
            rig->addFileLocks();
            rig->addChats(DomainRig::plainChatHooks(state()));
            Chats::Hooks chats = DomainRig::plainChatHooks(state());
            testing::addTransfers(
                *rig,
                Transfers::Hooks{
                    .reconstructController =
                        [chats](const Session& session, const Project& project,
                                std::vector<AgentEvent> history, std::shared_ptr<TranscriptWriter> writer) {
                            return chats.makeController(session, project, std::move(writer), std::nullopt,
                                                        std::move(history));
                        },
                    .observe = [](std::shared_ptr<SessionController>, SessionID) {},
                });
        }
        rig->build();
        if (worktrees) {
            // As the store hands the transfers a chat the rebalancing moves.
            state().events().chatToMove.subscribe([this](SessionID id, std::string destination) {
                return rig->get<Transfers>().moveSession(std::move(id), std::move(destination));
            });
        } else {
            state().events().chatToMove.subscribe([](SessionID, std::string) -> asio::awaitable<void> {
                throw SessionTransferError(SessionTransferError::Disconnected{
                    "The other computer isn't connected or can't receive transfers."});
                co_return;
            });
        }
        SessionController::Arguments live{
            .session = chat,
            .backend = std::make_shared<ScriptedBackend>(),
            .transcript = std::make_shared<TranscriptWriter>(
                TranscriptWriter::AppendingTo{.url = chat.transcriptPath, .lastSeq = chat.lastSeq}),
            .worktreeManager = worktrees,
            .project = project,
            .worktree = chat.worktreePath
                            ? std::optional<Worktree>(Worktree{chat.id, *chat.worktreePath, *chat.branch,
                                                               *chat.baseSHA, chat.createdAt})
                            : std::nullopt,
            .metadataStore = database,
        };
        auto executor = io().get_executor();
        auto controller = SessionController::create(executor, executor, rig->loop.settings, std::move(live));
        onMain([&] {
            remoteAccess().stateForTesting().setSyncHostID(std::string("self"));
            state().setProjects({project});
            state().setProjectsByID({{project.id, project}});
            state().modifyControllers([&](auto& all) { all[chat.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(chat, std::vector<ApprovalRequest>{})); });
        });
        setLocalRunning(4);
    }

    DomainTestState& state() { return rig->state(); }
    Runners& runners() { return rig->get<Runners>(); }
    RemoteAccess& remoteAccess() { return rig->get<RemoteAccess>(); }
    asio::io_context& io() { return rig->loop.context; }

    void onMain(const std::function<void()>& step) { testing::runBounded(io(), runStep(step)); }
    static asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    void run(asio::awaitable<void> work) { testing::runBounded(io(), std::move(work)); }
    bool settle(const std::function<bool()>& done) { return testing::settleLoopUntil(io(), done); }

    // This computer runs `count` chats besides the handed one (its load is `count` / 8).
    void setLocalRunning(int count) {
        onMain([&] {
            state().modifySummaries([&](std::vector<SessionSummary>& rows) {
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
            state().setRunnerPresenceByHost(cards);
            state().setMeshPeers(peers);
        });
    }

    void sweep() { run(runners().sweepSpanfieldRebalance()); }
    void attempt(Session session) { run(runners().rebalanceSpanfieldSession(std::move(session))); }

    // The rebalance events recorded since the last call, as "level: message | detail".
    std::vector<std::string> newEvents() {
        std::vector<std::string> lines;
        onMain([&] {
            for (const MeshDiagnosticsEvent& event : state().meshDiagnostics()->events()) {
                if (event.seq <= seen || event.category != MeshDiagnosticsCategory::rebalance) continue;
                std::string line = std::string(rawValue(event.level)) + ": " + event.message;
                if (event.detail) line += " | " + *event.detail;
                lines.push_back(line);
            }
            if (!state().meshDiagnostics()->events().empty())
                seen = state().meshDiagnostics()->events().back().seq;
        });
        return lines;
    }

    std::optional<Date> lastAttempt() {
        std::optional<Date> at;
        onMain([&] {
            if (auto found = runners().spanfieldRebalanceLastAttempt().find(chat.id);
                found != runners().spanfieldRebalanceLastAttempt().end())
                at = found->second;
        });
        return at;
    }

    // The warning of a failed move, whose detail is the move's own sentence.
    static bool isFailure(const std::string& line) {
        return line.starts_with("warning: rebalance of \"Handed chat\" failed \u2014 staying here | ");
    }

    TempDir tmp;
    gittest::ScopedEnvironment environment;
    asio::thread_pool blocking{2};
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
    Project project;
    Session chat;
    std::shared_ptr<double> clock = std::make_shared<double>(rebalanceTestStart);
    std::shared_ptr<testing::ManualClock> monotonic;
    std::unique_ptr<DomainRig> rig;
    std::uint64_t seen = 0;
};

TEST_F(SpanfieldRebalanceTest, OnlyAHandedChatWaitingForItsUserIsConsidered) {
    setHosts({{"idle-host", 0}});
    struct Case {
        std::string name;
        std::function<void(Session&)> change;
        std::function<void()> storeState = [] {};
    };
    const std::vector<Case> cases = {
        {"its agent is running", [](Session& s) { s.status = SessionStatus::running; }},
        {"it awaits an approval", [](Session& s) { s.status = SessionStatus::awaitingApproval; }},
        {"it has finished", [](Session& s) { s.status = SessionStatus::finished; }},
        {"it ships by itself", [](Session& s) { s.autoShip = true; }},
        {"it is archived", [](Session& s) { s.archived = true; }},
        {"it began here", [](Session& s) { s.spanfieldOriginDeviceID.reset(); }},
        {"another device types into it", [](Session&) {},
         [&] {
             state().setComposerTypingBySession(
                 {{chat.id,
                   ComposerTypingState(chat.id, "phone", "Phone", "half a", Date::fromUnixSeconds(*clock))}});
         }},
        {"it is being rebalanced", [](Session&) {},
         [&] { runners().stateForTesting().setSpanfieldRebalancingSessions({chat.id}); }},
        {"it is being moved", [](Session&) {}, [&] { state().setTransferringSessions({chat.id}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session = chat;
        c.change(session);
        onMain([&] {
            state().setComposerTypingBySession({});
            runners().stateForTesting().setSpanfieldRebalancingSessions({});
            runners().stateForTesting().setSpanfieldRebalanceLastAttempt({});
            state().setTransferringSessions({});
            c.storeState();
        });
        attempt(session);
        EXPECT_EQ(newEvents(), std::vector<std::string>{});
        EXPECT_FALSE(lastAttempt());
    }

    // The same chat, as it is, would move.
    onMain([&] {
        state().setComposerTypingBySession({});
        runners().stateForTesting().setSpanfieldRebalancingSessions({});
        state().setTransferringSessions({});
    });
    attempt(chat);
    const std::vector<std::string> events = newEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "info: rebalancing \"Handed chat\" \u2192 Label idle-host");
    EXPECT_TRUE(isFailure(events[1])) << events[1];
}

TEST_F(SpanfieldRebalanceTest, NeitherTheOriginNorAHostWithoutALinkNorThisComputerIsACandidate) {
    // Each of the three is idle; the one linked host left is as busy as this computer.
    setHosts({{rebalanceOrigin, 0}, {"unlinked", 0, false}, {"self", 0}, {"busy", 4}});
    sweep();
    EXPECT_EQ(newEvents(),
              std::vector<std::string>{"info: \"Handed chat\" stays here (no better host) | local "
                                       "load 0.50 \u00b7 1 candidate(s)"});
    EXPECT_FALSE(lastAttempt());
}

TEST_F(SpanfieldRebalanceTest, AHostMustBeLighterByMoreThanTheMarginToTakeTheChat) {
    // This computer runs 4 of 8.
    setHosts({{"studio", 3}});
    sweep();
    EXPECT_EQ(newEvents(),
              std::vector<std::string>{"info: \"Handed chat\" stays here (no better host) | local "
                                       "load 0.50 \u00b7 1 candidate(s)"});
    EXPECT_FALSE(lastAttempt());

    setHosts({{"studio", 2}});
    sweep();
    const std::vector<std::string> events = newEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "info: rebalancing \"Handed chat\" \u2192 Label studio");
    EXPECT_TRUE(isFailure(events[1])) << events[1];
}

TEST_F(SpanfieldRebalanceTest, AFailedMoveLeavesTheChatHereAndWaitsTheCooldownBeforeTheNextTry) {
    setHosts({{"studio", 0}});
    sweep();
    std::vector<std::string> events = newEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(isFailure(events[1])) << events[1];
    EXPECT_EQ(lastAttempt(), Date::fromUnixSeconds(rebalanceTestStart));
    bool here = false;
    bool settled = false;
    onMain([&] {
        here = state().controllers().contains(chat.id);
        settled = runners().spanfieldRebalancingSessions().empty();
    });
    EXPECT_TRUE(here);
    EXPECT_TRUE(settled);

    *clock = rebalanceTestStart + 60;
    sweep();
    EXPECT_EQ(newEvents(), std::vector<std::string>{});
    *clock = rebalanceTestStart + 119.5;
    sweep();
    EXPECT_EQ(newEvents(), std::vector<std::string>{});

    *clock = rebalanceTestStart + 120;
    sweep();
    events = newEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "info: rebalancing \"Handed chat\" \u2192 Label studio");
    EXPECT_EQ(lastAttempt(), Date::fromUnixSeconds(rebalanceTestStart + 120));
}

TEST_F(SpanfieldRebalanceTest, AChatWithoutABetterHostIsLoggedAtEverySweepAndNeverCoolsDown) {
    setLocalRunning(0);
    setHosts({{"studio", 0}, {"runner", 1}});
    const std::string stays =
        "info: \"Handed chat\" stays here (no better host) | local load 0.00 \u00b7 2 candidate(s)";
    sweep();
    EXPECT_EQ(newEvents(), std::vector<std::string>{stays});
    *clock += 1;
    sweep();
    EXPECT_EQ(newEvents(), std::vector<std::string>{stays});
    EXPECT_FALSE(lastAttempt());

    // Without any host the chat is still logged, with no candidate.
    setHosts({});
    sweep();
    EXPECT_EQ(newEvents(), std::vector<std::string>{"info: \"Handed chat\" stays here (no better host) | "
                                                    "local load 0.00 \u00b7 0 candidate(s)"});
}

TEST_F(SpanfieldRebalanceTest, AScheduledSweepIsTheStoresOwnPassThreeSecondsAfterTheLastRequest) {
    setHosts({{"studio", 3}});
    // Each request's wait starts on the loop: it is let run before the clock moves, or the
    // wait would count from a later moment than the request.
    onMain([&] { runners().scheduleSpanfieldRebalanceSweep(); });
    io().restart();
    io().poll();
    monotonic->advance(2'000'000'000);
    onMain([&] { runners().scheduleSpanfieldRebalanceSweep(); });
    io().restart();
    io().poll();
    monotonic->advance(2'999'000'000);
    io().restart();
    io().poll();
    EXPECT_EQ(newEvents(), std::vector<std::string>{});
    monotonic->advance(1'000'000);
    ASSERT_TRUE(settle([&] {
        for (const MeshDiagnosticsEvent& event : state().meshDiagnostics()->events())
            if (event.category == MeshDiagnosticsCategory::rebalance) return true;
        return false;
    }));
    EXPECT_EQ(newEvents(),
              std::vector<std::string>{"info: \"Handed chat\" stays here (no better host) | local "
                                       "load 0.50 \u00b7 1 candidate(s)"});
}

// Moves that reach the other computer: the transfers take the chat to an importer with a clone of
// the same repository, behind an in-memory link.
class SpanfieldRebalanceMoveTest : public SpanfieldRebalanceTest {
protected:
    void SetUp() override {
        // Committing the chat's work looks for git's configuration under HOME.
        const std::filesystem::path home = tmp.path / "home";
        std::filesystem::create_directories(home);
        environment.set("HOME", home.string());
        gittest::writeFile(home / ".gitconfig", "");
        environment.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        environment.set("GIT_CONFIG_NOSYSTEM", "1");
        describeProject();
        transfer_rig::git({"clone", "-q", pair.origin.string(), project.rootPath}, tmp.path);
        auto worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        chat = handedChat(worktrees->create(SessionID(rebalanceChatID), project, GitRef("main"), "handed"));
        makeRebalanceStore(worktrees);
        onMain([&] {
            AppStoreRebalanceTestAccess::linkTo(
                rig->get<Transfers>(),
                [this] {
                    auto channel = pair.channel();
                    channel->faults = faults;
                    channels.push_back(channel);
                    return channel;
                },
                std::chrono::milliseconds(300));
        });
        setHosts({{"studio", 0}});
    }
    void TearDown() override {
        SpanfieldRebalanceTest::TearDown();
        for (const auto& channel : channels)
            channel->close();
        // A pass of the store's may still hold a channel, whose importer is on the pair's pool,
        // and the pool's work hops back to the store's loop: the pool finishes its work first,
        // then the store's loop goes while the pool is still there, and the pair after it.
        channels.clear();
        pair.importer.reset();
        pair.pool.join();
        rig.reset();
    }

    std::vector<Session> arrived() {
        std::lock_guard guard(pair.activatedMutex);
        return pair.activated;
    }
    bool stillHere() {
        bool here = false;
        onMain([&] { here = state().controllers().contains(chat.id); });
        return here;
    }

    transfer_rig::Pair pair;
    std::function<transfer_rig::Fault(const std::string&, int)> faults;
    std::vector<std::shared_ptr<transfer_rig::LoopbackTransferChannel>> channels;
};

TEST_F(SpanfieldRebalanceMoveTest, AMoveThatGoesThroughIsRecordedAndTheChatLeavesWithItsOrigin) {
    sweep();
    EXPECT_EQ(newEvents(), (std::vector<std::string>{"info: rebalancing \"Handed chat\" \u2192 Label studio",
                                                     "info: \"Handed chat\" moved to Label studio"}));
    EXPECT_FALSE(stillHere());
    const std::vector<Session> landed = arrived();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].spanfieldOriginDeviceID, rebalanceOrigin);
    bool settled = false;
    onMain([&] { settled = runners().spanfieldRebalancingSessions().empty(); });
    EXPECT_TRUE(settled);
}

TEST_F(SpanfieldRebalanceMoveTest, ACommitWhoseConfirmationDoesNotComeIsNoFailure) {
    faults = [](const std::string& step, int) {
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
