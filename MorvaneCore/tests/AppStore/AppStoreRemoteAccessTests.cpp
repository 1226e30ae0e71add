// Remote access of the store for real: the store's own sync host on its local-network listener,
// a real client connection dialled over loopback and paired through a window the host opened,
// reading the store's chats and answering its approvals; and the bridge's answers where the store
// cannot serve a request.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreLiveChatFixture.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/WireError.h"
#include "RemoteAccess/RemoteAccessDevice.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
using testing::AppStoreLiveChatTest;
using testing::remoteAccessCollect;
using testing::RemoteAccessDevice;
using testing::remoteAccessDial;

// Gives the send callback in the bridge test an awaitable with nothing left to do. The callback
// itself is a plain lambda that records the message when it is called, so no coroutine frame
// depends on the lambda's captures.
asio::awaitable<void> remoteAccessTestsSent() {
    co_return;
}

// Runs a store with remote access on the test's own loop. A test saves its chats, calls
// makeRemoteStore() and load(), and may then start the sync server and pair devices. Network
// progress happens only while the test drives `io`, through run(), settle() or directly, so an
// effect on the other side of a connection has to be waited for, not read straight after a send.
class AppStoreRemoteAccessTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        // Nothing of a test may reach the machine's own DNS-SD daemon, which would announce the
        // listener on the real network: the advertisement finds no bus and is skipped.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        // The transports come from the test's settings alone.
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        // A relay that is enabled dials nothing beyond this machine: nothing listens on port 1.
        environment.set("MORVANE_RELAY_URL", "http://127.0.0.1:1");
        AppStoreLiveChatTest::SetUp();
        // One keychain in the test's folder serves both the store and the test, which lets a test
        // load the host's identity itself and compare it with the one the store reports.
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    // Clients leave first, then the host stops, and the base fixture goes last because both steps
    // still need the loop and the store. The bridge test calls this in its middle and gtest calls
    // it again at the end, so it has to bear a second run: by then `store` is empty and the stop
    // is skipped.
    void TearDown() override {
        for (auto& device : devices)
            if (device->connection) run(device->connection->disconnect());
        if (store) run(store->remoteAccess().stopSyncServer());
        AppStoreLiveChatTest::TearDown();
    }

    // Needs SetUp() to have made the keychain. The replaced services go in right after the store
    // is created, before a test starts the sync server.
    void makeRemoteStore() {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        // Keeps each backend under its chat's id, so that a test can script the very object the
        // store talks to. A second backend for the same chat would replace the first in the map.
        // The lock covers the map because the factory is called by the store, not by the test.
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<testing::InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        // A fixed value, since the approval test compares against a label ending in its first
        // eight characters, "abcdef01".
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        // This build's tailnet node, on this test's loop rather than the process's one node; and
        // no relay redial while a test runs.
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io.get_executor(), unavailableTailnetBackend());
        services.relayRetryDelay = [](int) -> std::chrono::nanoseconds { return std::chrono::minutes(1); };
        onMain([&] { store->remoteAccess().setRemoteAccessServices(std::move(services)); });
    }

    // Reads back the port the listener was given, so the server must be running. Without one it
    // records a failure and returns 0, which lets the calling helper go on to its own error
    // instead of reading an empty optional.
    std::uint16_t lanPort() {
        std::optional<std::uint16_t> port;
        onMain([&] {
            if (const auto& lan = store->remoteAccess().syncLANListener()) port = lan->assignedPort();
        });
        if (!port) ADD_FAILURE() << "the local-network listener has no port";
        return port.value_or(0);
    }

    // A device paired over loopback through a pairing window the store's host opened.
    std::shared_ptr<RemoteAccessDevice> pairDevice(const std::string& label) {
        // The host is copied out as a shared pointer on the main executor, which keeps it alive
        // for the pairing call that follows outside onMain.
        std::shared_ptr<SyncHost> host;
        onMain([&] { host = store->remoteAccess().syncHost(); });
        EXPECT_TRUE(host);
        // A gtest ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded above and null is returned; the caller has to assert on the result.
        if (!host) return nullptr;
        // The window has to be open before the client connects: its payload carries the host's
        // static key and the pairing secret that the connection below is built with.
        PairingPayload payload = run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt));
        auto device = std::make_shared<RemoteAccessDevice>();
        std::shared_ptr<FrameChannel> channel = run(remoteAccessDial(io.get_executor(), lanPort()));
        SyncClientConnection::Settings clientSettings;
        clientSettings.deviceID = device->identity.hostID();
        clientSettings.deviceLabel = label;
        // The scope the device asks for; the test later has it answer an approval.
        clientSettings.scopeClaim = DeviceScope::approve;
        device->connection =
            SyncClientConnection::make(io.get_executor(), channel, device->identity, payload.hostStaticKey,
                                       SyncClientConnection::Mode::pair(payload.pairingSecret),
                                       clientSettings, SyncClientConnection::Timing::standard());
        // Collects into the device's own event list in the background. This function returns
        // before the handshake is done, so callers settle on ready() or closed() before sending
        // anything.
        asio::co_spawn(io, remoteAccessCollect(device->connection->start(), device->events), asio::detached);
        // TearDown() disconnects the devices listed here.
        devices.push_back(device);
        return device;
    }

    void send(const RemoteAccessDevice& device, ClientMsg message) {
        run(device.connection->send(std::move(message)));
    }

    // Copies the log on the main executor, so the result does not change while the store goes on
    // logging.
    std::vector<MeshDiagnosticsEvent> diagnostics() {
        std::vector<MeshDiagnosticsEvent> events;
        onMain([&] {
            events.assign(store->meshDiagnostics()->events().begin(),
                          store->meshDiagnostics()->events().end());
        });
        return events;
    }
    // Takes the first event whose message matches exactly, in log order, and returns a copy;
    // nullopt when there is none.
    static std::optional<MeshDiagnosticsEvent> findEvent(const std::vector<MeshDiagnosticsEvent>& events,
                                                         const std::string& message) {
        for (const auto& event : events)
            if (event.message == message) return event;
        return std::nullopt;
    }

    std::shared_ptr<Keychain> keychain;
    std::vector<std::shared_ptr<RemoteAccessDevice>> devices;
};

// Follows one connection through its whole life: start, pairing, reading, answering an approval, a
// refused answer, and the stop. Each step builds on the state the one before left behind, so the
// order matters.
TEST_F(AppStoreRemoteAccessTest, APairedDeviceReadsTheChatsAnswersAnApprovalAndIsCutAtStop) {
    const Session chat = saveChat("chat", {"first"});
    makeRemoteStore();
    load();
    run(store->remoteAccess().startSyncServer());

    // With the default settings the local network alone listens, used as the host's listener.
    const DeviceIdentity identity = HostIdentityStore(keychain).loadOrCreate();
    onMain([&] {
        EXPECT_FALSE(store->lastError()) << store->lastError().value_or("");
        ASSERT_TRUE(store->remoteAccess().syncHost());
        EXPECT_TRUE(store->remoteAccess().syncRunning());
        // Both getters must return the same object, not just two listeners of one kind; the cast
        // gives the pointers a common type to compare.
        EXPECT_EQ(store->remoteAccess().syncListener(),
                  std::static_pointer_cast<SyncListener>(store->remoteAccess().syncLANListener()));
        EXPECT_EQ(store->remoteAccess().syncActiveTransports(),
                  std::set<SyncTransportHint>{SyncTransportHint::lan});
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
        EXPECT_EQ(store->remoteAccess().syncHostID(), identity.hostID());
        EXPECT_TRUE(store->peerClient());
        EXPECT_TRUE(std::dynamic_pointer_cast<MeshPeerClient>(store->peerClient()));
        EXPECT_FALSE(store->remoteAccess().syncStartInFlight());
    });
    const auto started = findEvent(diagnostics(), "mesh service started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->detail, "Direct (LAN)");

    auto phone = pairDevice("Phone");
    ASSERT_TRUE(phone);
    // Waiting for either outcome ends the wait early when the pairing is refused, and the next
    // assertion then prints the reason.
    ASSERT_TRUE(settle([&] { return phone->ready() || phone->closed(); }));
    ASSERT_TRUE(phone->ready()) << (phone->lastError() ? phone->lastError()->message : "closed");
    // The pairing was stored beside the transcripts and the store's list follows it.
    ASSERT_TRUE(settle([&] { return store->remoteAccess().pairedDevices().size() == 1; }));
    onMain(
        [&] { EXPECT_EQ(store->remoteAccess().pairedDevices().front().deviceID, phone->identity.hostID()); });
    EXPECT_TRUE(std::filesystem::exists(FilePairedDeviceStore::defaultURL(transcripts)));

    send(*phone, ClientMsg::listSessions());
    ASSERT_TRUE(settle([&] { return phone->last<HostMsg::SessionList>().has_value(); }));
    const auto list = phone->last<HostMsg::SessionList>()->input;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().sessionID, chat.id);

    send(*phone, ClientMsg::subscribe(Subscribe{chat.id, std::nullopt}));
    ASSERT_TRUE(settle([&] { return phone->last<HostMsg::Snapshot>().has_value(); }));
    const SessionSnapshot snapshot = *phone->last<HostMsg::Snapshot>();
    EXPECT_EQ(snapshot.summary.sessionID, chat.id);
    // The saved chat holds two events, numbered 1 and 2. Subscribing without a starting point
    // brings both, and the cursor stands at the last number.
    EXPECT_EQ(snapshot.recentEvents.size(), 2u);
    EXPECT_EQ(snapshot.cursor, 2u);
    EXPECT_TRUE(snapshot.pendingApprovals.empty());

    // A turn that stops for an approval, which the phone then answers.
    auto backend = backendOf(chat.id);
    run(store->openChat().sendToSession(chat.id, "go on"));
    // The run has to exist before run(0) can yield the request into it.
    ASSERT_TRUE(settle([&] { return backend->scripted->runCount() == 1; }));
    ApprovalRequest request;
    request.id = ApprovalID("approval-1");
    request.sessionID = chat.id;
    request.toolName = "Bash";
    request.title = "Run the tests";
    backend->scripted->run(0)->yield(event(chat.id, kind::ApprovalRequested{request}));
    bool pending = false;
    // The snapshot is itself awaited through run(), so this polls by hand instead of nesting one
    // loop run inside a settle() predicate. 2000 rounds of at most 5 ms give about ten seconds,
    // besides the snapshots' own time.
    for (int i = 0; i < 2000 && !pending; ++i) {
        const auto live = run(store->openChat().liveSnapshot(chat.id));
        pending = live && live->pendingApprovals.size() == 1;
        // An io_context that ran out of work stays stopped, and run_for() would return at once
        // without this.
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pending);
    // The request reaches the phone through the store's broadcasts.
    EXPECT_TRUE(settle([&] { return phone->last<HostMsg::ApprovalRequested>().has_value(); }));

    send(*phone, ClientMsg::approvalRespond(ApprovalID("approval-1"), Decision::allow()));
    ASSERT_TRUE(settle([&] {
        // The answer is recorded by the backend while this predicate polls, hence the lock.
        std::lock_guard guard(backend->scripted->mutex);
        return !backend->scripted->responded.empty();
    }));
    EXPECT_EQ(backend->scripted->responded, std::vector<ApprovalID>{ApprovalID("approval-1")});
    // Decided by the phone, not by this computer.
    ASSERT_EQ(backend->decidedBy.size(), 1u);
    // The local label ends in the first eight characters of the fingerprint set in
    // makeRemoteStore(); the name recorded here must come from the paired device's label instead.
    EXPECT_NE(backend->decidedBy.front(), "Studio \u00B7 abcdef01");
    EXPECT_NE(backend->decidedBy.front().find("Phone"), std::string::npos) << backend->decidedBy.front();

    // An approval no chat holds is refused as already resolved.
    send(*phone, ClientMsg::approvalRespond(ApprovalID("approval-gone"), Decision::allow()));
    // No earlier request of this phone was refused, so the first error it reports belongs to this
    // answer.
    ASSERT_TRUE(settle([&] { return phone->lastError().has_value(); }));
    EXPECT_EQ(phone->lastError()->code, WireError::Code::alreadyResolved);
    EXPECT_EQ(phone->lastError()->message, "approval already resolved");

    run(store->remoteAccess().stopSyncServer());
    // The phone learns of the cut over its own connection, so the loop must run on after the stop
    // has returned.
    ASSERT_TRUE(settle([&] { return phone->closed(); }));
    onMain([&] {
        EXPECT_FALSE(store->remoteAccess().syncHost());
        EXPECT_FALSE(store->remoteAccess().syncListener());
        EXPECT_FALSE(store->remoteAccess().syncLANListener());
        EXPECT_FALSE(store->remoteAccess().syncPairedStore());
        EXPECT_FALSE(store->peerClient());
        EXPECT_FALSE(store->remoteAccess().syncRunning());
        EXPECT_TRUE(store->remoteAccess().syncActiveTransports().empty());
        EXPECT_TRUE(store->remoteAccess().syncTransportHealth().empty());
        // What the stop leaves as it was.
        EXPECT_EQ(store->remoteAccess().pairedDevices().size(), 1u);
        EXPECT_EQ(store->remoteAccess().syncHostID(), identity.hostID());
    });
    EXPECT_TRUE(findEvent(diagnostics(), "mesh service stopped"));
}

// Calls the bridge directly, without a host or a device, so the errors arrive as thrown
// WireErrors. The second half drops the store while the bridge lives on.
TEST_F(AppStoreRemoteAccessTest, TheBridgeRefusesWhatTheStoreCannotServe) {
    const Session chat = saveChat("chat", {"first"});
    makeRemoteStore();
    load();
    AppStoreSyncBridge bridge(store, io.get_executor());
    const SessionID unknown("nobody");

    struct Case {
        std::string name;
        // A function rather than an awaitable, because an awaitable can be awaited once and the
        // operation should start inside the try block, where its error is caught.
        std::function<asio::awaitable<void>()> call;
        WireError::Code code;
        // Checked along with the code, since an unknown chat and an unknown project share
        // unknownSession and differ only in their text.
        std::string message;
    };
    const std::vector<Case> cases{
        {"answer to an approval no chat holds",
         [&] { return bridge.respondToApproval(ApprovalID("none"), Decision::allow(), "Phone"); },
         WireError::Code::alreadyResolved, "approval already resolved"},
        {"input to an unknown chat", [&] { return bridge.sendInput(unknown, AgentInput::ofText("hi")); },
         WireError::Code::unknownSession, "no such session"},
        {"interrupt of an unknown chat", [&] { return bridge.interrupt(unknown); },
         WireError::Code::unknownSession, "no such session"},
        {"rename of an unknown chat", [&] { return bridge.renameSession(unknown, "x"); },
         WireError::Code::unknownSession, "no such session"},
        {"model change of an unknown chat", [&] { return bridge.setSessionModel(unknown, std::string("m")); },
         WireError::Code::unknownSession, "no such session"},
        {"chat start in an unknown project", [&] { return bridge.startChat(StartChatRequest{}); },
         WireError::Code::unknownSession, "no such project"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run(c.call());
            ADD_FAILURE() << "no error";
        } catch (const WireError& error) {
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.message, c.message);
        }
    }

    // A chat being moved takes no input.
    onMain([&] { store->setTransferringSessions({chat.id}); });
    // The chat exists and is loaded, so this refusal comes from the moving mark alone, with a code
    // other than that of an unknown chat.
    try {
        run(bridge.sendInput(chat.id, AgentInput::ofText("hi")));
        ADD_FAILURE() << "no error";
    } catch (const WireError& error) {
        EXPECT_EQ(error.code, WireError::Code::unsupported);
        EXPECT_EQ(error.message, "session is being moved to another computer");
    }
    EXPECT_FALSE(run(bridge.snapshot(chat.id, std::nullopt)));
    // The reads below expect the chat to be served again.
    onMain([&] { store->setTransferringSessions({}); });

    // Reads: the live chat, and nothing for an unknown one.
    const auto snapshot = run(bridge.snapshot(chat.id, 1));
    // Events after number 1 are asked for, so of the two stored only the second comes back.
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->recentEvents.size(), 1u);
    EXPECT_FALSE(run(bridge.snapshot(unknown, std::nullopt)));
    const auto transcript = run(bridge.transcriptEvents(chat.id, 0));
    ASSERT_TRUE(transcript);
    EXPECT_TRUE(transcript->header);
    // Reading from 0 gives the header and both events; reading from 1 gives the second event and
    // no header, as for a reader that already has the start.
    EXPECT_EQ(transcript->events.size(), 2u);
    EXPECT_EQ(run(bridge.transcriptEvents(chat.id, 1))->events.size(), 1u);
    EXPECT_FALSE(run(bridge.transcriptEvents(chat.id, 1))->header);
    EXPECT_FALSE(run(bridge.transcriptEvents(unknown, 0)));

    // Once the store is gone the bridge answers nothing and changes nothing, but where an
    // operation has an answer of its own for that.
    std::weak_ptr<AppStore> weak = store;
    TearDown();
    // The bridge is still in scope here, so an expired pointer proves that it does not keep the
    // store alive.
    ASSERT_TRUE(weak.expired());
    EXPECT_TRUE(run(bridge.sessionSummaries()).empty());
    run(bridge.interrupt(unknown));
    EXPECT_FALSE(run(bridge.approveMacPairing("device", "Phone", "fingerprint")));
    EXPECT_EQ(run(bridge.hostKind()), PeerKind::mac());
    EXPECT_EQ(run(bridge.releaseChannel()), std::optional<ReleaseChannel>(ReleaseChannel::canary));
    EXPECT_EQ(run(bridge.davevaLockAcquire(DavevaLockRequest{}, "peer")),
              DavevaLockDecisionMsg::Outcome::cancelled);
    // This form of starting a chat does not throw: the reply carries the request's id, no chat,
    // and the reason as text.
    EXPECT_EQ(
        run(bridge.startChatAcknowledged(StartChatRequest{}, "R-1")),
        (WireChatStarted{"R-1", std::nullopt, std::string("The chat couldn't be started on this host.")}));
    try {
        run(bridge.createProject(WireCreateProjectRequest{}));
        ADD_FAILURE() << "no error";
    } catch (const WireError& error) {
        EXPECT_EQ(error.code, WireError::Code::backpressure);
        EXPECT_EQ(error.message, "createProject: clone failed");
    }
    // The host's fan-out of broadcasts finishes at once.
    const std::unique_ptr<HostBroadcastFeed> feed = run(bridge.broadcasts());
    // The feed itself is not null; it is its first next() that reports the end, so a loop reading
    // it finishes normally.
    ASSERT_TRUE(feed);
    EXPECT_FALSE(run(feed->next()));
    // A device asking to sign in hears that nobody can, instead of waiting.
    auto sent = std::make_shared<std::vector<HostMsg>>();
    SyncHostBridge::SendHostMsg send = [sent](HostMsg message) {
        sent->push_back(std::move(message));
        return remoteAccessTestsSent();
    };
    WireAgentLoginBegin begin;
    // The reply must carry this id back, which is how it is matched to the request.
    begin.requestID = "L-1";
    run(bridge.beginAgentLogin(begin, "phone", send));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_TRUE(sent->front() ==
                HostMsg::agentLoginResult(WireAgentLoginResult{
                    "L-1", std::string("This host can't broker agent sign-in."), std::nullopt}));
}

TEST_F(AppStoreRemoteAccessTest, SyncedSettingsAddTheRelayAndTellTheDevices) {
    makeRemoteStore();
    load();
    onMain([&] {
        // Taken before the setting changes, so that the broadcast of the change is caught.
        stream = store->broadcasts();
        channel = store->syncBroadcastContinuation();
    });
    AppStoreSyncBridge bridge(store, io.get_executor());
    EXPECT_FALSE(run(bridge.syncedSettings()).resolveApprovalsViaCloud);

    run(bridge.updateSyncedSettings(SyncedSettings{true}));
    EXPECT_TRUE(run(bridge.syncedSettings()).resolveApprovalsViaCloud);
    // The test sets no transports beforehand: the stored value is the default local network with
    // the relay added.
    EXPECT_EQ(settings.value(SyncTransportSetting::setDefaultsKey),
              std::optional<SettingsStore::Value>(std::string("lan,relay")));
    const auto sent = broadcastsSoFar();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent.front().is<HostBroadcast::Settings>());

    // Turning it off leaves the transports alone.
    run(bridge.updateSyncedSettings(SyncedSettings{false}));
    // Switching on adds the relay, but switching off does not take it away, so the stored value is
    // the same as before.
    EXPECT_EQ(settings.value(SyncTransportSetting::setDefaultsKey),
              std::optional<SettingsStore::Value>(std::string("lan,relay")));
}

} // namespace
} // namespace morvane
