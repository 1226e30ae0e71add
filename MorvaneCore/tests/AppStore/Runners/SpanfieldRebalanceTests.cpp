// The rebalancing of chats other devices handed to this computer, as the runners built alone over
// the state and remote access run it: which chats it considers, which hosts may take them, the
// load advantage a host needs, the pause after an attempt and what the diagnostics log says of
// each decision. The move it asks for goes to a stand-in of the transfers that no link carries,
// so that every move here fails.

#include <gtest/gtest.h>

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
#include "../../Process/ProcessTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../MainLoopSteps.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane {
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
// chat another device handed here, live, waiting for its user; this computer is "self" and runs
// four other chats. The clocks are the test's, and a chat the rebalancing moves goes to a
// stand-in of the transfers that fails as a move to a computer no link reaches.
class SpanfieldRebalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("GIT_CEILING_DIRECTORIES", tmp.path.string());
        project.id = ProjectID("project-1");
        project.name = "Parser";
        project.rootPath = (tmp.path / "repo").string();
        project.defaultBranch = "main";
        project.createdAt = Date::fromUnixSeconds(1'700'000'000);
        std::filesystem::create_directories(project.rootPath);
        chat.id = SessionID(rebalanceChatID);
        chat.projectID = project.id;
        chat.title = "Handed chat";
        chat.status = SessionStatus::awaitingInput;
        chat.spanfieldOriginDeviceID = rebalanceOrigin;
        chat.createdAt = chat.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        makeRebalanceStore();
    }
    void TearDown() override {
        if (controller) run(controller->shutdown());
        if (rig) rig->destroy();
    }

    void makeRebalanceStore() {
        rig = std::make_unique<DomainRig>();
        monotonic = std::make_shared<testing::ManualClock>(io().get_executor());
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.now = [clock = clock] { return Date::fromUnixSeconds(*clock); };
        arguments.monotonicClock = monotonic;
        rig->loop.rebuild(std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        rig->build();
        state().events().chatToMove.subscribe([](SessionID, std::string) -> asio::awaitable<void> {
            throw SessionTransferError(SessionTransferError::Disconnected{
                "The other computer isn't connected or can't receive transfers."});
            co_return;
        });
        SessionHeader header;
        header.sessionID = chat.id;
        header.createdAt = chat.createdAt;
        SessionController::Arguments live{
            .session = chat,
            .backend = std::make_shared<ScriptedBackend>(),
            .transcript = std::make_shared<TranscriptWriter>(
                transcriptLocation(tmp.path / "sessions", chat.id), header),
            .project = project,
        };
        auto executor = io().get_executor();
        controller = SessionController::create(executor, executor, rig->loop.settings, std::move(live));
        onMain([&] {
            remoteAccess().stateForTesting().setSyncHostID(std::string("self"));
            state().setProjects({project});
            state().setProjectsByID({{project.id, project}});
            state().modifyControllers([&](auto& all) { all[chat.id] = controller; });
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
    Project project;
    Session chat;
    std::shared_ptr<double> clock = std::make_shared<double>(rebalanceTestStart);
    std::shared_ptr<testing::ManualClock> monotonic;
    std::unique_ptr<DomainRig> rig;
    std::shared_ptr<SessionController> controller;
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

} // namespace
} // namespace morvane
