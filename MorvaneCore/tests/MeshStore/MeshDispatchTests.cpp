// A new chat handed to the mesh, on one store whose peers are scripted: this computer's presence
// card and the cards it learns, which hosts count for a dispatch, the placement loop (declines,
// silence and the resend, cloning first, the parking when nobody takes it), the parked chats and
// their rows. A real git repository gives the project its identity and its origin.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane {

struct AppStoreRunnerPresenceTestAccess {
    static void update(AppStore& store, const std::vector<WireCast>& casts) {
        store.runners().updateRunnerPresence(casts);
    }
};

namespace {

namespace asio = boost::asio;
using testing::AppStoreHarness;
using testing::ManualClock;

constexpr std::uint64_t dispatchSecond = 1'000'000'000;

// How a scripted host answers a chat start or a project creation.
struct HostScript {
    enum class Answer { accept, decline, silent };
    Answer chat = Answer::accept;
    std::string declineText = "This host isn't accepting mesh dispatches.";
    // For a host without the project: the project its clone makes, or an error.
    std::optional<std::string> clonedProject;
    std::optional<std::string> cloneError;
    bool linked = true;
};

// The peer client of this computer, with each host's answers scripted; answers arrive on a later
// turn of the main loop, as a link's would.
class ScriptedHosts final : public PeerClient {
public:
    explicit ScriptedHosts(asio::io_context& context) : context_(context) {}

    asio::awaitable<bool> sendCommand(ClientMsg message, std::string host) override {
        sent.emplace_back(message, host);
        HostScript& script = hosts[host];
        if (!script.linked) co_return false;
        if (const auto* start = message.payloadIf<ClientMsg::StartChat>()) {
            const StartChatRequest request = start->request;
            starts.emplace_back(host, request);
            if (script.chat == HostScript::Answer::silent) co_return true;
            WireChatStarted reply{.requestID = request.requestID.value_or("")};
            if (script.chat == HostScript::Answer::accept)
                reply.sessionID = SessionID("chat-on-" + host);
            else
                reply.error = script.declineText;
            asio::post(context_, [this, reply] { store->handleChatStarted(reply); });
        } else if (const auto* create = message.payloadIf<ClientMsg::CreateProject>()) {
            clones.emplace_back(host, create->request);
            WireProjectCreated reply{.requestID = create->request.requestID};
            if (script.clonedProject) reply.projectID = ProjectID(*script.clonedProject);
            reply.error = script.cloneError;
            asio::post(context_, [this, reply] { store->handleProjectCreated(reply); });
        }
        co_return true;
    }
    asio::awaitable<void> respondRemoteApproval(ApprovalID, Decision, std::string) override { co_return; }
    asio::awaitable<void> sendRemoteInput(AgentInput, SessionID, std::string) override { co_return; }
    asio::awaitable<std::optional<DavevaLockDecisionMsg::Outcome>>
    davevaLockAcquire(std::string, std::string, std::string, std::vector<std::string>, std::string,
                      std::function<void()>) override {
        co_return std::nullopt;
    }
    asio::awaitable<std::map<std::string, std::shared_ptr<SyncClient>>> liveClients() override {
        co_return std::map<std::string, std::shared_ptr<SyncClient>>{};
    }
    asio::awaitable<std::map<std::string, WireCapabilities>> peerCapabilities() override {
        co_return std::map<std::string, WireCapabilities>{};
    }

    std::map<std::string, HostScript> hosts;
    std::vector<std::pair<ClientMsg, std::string>> sent;
    std::vector<std::pair<std::string, StartChatRequest>> starts;
    std::vector<std::pair<std::string, WireCreateProjectRequest>> clones;
    AppStore* store = nullptr;

private:
    asio::io_context& context_;
};

class DispatchRig {
public:
    explicit DispatchRig(
        std::optional<std::string> origin = "https://ci:s3cret@git.example.com/team/parser.git")
        : clock(std::make_shared<ManualClock>(harness.context.get_executor())) {
        repo = tmp.path / "parser";
        git({"init", "-q", "-b", "main", repo.string()}, tmp.path);
        git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
             "root"},
            repo);
        if (origin) git({"remote", "add", "origin", *origin}, repo);
        rootCommit = text(git({"rev-list", "--max-parents=0", "HEAD"}, repo));

        database = SQLiteMetadataStore::openInMemory();
        project.id = ProjectID("parser-here");
        project.name = "Parser";
        project.rootPath = repo.string();
        project.defaultBranch = "main";
        project.createdAt = Date::fromReferenceSeconds(1);
        database->saveProject(project);

        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.monotonicClock = clock;
        arguments.now = [this] { return Date::fromReferenceSeconds(seconds); };
        harness.rebuild(std::move(arguments));
        hosts = std::make_shared<ScriptedHosts>(harness.context);
        hosts->store = harness.store.get();
        harness.onMainSettled([&] {
            store().remoteAccess().stateForTesting().setSyncHostID("self");
            store().remoteAccess().stateForTesting().setSyncHostName("Studio");
            store().setPeerClient(hosts);
        });
        harness.run(store().loadProjects());
    }

    AppStore& store() { return *harness.store; }

    static GitCommandResult git(const std::vector<std::string>& args, const std::filesystem::path& in) {
        GitCommandResult result = GitRunner("git").run(args, in.string(), {{"GIT_CONFIG_NOSYSTEM", "1"}}, 30);
        EXPECT_TRUE(result.ok()) << result.stderr;
        return result;
    }
    static std::string text(const GitCommandResult& result) {
        std::string out = result.stdout;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // A host of the mesh: its card and, unless `peer` is false, its entry among the linked peers.
    void addHost(const std::string& id, RunnerPresence card, bool connected = true, bool acknowledges = true,
                 bool peer = true, PeerKind kind = PeerKind::mac()) {
        harness.onMainSettled([&] {
            store().modifyRunnerPresenceByHost([&](auto& cards) { cards.insert_or_assign(id, card); });
            if (!peer) return;
            PeerPresence presence;
            presence.deviceID = id;
            presence.label = "Mac " + id;
            presence.kind = kind;
            presence.connected = connected;
            presence.canAcknowledgeDispatch = acknowledges;
            store().modifyMeshPeers([&](auto& peers) { peers.push_back(presence); });
        });
    }
    RunnerPresence card(std::int64_t active, bool holdsProject = true,
                        PeerKind kind = PeerKind::mac()) const {
        RunnerPresence c;
        c.hostName = "card name";
        c.kind = kind;
        c.canRunAgents = true;
        c.acceptsMeshDispatch = true;
        c.activeSessionCount = active;
        c.canCreateProjects = true;
        if (holdsProject)
            c.projects.push_back(ProjectDescriptor{.projectID = ProjectID("parser-there"),
                                                   .name = "Parser",
                                                   .rootCommitSHA = rootCommit,
                                                   .normalizedRemote = std::nullopt,
                                                   .defaultBranch = "main"});
        return c;
    }

    // Runs the dispatch, moving the clock on a second at a time until it ends.
    std::optional<std::pair<std::string, SessionID>> dispatch(const std::string& message = "Fix the parser") {
        std::optional<std::optional<std::pair<std::string, SessionID>>> outcome;
        auto work = store().runners().dispatchChatToMesh(project, message, "opus", std::nullopt, true);
        asio::co_spawn(harness.context, std::move(work),
                       [&](std::exception_ptr, std::optional<std::pair<std::string, SessionID>> placed) {
                           outcome.emplace(std::move(placed));
                       });
        harness.settle();
        for (int waited = 0; !outcome && waited < 400; ++waited)
            advance(1);
        EXPECT_TRUE(outcome) << "the dispatch never ended";
        return outcome ? *outcome : std::nullopt;
    }
    void advance(double step) {
        seconds += step;
        clock->advance(static_cast<std::uint64_t>(step * dispatchSecond));
        harness.settle();
    }

    std::vector<std::string> messages(MeshDiagnosticsCategory category = MeshDiagnosticsCategory::dispatch) {
        return harness.onMainValue([&] {
            std::vector<std::string> out;
            for (const MeshDiagnosticsEvent& e : store().meshDiagnostics()->events())
                if (e.category == category) out.push_back(e.message + (e.detail ? " | " + *e.detail : ""));
            return out;
        });
    }
    std::vector<MeshDispatchRecord> parked() {
        return std::dynamic_pointer_cast<MeshDispatchPersisting>(database)->queuedMeshDispatches();
    }

    testing::TempDir tmp{"mesh-dispatch"};
    std::filesystem::path repo;
    std::string rootCommit;
    double seconds = 5000;
    AppStoreHarness harness;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<ScriptedHosts> hosts;
    Project project;
};

// ---------------------------------------------------------------------------------------------
// Presence

WireCast presenceCast(const std::string& host, const RunnerPresence& card, std::uint64_t seq) {
    return WireCast{.originHostID = host,
                    .channel = std::string(MeshCastChannel::runnerPresence),
                    .castSeq = seq,
                    .mode = CastMode::state(),
                    .key = host,
                    .typeID = std::string(RunnerPresence::typeID),
                    .payload = CBOREncoder().encode(card),
                    .deleted = false,
                    .sentAt = Date::fromReferenceSeconds(1)};
}

TEST(MeshDispatchPresence, ThisComputersCardIsPublishedOnceTwoSecondsAfterTheLastTrigger) {
    DispatchRig rig;
    auto casts = std::dynamic_pointer_cast<CastPersisting>(rig.database);
    auto published = [&] {
        return casts->castsAfter("self", std::string(MeshCastChannel::runnerPresence), 0).size();
    };
    // Loading the projects asked for one already; the triggers below replace it.
    for (int trigger = 0; trigger < 3; ++trigger) {
        rig.harness.onMainSettled([&] { rig.store().runners().publishRunnerPresence(); });
        rig.advance(1);
    }
    EXPECT_EQ(published(), 0u);
    rig.advance(1);
    EXPECT_EQ(published(), 1u);
    rig.advance(10);
    EXPECT_EQ(published(), 1u);

    // The card folds back into the map, with the project's identity probed from git.
    const std::optional<RunnerPresence> own = rig.harness.onMainValue([&]() -> std::optional<RunnerPresence> {
        auto found = rig.store().runnerPresenceByHost().find("self");
        if (found == rig.store().runnerPresenceByHost().end()) return std::nullopt;
        return found->second;
    });
    ASSERT_TRUE(own);
    EXPECT_EQ(own->hostName, "Studio");
    EXPECT_TRUE(own->acceptsMeshDispatch);
    EXPECT_FALSE(own->maxConcurrent);
    ASSERT_EQ(own->projects.size(), 1u);
    EXPECT_EQ(own->projects[0].rootCommitSHA, rig.rootCommit);
    EXPECT_EQ(own->projects[0].normalizedRemote, "git.example.com/team/parser");
    // Its own card never makes a dispatch possible.
    EXPECT_FALSE(
        rig.harness.onMainValue([&] { return rig.store().runners().meshDispatchAvailable(rig.project); }));
}

TEST(MeshDispatchPresence, CardsAreLoggedWhenTheyChangeAndOnlyValidOnesSetOffTheFollowUps) {
    DispatchRig rig;
    RunnerPresence card = rig.card(2, false);
    card.acceptsMeshDispatch = false;
    card.canCreateProjects = false;
    rig.harness.onMainSettled(
        [&] { AppStoreRunnerPresenceTestAccess::update(rig.store(), {presenceCast("mac-b", card, 1)}); });
    EXPECT_EQ(
        rig.messages(MeshDiagnosticsCategory::presence),
        (std::vector<std::string>{"presence: card name 2/\u221e active | dispatch off \u00b7 0 project(s)"}));

    // The same card again is kept without a line; a newer stamp alone is a change.
    rig.harness.onMainSettled(
        [&] { AppStoreRunnerPresenceTestAccess::update(rig.store(), {presenceCast("mac-b", card, 2)}); });
    EXPECT_EQ(rig.messages(MeshDiagnosticsCategory::presence).size(), 1u);
    card.updatedAt = Date::fromReferenceSeconds(99);
    card.canCreateProjects = true;
    card.maxConcurrent = 4;
    rig.harness.onMainSettled(
        [&] { AppStoreRunnerPresenceTestAccess::update(rig.store(), {presenceCast("mac-b", card, 3)}); });
    EXPECT_EQ(rig.messages(MeshDiagnosticsCategory::presence).back(),
              "presence: card name 2/4 active | dispatch off \u00b7 0 project(s) \u00b7 can clone");

    // Only undecodable or foreign casts: nothing follows, not even a rebalancing sweep.
    rig.harness.onMainSettled([&] {
        if (const auto& sweep = rig.store().runners().spanfieldRebalanceSweepTask()) sweep->cancel();
        rig.store().runners().stateForTesting().setSpanfieldRebalanceSweepTask(std::nullopt);
    });
    WireCast broken = presenceCast("mac-c", card, 1);
    broken.payload = {0xff, 0x00};
    WireCast unkeyed = presenceCast("mac-d", card, 1);
    unkeyed.key.reset();
    WireCast foreign = presenceCast("mac-e", card, 1);
    foreign.typeID = "morvane.other.v1";
    rig.harness.onMainSettled([&] {
        AppStoreRunnerPresenceTestAccess::update(rig.store(), {broken, unkeyed, foreign});
    });
    EXPECT_FALSE(rig.harness.onMainValue(
        [&] { return rig.store().runners().spanfieldRebalanceSweepTask().has_value(); }));
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().runnerPresenceByHost().size(); }), 1u);
    // An unchanged valid card does set them off.
    rig.harness.onMainSettled(
        [&] { AppStoreRunnerPresenceTestAccess::update(rig.store(), {presenceCast("mac-b", card, 4)}); });
    EXPECT_TRUE(rig.harness.onMainValue(
        [&] { return rig.store().runners().spanfieldRebalanceSweepTask().has_value(); }));
}

TEST(MeshDispatchPresence, OnlyALinkedAcknowledgingComputerHoldingTheProjectMakesADispatchAvailable) {
    struct Row {
        std::string name;
        bool accepts = true, connected = true, acknowledges = true, peer = true;
        PeerKind kind = PeerKind::mac();
        std::optional<std::string> root; // the card's root commit; "same" for this project's
        std::string projectID = "parser-there";
        bool available;
    };
    const std::vector<Row> rows = {
        {.name = "linked computer with the same repository", .root = "same", .available = true},
        {.name = "declines dispatch", .accepts = false, .root = "same", .available = false},
        {.name = "not linked now", .connected = false, .root = "same", .available = false},
        {.name = "cannot acknowledge", .acknowledges = false, .root = "same", .available = false},
        {.name = "not among the peers", .peer = false, .root = "same", .available = false},
        {.name = "a phone", .kind = PeerKind::iphone(), .root = "same", .available = false},
        {.name = "other repository", .root = "0000", .available = false},
        {.name = "same project id only", .projectID = "parser-here", .available = true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DispatchRig rig;
        RunnerPresence card = rig.card(0);
        card.acceptsMeshDispatch = row.accepts;
        card.kind = row.kind;
        card.projects[0].projectID = ProjectID(row.projectID);
        card.projects[0].rootCommitSHA =
            row.root ? std::optional<std::string>(*row.root == "same" ? rig.rootCommit : *row.root)
                     : std::nullopt;
        rig.addHost("mac-b", card, row.connected, row.acknowledges, row.peer, row.kind);
        // Probed first, so that the repository's identity is what matches.
        rig.harness.run([](AppStore& store) -> asio::awaitable<void> {
            co_await store.runners().projectDescriptors();
        }(rig.store()));
        EXPECT_EQ(
            rig.harness.onMainValue([&] { return rig.store().runners().meshDispatchAvailable(rig.project); }),
            row.available);
    }
}

TEST(MeshDispatchPresence, TheCloudRunnerServiceMakesADispatchPossibleWithNoComputerAvailable) {
    DispatchRig rig;
    EXPECT_FALSE(
        rig.harness.onMainValue([&] { return rig.store().runners().meshDispatchPossible(rig.project); }));
    rig.harness.settings.set(std::string(RunnerSettings::serviceEnabledKey), true);
    EXPECT_TRUE(
        rig.harness.onMainValue([&] { return rig.store().runners().meshDispatchPossible(rig.project); }));
    EXPECT_FALSE(
        rig.harness.onMainValue([&] { return rig.store().runners().meshDispatchAvailable(rig.project); }));

    // An archived project is missing from the card.
    Project archived = rig.project;
    archived.id = ProjectID("old");
    archived.name = "Old";
    archived.archivedAt = Date::fromReferenceSeconds(2);
    rig.database->saveProject(archived);
    rig.harness.run(rig.store().loadProjects());
    const std::vector<ProjectDescriptor> described =
        rig.harness.result(rig.store().runners().projectDescriptors());
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].projectID, rig.project.id);
}

// ---------------------------------------------------------------------------------------------
// Placement

TEST(MeshDispatch, TheLightestHostHoldingTheProjectTakesTheChatAndItOpens) {
    DispatchRig rig;
    rig.addHost("mac-busy", rig.card(6));
    rig.addHost("mac-light", rig.card(1));
    const auto placed = rig.dispatch();
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->first, "mac-light");
    EXPECT_EQ(placed->second, SessionID("chat-on-mac-light"));
    ASSERT_EQ(rig.hosts->starts.size(), 1u);
    const StartChatRequest& request = rig.hosts->starts[0].second;
    EXPECT_EQ(request.projectID, ProjectID("parser-there"));
    EXPECT_EQ(request.spanfieldOriginDeviceID, "self");
    EXPECT_EQ(request.model, "opus");
    EXPECT_EQ(request.auto_, true);
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().openSessionID(); }),
              SessionID("chat-on-mac-light"));
    // The host's lists are asked for at once, and nothing is parked.
    EXPECT_EQ(rig.hosts->sent.size(), 3u);
    EXPECT_TRUE(rig.parked().empty());
    EXPECT_EQ(rig.messages(), (std::vector<std::string>{"Spanfield dispatch: new chat in Parser",
                                                        "dispatch \u2192 Mac mac-light",
                                                        "chat started on Mac mac-light | session chat-on-"}));
}

TEST(MeshDispatch, ASilentHostGetsTheSameRequestTwiceAndADecliningOneIsNamedInTheError) {
    DispatchRig rig;
    rig.addHost("mac-a", rig.card(0));
    rig.addHost("mac-b", rig.card(1));
    rig.addHost("mac-c", rig.card(2));
    rig.hosts->hosts["mac-a"].chat = HostScript::Answer::silent;
    rig.hosts->hosts["mac-b"].chat = HostScript::Answer::decline;
    const auto placed = rig.dispatch();
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->first, "mac-c");
    ASSERT_EQ(rig.hosts->starts.size(), 4u);
    EXPECT_EQ(rig.hosts->starts[0].first, "mac-a");
    EXPECT_EQ(rig.hosts->starts[1].first, "mac-a");
    EXPECT_EQ(rig.hosts->starts[0].second.requestID, rig.hosts->starts[1].second.requestID);
    EXPECT_NE(rig.hosts->starts[2].second.requestID, rig.hosts->starts[0].second.requestID);
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().lastError(); }),
              "Mac mac-b: This host isn't accepting mesh dispatches.");
    const std::vector<std::string> log = rig.messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "no ack from Mac mac-a \u2014 trying next candidate"),
              log.end());
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "Mac mac-b declined dispatch \u2014 trying next candidate | This host isn't accepting mesh "
                  "dispatches."),
        log.end());
    // The silent host answering at last finds no waiter and changes nothing.
    rig.harness.onMainSettled([&] {
        rig.store().handleChatStarted(WireChatStarted{.requestID = *rig.hosts->starts[0].second.requestID,
                                                      .sessionID = SessionID("late"),
                                                      .error = std::nullopt});
    });
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().openSessionID(); }),
              SessionID("chat-on-mac-c"));
}

TEST(MeshDispatch, NobodyTakingTheChatParksItDurablyAndCountsWhoDeclined) {
    DispatchRig rig;
    rig.addHost("mac-a", rig.card(0));
    rig.addHost("mac-b", rig.card(1));
    rig.addHost("mac-away", rig.card(0), /*connected=*/false);
    rig.hosts->hosts["mac-a"].chat = HostScript::Answer::decline;
    rig.hosts->hosts["mac-b"].chat = HostScript::Answer::decline;
    rig.hosts->hosts["mac-b"].declineText = "No such project on this host.";
    EXPECT_FALSE(rig.dispatch("Fix the parser\nand its tests"));
    const std::vector<std::string> log = rig.messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "dispatch unplaced: no eligible host | 3 candidate(s) known, 2 declined");
    EXPECT_EQ(log.back(), "no Spanfield host free \u2014 chat parked durably | Parser");
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().lastError(); }),
              "Mac mac-b: No such project on this host.");

    const std::vector<MeshDispatchRecord> parked = rig.parked();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].message, "Fix the parser\nand its tests");
    EXPECT_EQ(parked[0].model, "opus");
    EXPECT_EQ(parked[0].auto_, true);
    rig.harness.onMainSettled([&] {
        EXPECT_EQ(rig.store().queuedMeshDispatchCount(), 1);
        ASSERT_EQ(rig.store().pendingSpanfieldDispatches().size(), 1u);
        const PendingSpanfieldDispatch& row = rig.store().pendingSpanfieldDispatches()[0];
        EXPECT_EQ(row.id, parked[0].id);
        EXPECT_TRUE(row.waitingForRunner);
        EXPECT_EQ(row.titleLine(), "Fix the parser");
        EXPECT_EQ(rig.store().openChat().pendingSpanfieldStatus(row),
                  "Waiting for a runner to free up\u2026");
        ASSERT_TRUE(rig.store().openPendingSpanfield());
        EXPECT_FALSE(rig.store().openSessionID());
    });

    // A host coming back takes it on the next retry, without opening it, and the row goes.
    rig.hosts->hosts["mac-a"].chat = HostScript::Answer::accept;
    rig.harness.onMainSettled([&] { rig.store().setOpenPendingSpanfield(std::nullopt); });
    rig.harness.run(rig.store().runners().retryQueuedMeshDispatches());
    EXPECT_TRUE(rig.parked().empty());
    rig.harness.onMainSettled([&] {
        EXPECT_TRUE(rig.store().pendingSpanfieldDispatches().empty());
        EXPECT_FALSE(rig.store().openSessionID());
        EXPECT_EQ(rig.store().queuedMeshDispatchCount(), 0);
    });
    EXPECT_EQ(rig.messages().back(), "parked dispatch placed | Parser");
}

TEST(MeshDispatch, AHostWithoutTheProjectClonesItFromACredentialFreeURLFirst) {
    DispatchRig rig;
    rig.addHost("mac-fresh", rig.card(0, /*holdsProject=*/false));
    rig.hosts->hosts["mac-fresh"].clonedProject = "cloned-parser";
    const auto placed = rig.dispatch();
    ASSERT_TRUE(placed);
    ASSERT_EQ(rig.hosts->clones.size(), 1u);
    EXPECT_EQ(rig.hosts->clones[0].second.gitURL, "https://git.example.com/team/parser.git");
    EXPECT_EQ(rig.hosts->clones[0].second.branch, "main");
    ASSERT_EQ(rig.hosts->starts.size(), 1u);
    EXPECT_EQ(rig.hosts->starts[0].second.projectID, ProjectID("cloned-parser"));
    EXPECT_EQ(rig.messages()[1], "dispatch \u2192 Mac mac-fresh (clone-first)");

    // A clone that fails moves on; with no other host the chat is parked.
    DispatchRig failing;
    failing.addHost("mac-fresh", failing.card(0, false));
    failing.hosts->hosts["mac-fresh"].cloneError = "Clone failed: repository not found";
    EXPECT_FALSE(failing.dispatch());
    EXPECT_EQ(failing.harness.onMainValue([&] { return failing.store().lastError(); }),
              "Mac mac-fresh: Clone failed: repository not found");
    const std::vector<std::string> log = failing.messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "clone on Mac mac-fresh failed \u2014 trying next candidate"),
              log.end());
    EXPECT_EQ(failing.parked().size(), 1u);
}

TEST(MeshDispatch, WithoutAnOriginAHostLackingTheProjectIsNoCandidate) {
    DispatchRig rig(std::nullopt);
    rig.addHost("mac-fresh", rig.card(0, false));
    EXPECT_FALSE(rig.dispatch());
    EXPECT_TRUE(rig.hosts->clones.empty());
    EXPECT_TRUE(rig.hosts->starts.empty());
    const std::vector<std::string> log = rig.messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "dispatch unplaced: no eligible host | 1 candidate(s) known"),
              log.end());
}

TEST(MeshDispatch, AnUnidentifiableProjectIsRefusedAndNothingParked) {
    DispatchRig rig;
    Project unknown = rig.project;
    unknown.id = ProjectID("not-loaded");
    std::optional<std::optional<std::pair<std::string, SessionID>>> outcome;
    outcome.emplace(rig.harness.result(
        rig.store().runners().dispatchChatToMesh(unknown, "Hi", std::nullopt, std::nullopt, false)));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().lastError(); }),
              "Spanfield dispatch: couldn't identify this project's repository.");
    EXPECT_EQ(rig.messages(),
              (std::vector<std::string>{"dispatch failed: repository unidentifiable | Parser"}));
    EXPECT_TRUE(rig.parked().empty());
}

TEST(MeshDispatch, AChatStartedOnACloudRunnerIsMirroredUnderItsProject) {
    DispatchRig rig;
    rig.addHost("runner-1", rig.card(0, true, PeerKind::cloud()), true, true, true, PeerKind::cloud());
    const auto placed = rig.dispatch();
    ASSERT_TRUE(placed);
    rig.harness.onMainSettled([&] {
        auto mirror = rig.store().runners().spanfieldMirrors().find(SessionID("chat-on-runner-1"));
        ASSERT_NE(mirror, rig.store().runners().spanfieldMirrors().end());
        EXPECT_EQ(mirror->second.originProjectID, rig.project.id);
    });
}

TEST(MeshDispatch, BelowTheFleetCapARunnerIsProvisionedForTheParkedChat) {
    DispatchRig rig;
    rig.harness.settings.set(std::string(RunnerSettings::serviceEnabledKey), true);
    // No runner pool answers here: the provisioning fails and the row says why.
    rig.harness.settings.set(std::string(RunnerSettings::controlURLKey), std::string("http://127.0.0.1:9"));
    EXPECT_FALSE(rig.dispatch());
    std::vector<std::string> log = rig.messages();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Spanfield fleet below cap \u2014 auto-provisioning another cloud runner | Parser"),
              log.end());
    for (int i = 0; i < 200 && rig.harness.onMainValue([&] {
             return rig.store().runners().runnerProvisionPhase().tag() != "failed";
         });
         ++i)
        rig.advance(1);
    rig.advance(1);
    rig.harness.onMainSettled([&] {
        ASSERT_EQ(rig.store().pendingSpanfieldDispatches().size(), 1u);
        const PendingSpanfieldDispatch& row = rig.store().pendingSpanfieldDispatches()[0];
        EXPECT_FALSE(row.waitingForRunner);
        ASSERT_TRUE(row.failure);
        EXPECT_EQ(rig.store().openChat().pendingSpanfieldStatus(row), *row.failure);
    });
    log = rig.messages();
    EXPECT_EQ(log.back().rfind("cloud runner auto-provision failed", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Parked chats and their rows

TEST(MeshDispatchParked, TheUserRemovesAParkedChatAndTheRowsFollowTheirRules) {
    DispatchRig rig;
    auto queue = std::dynamic_pointer_cast<MeshDispatchPersisting>(rig.database);
    queue->enqueueMeshDispatch(MeshDispatchRecord{.id = "older",
                                                  .projectID = rig.project.id,
                                                  .message = "A",
                                                  .createdAt = Date::fromReferenceSeconds(10)});
    queue->enqueueMeshDispatch(MeshDispatchRecord{.id = "newer",
                                                  .projectID = rig.project.id,
                                                  .message = "B",
                                                  .createdAt = Date::fromReferenceSeconds(20)});
    std::vector<MeshDispatchRecord> listed =
        rig.harness.result(rig.store().runners().queuedMeshDispatchRecords());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "older");
    rig.harness.run(rig.store().runners().removeQueuedMeshDispatch("older"));
    rig.harness.run(rig.store().runners().removeQueuedMeshDispatch("never-parked"));
    listed = rig.harness.result(rig.store().runners().queuedMeshDispatchRecords());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "newer");
    EXPECT_EQ(rig.messages(), (std::vector<std::string>{"parked dispatch removed by user",
                                                        "parked dispatch removed by user"}));
    EXPECT_EQ(rig.harness.onMainValue([&] { return rig.store().queuedMeshDispatchCount(); }), 1);

    auto row = [&](std::string id) {
        return PendingSpanfieldDispatch{.id = std::move(id),
                                        .projectID = rig.project.id,
                                        .message = "M",
                                        .createdAt = Date::fromReferenceSeconds(1),
                                        .waitingForRunner = false};
    };
    rig.harness.onMainSettled([&] {
        AppStore& store = rig.store();
        store.openChat().openPendingSpanfieldDispatch(row("x"));
        store.openChat().openPendingSpanfieldDispatch(row("y"));
        store.openChat().openPendingSpanfieldDispatch(row("x")); // replaces, and moves to the end
        ASSERT_EQ(store.pendingSpanfieldDispatches().size(), 2u);
        EXPECT_EQ(store.pendingSpanfieldDispatches()[1].id, "x");
        EXPECT_EQ(store.openPendingSpanfield()->id, "x");

        store.openChat().reopenPendingSpanfield("unknown");
        EXPECT_EQ(store.openPendingSpanfield()->id, "x");

        // Failing a listed one while another is open changes only the list...
        store.openChat().reopenPendingSpanfield("y");
        store.openChat().failPendingSpanfield("x", "No runner");
        EXPECT_EQ(store.pendingSpanfieldDispatches()[1].failure, "No runner");
        EXPECT_FALSE(store.openPendingSpanfield()->failure);
        // ...and one open but no longer listed changes only the card.
        store.modifyPendingSpanfieldDispatches([](auto& list) { list.clear(); });
        store.openChat().failPendingSpanfield("y", "Gone");
        EXPECT_EQ(store.openPendingSpanfield()->failure, "Gone");

        store.openChat().openPendingSpanfieldDispatch(row("z"));
        store.openChat().removePendingSpanfield("y");
        EXPECT_EQ(store.openPendingSpanfield()->id, "z");

        // The phase of the one provisioning, for rows that do not wait.
        const std::vector<std::pair<AppStore::RunnerProvisionPhase, std::string>> phases = {
            {AppStore::RunnerProvisionPhase::idle(), "Provisioning a cloud runner\u2026"},
            {AppStore::RunnerProvisionPhase::booting(), "Provisioning a cloud runner\u2026"},
            {AppStore::RunnerProvisionPhase::pairing(), "Runner ready \u2014 joining the mesh\u2026"},
            {AppStore::RunnerProvisionPhase::joined(), "Runner joined \u2014 starting your chat\u2026"},
            {AppStore::RunnerProvisionPhase::failed("Fleet full"), "Fleet full"},
        };
        for (const auto& [phase, status] : phases) {
            store.runners().stateForTesting().setRunnerProvisionPhase(phase);
            EXPECT_EQ(store.openChat().pendingSpanfieldStatus(row("p")), status);
        }
    });
}

TEST(MeshDispatchParked, TheAcceptSettingReadsTrueUnlessFalseIsStored) {
    InMemorySettingsStore settings;
    EXPECT_TRUE(MeshDispatchSettings::acceptsDispatch(settings));
    settings.set(std::string(MeshDispatchSettings::acceptsKey), std::string("no"));
    EXPECT_TRUE(MeshDispatchSettings::acceptsDispatch(settings));
    MeshDispatchSettings::setAcceptsDispatch(settings, false);
    EXPECT_FALSE(MeshDispatchSettings::acceptsDispatch(settings));
}

} // namespace
} // namespace morvane
