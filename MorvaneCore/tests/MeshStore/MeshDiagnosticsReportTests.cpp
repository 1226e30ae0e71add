// The mesh diagnostics report as a store over real SQLite writes it over the chats and transfers
// its start-up brought back: each section for a peer, a transfer, a parked dispatch and cloud
// chats managed here, the relay's room log and the runner pool against their stand-ins, and what
// never goes into it (the parked chats' messages).

#include <gtest/gtest.h>

#include <date/tz.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshDiagnostics/DiagnosticsReportText.h"
#include "MeshStoreSupport/CloudServiceStandIn.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SessionTransferLock.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "Support/RelayStandIn.h"

namespace morvane {
namespace {

using testing::AppStoreLiveChatTest;
using testing::CloudServiceStandIn;
using testing::noKeychain;
using testing::RelayStandIn;
using testing::reportAt;
using testing::reportNow;
using testing::section;

class MeshDiagnosticsReportTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        environment.set("XDG_DATA_HOME", (tmp.path / "data").string());
        // The default relay must never be dialled from a test.
        environment.set(std::string(ServiceEndpoints::relayURLSetting), std::nullopt);
    }

    void makeReportStore(std::shared_ptr<Keychain> secrets = nullptr) {
        AppStore::Arguments arguments = storeArguments();
        arguments.now = [] { return Date::fromUnixSeconds(reportNow); };
        arguments.calendar = date::locate_zone("Asia/Kolkata");
        arguments.secrets = std::move(secrets);
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<testing::InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        load();
        onMain([&] { store->remoteAccess().stateForTesting().setSyncHostName("Studio"); });
    }
    void freshReportStore() {
        if (store) {
            TearDown();
            io.restart();
        }
        makeReportStore();
    }

    std::string report(bool detailed) {
        MeshDiagnostics& diagnostics = store->meshDiagnosticsReport();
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

    // A stored chat another device dispatched here.
    Session saveCloudChat(const std::string& id, const std::string& title, const std::string& origin,
                          bool archived = false) {
        Session chat = saveChat(id, {"hello"});
        chat.title = title;
        chat.spanfieldOriginDeviceID = origin;
        chat.archived = archived;
        database->saveSession(chat);
        return chat;
    }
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
                 store->remoteAccess().stateForTesting().setSyncRunning(true);
                 store->remoteAccess().stateForTesting().setSyncHostID(std::string("own-host-0123456789"));
                 store->remoteAccess().stateForTesting().setSyncActiveTransports(
                     {SyncTransportHint::relay, SyncTransportHint::lan});
                 store->remoteAccess().stateForTesting().setSyncTransportHealth(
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
                 store->setMeshPeers({air, unknownLink, asleep});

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
                 store->setRunnerPresenceByHost({{"own-host-0123456789", own},
                                                 {"peer-air-0123456789abcdef", airCard},
                                                 {"cloud-runner-1", runner}});
                 store->meshDiagnostics()->record(MeshDiagnosticsCategory::peer,
                                                  MeshDiagnosticsLevel::warning, "peer disconnected: Old",
                                                  std::string("timed out"), reportAt(4.75));
                 store->meshDiagnostics()->record(MeshDiagnosticsCategory::presence,
                                                  MeshDiagnosticsLevel::info, "presence: Air 2/\u221E active",
                                                  std::nullopt, reportAt(2));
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
                 store->setPendingSpanfieldDispatches(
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
                 store->setMeshPeers({origin});
                 store->runners().stateForTesting().setSpanfieldRebalanceLastAttempt(
                     {{SessionID("c-a"), reportAt(30)}, {SessionID("c-b"), reportAt(200)}});
                 store->runners().stateForTesting().setSpanfieldRebalancingSessions({SessionID("c-b")});
                 store->runners().stateForTesting().setSpanfieldMirrors(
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
        // Last: the locks stay in the database, and a store loaded over them recovers them.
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
                 store->setMeshPeers({air});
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
        store->runners().stateForTesting().setSpanfieldRebalanceLastAttempt(
            {{SessionID("c-3"), reportAt(119.5)}});
    });
    const std::vector<SpanfieldSessionDiagnostic> rows =
        run(store->meshDiagnosticsReport().spanfieldSessionDiagnostics());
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
    settings.set(std::string(ServiceEndpoints::relayURLSetting), relay->baseURL());
    settings.set(std::string(RunnerSettings::controlURLKey), pool->baseURL());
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
