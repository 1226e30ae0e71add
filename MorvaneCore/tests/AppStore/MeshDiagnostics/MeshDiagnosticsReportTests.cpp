// The mesh diagnostics report as the report built alone over the state, remote access and the
// runners writes it, over real SQLite: its exact layout without a mesh, the debug trail, the relay
// address without its password, each section for a peer, a transfer, a parked dispatch and cloud
// chats managed here, the relay's room log and the runner pool against their stand-ins, and what
// never goes into it (the parked chats' messages).

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../MeshStore/MeshStoreSupport/CloudServiceStandIn.h"
#include "../../Process/ProcessTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../../Transport/Support/RelayStandIn.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "../StoredChats.h"
#include "DiagnosticsReportText.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::CloudServiceStandIn;
using testing::DomainRig;
using testing::DomainTestState;
using testing::noKeychain;
using testing::RelayStandIn;
using testing::reportAt;
using testing::reportNow;
using testing::section;
using testing::TempDir;

// The report over the state, remote access and the runners, on a main loop the test runs by
// hand; the state's metadata is a real SQLite file and its settings are the test's own, which it
// may set before the report is made.
class MeshDiagnosticsAlone : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("XDG_DATA_HOME", (tmp.path / "data").string());
        // The default relay must never be dialled from a test.
        environment.set(std::string(ServiceEndpoints::relayURLSetting), std::nullopt);
    }
    void TearDown() override {
        if (rig) rig->destroy();
    }

    void makeReportStore(std::shared_ptr<Keychain> secrets = nullptr) {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.now = [] { return Date::fromUnixSeconds(reportNow); };
        arguments.calendar = date::locate_zone("Asia/Kolkata");
        arguments.secrets = std::move(secrets);
        rig = std::make_unique<DomainRig>(arguments);
        rig->loop.state = DomainTestState::create(rig->loop.context, storedSettings, std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        rig->add<MeshDiagnostics, RemoteAccess, Runners>(
            "MeshDiagnostics", [this](const DomainRegistry::Dependencies& deps) {
                return std::make_unique<MeshDiagnostics>(rig->state(),
                                                         MeshDiagnostics::Services{
                                                             .remoteAccess = deps.get<RemoteAccess>(),
                                                             .runners = deps.get<Runners>(),
                                                         });
            });
        rig->build();
        onMain([&] { rig->get<RemoteAccess>().stateForTesting().setSyncHostName("Studio"); });
    }

    DomainTestState& state() { return rig->state(); }
    Runners& runners() { return rig->get<Runners>(); }
    InMemorySettingsStore& settings() { return storedSettings; }
    void onMain(const std::function<void()>& step) { testing::runBounded(rig->loop.context, runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    template <class T> T run(boost::asio::awaitable<T> work) {
        return testing::runBounded(rig->loop.context, std::move(work));
    }

    std::string report(bool detailed) {
        MeshDiagnostics& diagnostics = rig->get<MeshDiagnostics>();
        return run(detailed ? diagnostics.exportDetailedSpanfieldDiagnostics()
                            : diagnostics.exportMeshDiagnostics());
    }

    static std::string appLine() {
        const std::string version(BuildStamp::appVersion());
        const std::string build(BuildStamp::buildNumber());
        return "App: " + (version.empty() ? "?" : version) + " (" + (build.empty() ? "?" : build) +
               ")  Host: Studio";
    }
    std::string trailPath() const { return (tmp.path / "data" / "Morvane" / "SpanfieldMesh.log").string(); }

    TempDir tmp;
    gittest::ScopedEnvironment environment;
    InMemorySettingsStore storedSettings;
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
    std::unique_ptr<DomainRig> rig;
};

TEST_F(MeshDiagnosticsAlone, WithoutAMeshBothFormsReadExactlyAndEndInOneLineFeed) {
    makeReportStore();
    bool mirrorsLoaded = false;
    onMain([&] { mirrorsLoaded = runners().spanfieldMirrorsLoaded(); });
    const std::string head = "Morvane Spanfield mesh diagnostics \u2014 exported 2027-01-15T08:00:00Z\n" +
                             appLine() + "\nRoom: " + noKeychain +
                             "\n"
                             "Relay: https://relay.morvane.dev\n"
                             "Mesh debug logging: off\n"
                             "\n"
                             "== Mesh state ==\n"
                             "Spanfield running: false\n"
                             "Active transports: none\n"
                             "\n";
    const std::string tail =
        "== Diagnostics events (this launch, newest last) ==\n"
        "(none recorded)\n"
        "\n"
        "== Debug trail (" +
        trailPath() +
        ") ==\n"
        "(no debug trail on disk \u2014 enable \u201CMesh debug logging\u201D to start one)\n"
        "\n"
        "== Spanfield cloud: relay room log ==\n" +
        noKeychain +
        "\n"
        "\n"
        "== Spanfield cloud: runner pool ==\n" +
        noKeychain + "\n";
    EXPECT_EQ(report(false), head + tail);

    const std::string detail = "== Spanfield sessions managed here ==\n"
                               "Rebalance cooldown: 120s  margin: 0.15  sweep armed: false\n"
                               "(none \u2014 no Spanfield-managed session runs on this host)\n"
                               "\n"
                               "== Dispatch candidates (scorer inputs) ==\n"
                               "(no presence cards \u2014 nothing on the mesh is dispatchable right now)\n"
                               "\n"
                               "== Parked dispatch queue (durable) ==\n"
                               "(empty)\n"
                               "\n"
                               "== Pending Spanfield dispatches (this launch) ==\n"
                               "(none)\n"
                               "\n"
                               "== Spanfield session mirrors ==\n"
                               "Loaded from defaults: " +
                               std::string(mirrorsLoaded ? "true" : "false") +
                               "\n"
                               "(none \u2014 nothing dispatched from this host)\n"
                               "\n"
                               "== Active session transfers ==\n"
                               "(none in flight)\n"
                               "\n"
                               "== Event totals since launch ==\n"
                               "Retained 0/500 events\n"
                               "  peer: 0\n"
                               "  presence: 0\n"
                               "  cast: 0\n"
                               "  approval: 0\n"
                               "  dispatch: 0\n"
                               "  rebalance: 0\n"
                               "  transfer: 0\n"
                               "\n";
    std::string detailedHead = head;
    detailedHead.replace(0, std::string("Morvane Spanfield ").size(), "Morvane Spanfield detailed ");
    EXPECT_EQ(report(true), detailedHead + detail + tail);
}

TEST_F(MeshDiagnosticsAlone, TheDebugTrailAndItsPreviousGenerationGoIntoTheirForms) {
    settings().set(MeshDebugLog::enabledKey, true);
    makeReportStore();
    const std::filesystem::path folder = tmp.path / "data" / "Morvane";
    onMain([&] {
        state().meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::warning,
                                          "No host took the chat", std::string("all busy"), reportAt(1));
    });
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SpanfieldMesh.previous.log") << "[2027-01-14 10:00:00.000] [info] peer: older\n";

    const std::string plain = report(false);
    EXPECT_NE(plain.find("Mesh debug logging: on\n"), std::string::npos);
    const std::optional<std::vector<std::string>> trail =
        section(plain, "== Debug trail (" + trailPath() + ") ==");
    ASSERT_TRUE(trail) << plain;
    ASSERT_EQ(trail->size(), 1u) << plain;
    EXPECT_TRUE(trail->front().ends_with("] [warning] dispatch: No host took the chat \u2014 all busy"))
        << trail->front();
    EXPECT_EQ(plain.find("previous generation"), std::string::npos);

    const std::string detailed = report(true);
    const std::string previousHeader =
        "== Debug trail, previous generation (" + (folder / "SpanfieldMesh.previous.log").string() + ") ==";
    EXPECT_EQ(section(detailed, previousHeader),
              (std::vector<std::string>{"[2027-01-14 10:00:00.000] [info] peer: older"}));
    // The previous generation comes before the current one.
    EXPECT_LT(detailed.find(previousHeader), detailed.find("== Debug trail (" + trailPath()));
}

TEST_F(MeshDiagnosticsAlone, TheRelayAddressLosesItsPasswordAndToken) {
    settings().set(std::string(ServiceEndpoints::relayURLSetting),
                   std::string("https://ops:hunter2@relay.example.com/base?token=s3cr3tT0ken"));
    makeReportStore();
    const std::string text = report(true);
    // Over https the user information is the credential, the user's name with it.
    EXPECT_NE(text.find("\nRelay: https://***@relay.example.com/base?token=***\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("//ops"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3tT0ken"), std::string::npos) << text;
}

// The report over the chats and transfers a start-up would bring back, which the test lays in the
// state itself: the project listed, each stored chat live with a controller over its transcript,
// the mirrors loaded, and the transfers and parked chats left in the database.
class MeshDiagnosticsReportTest : public MeshDiagnosticsAlone {
protected:
    void SetUp() override {
        MeshDiagnosticsAlone::SetUp();
        project = testing::saveStoredChatsProject(*database, tmp.path / "repo");
    }
    void TearDown() override {
        shutDownChats();
        MeshDiagnosticsAlone::TearDown();
    }

    // The report's domains over a fresh state, with every chat stored so far live in it.
    void makeReportStore(std::shared_ptr<Keychain> secrets = nullptr) {
        MeshDiagnosticsAlone::makeReportStore(std::move(secrets));
        std::map<SessionID, std::shared_ptr<SessionController>> live;
        for (const Session& chat : stored) {
            SessionController::Arguments arguments{
                .session = chat,
                .backend = std::make_shared<testing::ScriptedBackend>(),
                .transcript = std::make_shared<TranscriptWriter>(
                    TranscriptWriter::AppendingTo{.url = chat.transcriptPath, .lastSeq = chat.lastSeq}),
                .project = project,
            };
            auto executor = rig->loop.context.get_executor();
            live[chat.id] =
                SessionController::create(executor, executor, rig->loop.settings, std::move(arguments));
        }
        onMain([&] {
            state().setProjects({project});
            state().setProjectsByID({{project.id, project}});
            state().setControllers(live);
            runners().loadSpanfieldMirrors();
        });
    }
    void freshReportStore() {
        if (rig) {
            shutDownChats();
            rig->destroy();
            rig.reset();
        }
        makeReportStore();
    }
    void shutDownChats() {
        if (!rig) return;
        testing::shutDownControllers(rig->loop.context, state());
    }

    // A stored chat of this computer's, awaiting input.
    Session saveChat(const std::string& id, const std::vector<std::string>& userTexts) {
        Session chat =
            testing::saveStoredChatOfTexts(*database, tmp.path / "sessions", project, id, userTexts);
        stored.push_back(chat);
        return chat;
    }
    // A stored chat another device dispatched here.
    Session saveCloudChat(const std::string& id, const std::string& title, const std::string& origin,
                          bool archived = false) {
        Session chat =
            testing::saveStoredChatOfTexts(*database, tmp.path / "sessions", project, id, {"hello"});
        chat.title = title;
        chat.spanfieldOriginDeviceID = origin;
        chat.archived = archived;
        database->saveSession(chat);
        stored.push_back(chat);
        return chat;
    }

    Project project;
    std::vector<Session> stored;
};

TEST_F(MeshDiagnosticsReportTest, EachMeshStateFillsItsSections) {
    using Sections = std::map<std::string, std::vector<std::string>>;
    struct Case {
        std::string name;
        std::function<void()> setUp;
        Sections expected;
        std::vector<std::string> absent; // texts the report must not hold
    };
    const std::vector<Case> cases = {
        {"a peer",
         [&] {
             onMain([&] {
                 RemoteAccess& remote = rig->get<RemoteAccess>();
                 remote.stateForTesting().setSyncRunning(true);
                 remote.stateForTesting().setSyncHostID(std::string("own-host-0123456789"));
                 remote.stateForTesting().setSyncActiveTransports(
                     {SyncTransportHint::relay, SyncTransportHint::lan});
                 remote.stateForTesting().setSyncTransportHealth(
                     {{SyncTransportHint::relay, "dial failed"}, {SyncTransportHint::lan, "listening"}});
                 PeerPresence air;
                 air.deviceID = "peer-air-0123456789abcdef";
                 air.label = "Air";
                 air.connected = true;
                 air.transport = SyncTransportHint::lan;
                 air.canAcknowledgeDispatch = true;
                 PeerPresence unknownLink = air;
                 unknownLink.deviceID = "peer-mini-0123456789";
                 unknownLink.label = "Mini";
                 unknownLink.transport = std::nullopt;
                 PeerPresence asleep = air;
                 asleep.deviceID = "peer-old";
                 asleep.label = "Old";
                 asleep.connected = false;
                 state().setMeshPeers({air, unknownLink, asleep});

                 RunnerPresence own;
                 own.hostName = "Studio";
                 own.acceptsMeshDispatch = true;
                 own.activeSessionCount = 1;
                 own.projects = {ProjectDescriptor{}};
                 RunnerPresence airCard;
                 airCard.hostName = "Air";
                 airCard.canRunAgents = true;
                 airCard.activeSessionCount = 2;
                 airCard.backends = {BackendID::codex, BackendID::claudeCode};
                 airCard.updatedAt = reportAt(42.7);
                 RunnerPresence runner;
                 runner.hostName = "Runner";
                 runner.kind = PeerKind::cloud();
                 runner.activeSessionCount = 1;
                 runner.maxConcurrent = 0;
                 runner.canCreateProjects = true;
                 runner.updatedAt = reportAt(5);
                 state().setRunnerPresenceByHost({{"own-host-0123456789", own},
                                                  {"peer-air-0123456789abcdef", airCard},
                                                  {"cloud-runner-1", runner}});
                 state().meshDiagnostics()->record(MeshDiagnosticsCategory::peer,
                                                   MeshDiagnosticsLevel::warning, "peer disconnected: Old",
                                                   std::string("timed out"), reportAt(4.75));
                 state().meshDiagnostics()->record(
                     MeshDiagnosticsCategory::presence, MeshDiagnosticsLevel::info,
                     "presence: Air 2/\u221E active", std::nullopt, reportAt(2));
             });
         },
         {{"== Mesh state ==",
           {"Spanfield running: true", "Active transports: Direct (LAN), Relay",
            "Health Direct (LAN): listening", "Health Relay: dial failed",
            "Peer Air [peer-air-012] connected via Direct (LAN)", "Peer Mini [peer-mini-01] connected via ?",
            "Peer Old [peer-old] disconnected"}},
          {"== Dispatch candidates (scorer inputs) ==",
           {"This host Studio: load 0.12 (1/\u221E)  accepts true  projects 1",
            "Candidate Runner [cloud-runner] kind PeerKind(rawValue: \"cloud\")",
            "  load 1.00 (1/0)  accepts false  agents false  canClone true",
            "  live false  ack false  transferable false  projects 0  backends ",
            "  presence updated 2027-01-15 13:29:55 (5s ago)",
            "Candidate Air [peer-air-012] kind PeerKind(rawValue: \"mac\")",
            "  load 0.25 (2/\u221E)  accepts false  agents true  canClone false",
            "  live true  ack true  transferable false  projects 0  backends claudeCode,codex",
            "  presence updated 2027-01-15 13:29:17 (42s ago)"}},
          {"== Diagnostics events (this launch, newest last) ==",
           {"[2027-01-15 13:29:55.250] [warning] peer: peer disconnected: Old \u2014 timed out",
            "[2027-01-15 13:29:58.000] [info] presence: presence: Air 2/\u221E active"}},
          {"== Event totals since launch ==",
           {"Retained 2/500 events", "  peer: 1", "  presence: 1", "  cast: 0", "  approval: 0",
            "  dispatch: 0", "  rebalance: 0", "  transfer: 0"}}},
         {}},
        {"a dispatch",
         [&] {
             MeshDispatchRecord parked;
             parked.id = "D-1";
             parked.projectID = project.id;
             parked.message = "Fix the login with token hunter2 \u00E9";
             parked.effort = "high";
             parked.auto_ = false;
             parked.createdAt = reportAt(600);
             database->enqueueMeshDispatch(parked);
             MeshDispatchRecord defaults = parked;
             defaults.id = "D-2";
             defaults.message = "";
             defaults.model = "opus";
             defaults.effort = std::nullopt;
             defaults.auto_ = std::nullopt;
             defaults.createdAt = reportAt(1);
             database->enqueueMeshDispatch(defaults);
             onMain([&] {
                 state().setPendingSpanfieldDispatches(
                     {PendingSpanfieldDispatch{"D-1", project.id, parked.message, reportAt(600), true,
                                               std::nullopt},
                      PendingSpanfieldDispatch{"D-3", project.id, "x", reportAt(60), false,
                                               std::string("no runner")}});
             });
         },
         {{"== Parked dispatch queue (durable) ==",
           {"Dispatch D-1 project project-1 queued 2027-01-15 13:20:00 (600s ago)",
            "  model default  effort high  auto false  message 34 chars (withheld)",
            "Dispatch D-2 project project-1 queued 2027-01-15 13:29:59 (1s ago)",
            "  model opus  effort default  auto default  message 0 chars (withheld)"}},
          {"== Pending Spanfield dispatches (this launch) ==",
           {"Pending D-1 project project-1 created 2027-01-15 13:20:00 (600s ago)",
            "  waitingForRunner true  failure none  message 34 chars (withheld)",
            "Pending D-3 project project-1 created 2027-01-15 13:29:00 (60s ago)",
            "  waitingForRunner false  failure no runner  message 1 chars (withheld)"}}},
         {"hunter2", "Fix the login"}},
        {"cloud chats managed here",
         [&] {
             saveCloudChat("c-b", "Beta", "origin-mac-0123456789");
             saveCloudChat("c-a", "Alpha", "origin-mac-0123456789");
             saveCloudChat("c-z", "Archived", "origin-mac-0123456789", true);
             saveChat("c-local", {"mine"});
             freshReportStore();
             onMain([&] {
                 PeerPresence origin;
                 origin.deviceID = "origin-mac-0123456789";
                 origin.label = "Origin";
                 state().setMeshPeers({origin});
                 runners().stateForTesting().setSpanfieldRebalanceLastAttempt(
                     {{SessionID("c-a"), reportAt(30)}, {SessionID("c-b"), reportAt(200)}});
                 runners().stateForTesting().setSpanfieldRebalancingSessions({SessionID("c-b")});
                 runners().stateForTesting().setSpanfieldMirrors(
                     {{SessionID("m-1"),
                       SpanfieldSessionMirror{SessionID("m-1"), project.id, "origin-mac-0123456789",
                                              std::nullopt, reportAt(12)}}});
             });
         },
         {{"== Spanfield sessions managed here ==",
           {"Rebalance cooldown: 120s  margin: 0.15  sweep armed: false",
            "Session c-a \u201CAlpha\u201D [Parser] status awaitingInput",
            "  origin Origin [origin-mac-0] \u2014 excluded from its rebalances",
            "  rebalancing: false  last attempt: 2027-01-15 13:29:30 (30s ago)  cooldown left: 90s",
            "Session c-b \u201CBeta\u201D [Parser] status awaitingInput",
            "  origin Origin [origin-mac-0] \u2014 excluded from its rebalances",
            "  rebalancing: true  last attempt: 2027-01-15 13:26:40 (200s ago)  cooldown left: 0s"}},
          {"== Spanfield session mirrors ==",
           {"Loaded from defaults: true", "Mirror m-1 \u2192 Origin [origin-mac-0]  origin project project-1",
            "  summary not yet seen  refreshed 2027-01-15 13:29:48 (12s ago)"}}},
         {"Archived", "c-local"}},
        // Last: the locks stay in the database for the cases after it.
        {"a transfer",
         [&] {
             SessionTransferLock out;
             out.transferID = "T-1";
             out.sessionID = SessionID("chat-1-moved");
             out.direction = TransferDirection::outbound;
             out.peerDeviceID = "peer-air-0123456789abcdef";
             out.state = SessionTransferState::awaitingReady;
             out.createdAt = reportAt(90);
             out.updatedAt = reportAt(3.9);
             database->beginTransfer(out);
             SessionTransferLock in = out;
             in.transferID = "T-2";
             in.sessionID = SessionID("chat-2-arriving");
             in.direction = TransferDirection::inbound;
             in.peerDeviceID = "unknown-host-99";
             in.state = SessionTransferState::staging;
             database->beginTransfer(in);
             onMain([&] {
                 PeerPresence air;
                 air.deviceID = "peer-air-0123456789abcdef";
                 air.label = "Air";
                 state().setMeshPeers({air});
             });
         },
         {{"== Active session transfers ==",
           {"Transfer T-1 session chat-1-moved outbound Air",
            "  state awaitingReady  opened 2027-01-15 13:28:30 (90s ago)  updated 2027-01-15 13:29:56 (3s "
            "ago)",
            "Transfer T-2 session chat-2-arriving inbound unknown-",
            "  state staging  opened 2027-01-15 13:28:30 (90s ago)  updated 2027-01-15 13:29:56 (3s ago)"}}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshReportStore();
        c.setUp();
        const std::string text = report(true);
        for (const auto& [header, lines] : c.expected)
            EXPECT_EQ(section(text, header), lines) << header << "\n" << text;
        for (const std::string& secret : c.absent)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_TRUE(text.ends_with("\n")) << text;
        EXPECT_FALSE(text.ends_with("\n\n")) << text;
    }
}

TEST_F(MeshDiagnosticsReportTest, TheCloudChatRowsFollowTheirTitlesAndLeaveOutArchivedAndLocalChats) {
    saveCloudChat("c-2", "Same", "origin-a");
    saveCloudChat("c-1", "Same", "origin-b");
    saveCloudChat("c-3", "Other", "origin-a");
    saveCloudChat("c-4", "Gone", "origin-a", true);
    saveChat("c-5", {"mine"});
    makeReportStore();
    onMain([&] {
        runners().stateForTesting().setSpanfieldRebalanceLastAttempt({{SessionID("c-3"), reportAt(119.5)}});
    });
    const std::vector<SpanfieldSessionDiagnostic> rows =
        run(rig->get<MeshDiagnostics>().spanfieldSessionDiagnostics());
    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.push_back(row.sessionID.rawValue());
    // Equal titles keep the order the controllers were visited in (by identifier).
    EXPECT_EQ(ids, (std::vector<std::string>{"c-3", "c-1", "c-2"}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].projectName, "Parser");
    EXPECT_EQ(rows[0].originDeviceID, "origin-a");
    EXPECT_EQ(rows[0].lastRebalanceAttempt, reportAt(119.5));
    EXPECT_DOUBLE_EQ(rows[0].cooldownRemaining, 0.5);
    EXPECT_EQ(rows[1].lastRebalanceAttempt, std::nullopt);
    EXPECT_EQ(rows[1].cooldownRemaining, 0);
}

// The cloud's sections against the relay's and the runner pool's stand-ins, with a keychain that
// holds this computer's identity.
TEST_F(MeshDiagnosticsReportTest, TheCloudSectionsShowTheRoomLogAndThePoolOrWhyNot) {
    std::unique_ptr<RelayStandIn> relay = RelayStandIn::start();
    std::unique_ptr<CloudServiceStandIn> pool = CloudServiceStandIn::start();
    settings().set(std::string(ServiceEndpoints::relayURLSetting), relay->baseURL());
    settings().set(std::string(RunnerSettings::controlURLKey), pool->baseURL());
    std::shared_ptr<Keychain> keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    const std::string hostID = HostIdentityStore(keychain).loadOrCreate().hostID();
    makeReportStore(keychain);
    pool->scriptPool({JSONValue(JSONObject{{"instanceId", JSONValue("i-1")},
                                           {"state", JSONValue("ready")},
                                           {"sessions", JSONValue(2)},
                                           {"epoch", JSONValue(3)}}),
                      JSONValue(JSONObject{{"instanceId", JSONValue("i-2")},
                                           {"state", JSONValue("booting")},
                                           {"stale", JSONValue(true)},
                                           {"epoch", JSONValue(5)}})});
    relay->respond(
        "/v1/relay/roomlog", 200,
        R"({"events":[{"at":1799999990000,"ev":"host joined"},{"at":1799999995500,"ev":"client left"}]})");

    const std::string text = report(false);
    EXPECT_NE(text.find("\nRoom: " + hostID + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRelay: " + relay->baseURL() + "\n"), std::string::npos) << text;
    EXPECT_EQ(section(text, "== Spanfield cloud: relay room log =="),
              (std::vector<std::string>{"[2027-01-15T07:59:50.000Z] host joined",
                                        "[2027-01-15T07:59:55.500Z] client left"}))
        << text;
    const std::optional<std::vector<std::string>> poolLines =
        section(text, "== Spanfield cloud: runner pool ==");
    ASSERT_TRUE(poolLines) << text;
    ASSERT_EQ(poolLines->size(), 3u) << text;
    EXPECT_TRUE(poolLines->at(0).starts_with("Pool ")) << poolLines->at(0);
    EXPECT_TRUE(poolLines->at(0).ends_with("  epoch 7  maxRunners 4")) << poolLines->at(0);
    EXPECT_EQ(poolLines->at(1), "Runner i-1: ready  sessions 2  epoch 3");
    EXPECT_EQ(poolLines->at(2), "Runner i-2: booting (stale)  sessions 0  epoch 5");

    // A room log that fails is shown as such, and the pool is still asked.
    relay->respond("/v1/relay/roomlog", 500, "down");
    pool->scriptPool({});
    const std::string failing = report(false);
    const auto roomLog = section(failing, "== Spanfield cloud: relay room log ==");
    ASSERT_TRUE(roomLog && roomLog->size() == 1u) << failing;
    EXPECT_TRUE(roomLog->front().starts_with("(unavailable: ")) << roomLog->front();
    EXPECT_TRUE(roomLog->front().ends_with(")")) << roomLog->front();
    const auto emptyPool = section(failing, "== Spanfield cloud: runner pool ==");
    ASSERT_TRUE(emptyPool && !emptyPool->empty()) << failing;
    EXPECT_EQ(emptyPool->back(), "(no runners)") << failing;
}

} // namespace
} // namespace morvane
