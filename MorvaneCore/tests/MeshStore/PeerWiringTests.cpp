// The store's peer client for real: two stores on this machine, each running remote access on
// its own local-network listener over loopback and paired with the other, so that one's peer
// client links to the other's sync host; and the start's guards, task replacement and LAN port
// memory on a store whose remote access runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/MeshPathMonitor.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/DeviceIdentity.h"

namespace morvane {
namespace {

using testing::AppStoreLiveChatTest;
using PeerWiringAccess = AppStorePeerWiringTestAccess;

PairedDevice peerWiringRecord(const DeviceIdentity& identity, const std::string& label,
                              std::optional<PeerAddresses> addresses) {
    PairedDevice device;
    device.deviceID = identity.hostID();
    device.label = label;
    const auto key = identity.staticKey().publicKey();
    device.staticPublicKey.assign(key.begin(), key.end());
    device.scope = DeviceScope::control;
    device.kind = PeerKind::mac();
    device.capabilities = PeerCapabilities::hostAndAgents();
    device.pairedAt = Date::fromUnixSeconds(1'700'000'000);
    device.addresses = std::move(addresses);
    return device;
}

class PeerWiringTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        // Nothing may reach the machine's own DNS-SD daemon: the advertisement finds no bus.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/no-bus");
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        AppStoreLiveChatTest::SetUp();
    }
    void TearDown() override {
        for (const auto& client : extraClients)
            run(client->stop());
        for (const TaskHandle& task : replacedTasks)
            task.cancel();
        for (const auto& node : nodes)
            run(node->remoteAccess().stopSyncServer());
        nodes.clear();
        AppStoreLiveChatTest::TearDown();
    }

    // A store with remote access of its own: its keychain, folders and settings under `root`.
    std::shared_ptr<AppStore> makeNode(const std::filesystem::path& root,
                                       std::shared_ptr<SQLiteMetadataStore> db,
                                       InMemorySettingsStore& nodeSettings,
                                       std::shared_ptr<Keychain> keychain) {
        AppStore::Arguments arguments = storeArguments();
        arguments.database = std::move(db);
        arguments.transcriptsDir = root / "sessions";
        arguments.secrets = std::move(keychain);
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<testing::InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        auto node = AppStore::create(makeIOContextMainExecutor(io), nodeSettings, std::move(arguments),
                                     std::move(lazy));
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io.get_executor(), unavailableTailnetBackend());
        onMain([&] { node->remoteAccess().setRemoteAccessServices(std::move(services)); });
        nodes.push_back(node);
        return node;
    }

    std::optional<std::uint16_t> lanPortOf(const std::shared_ptr<AppStore>& node) {
        std::optional<std::uint16_t> port;
        onMain([&] {
            if (const auto& lan = node->remoteAccess().syncLANListener()) port = lan->assignedPort();
        });
        return port;
    }

    // Starts the peer client once more on the running host, keeping the client it replaces for
    // the clean-up: a start does not stop the client it replaces.
    void startAgain(const std::shared_ptr<AppStore>& node, const std::shared_ptr<Keychain>& keychain) {
        std::shared_ptr<SyncHost> host;
        std::shared_ptr<PairedDeviceStore> paired;
        onMain([&] {
            host = node->remoteAccess().syncHost();
            paired = node->remoteAccess().syncPairedStore();
            if (auto client = std::dynamic_pointer_cast<MeshPeerClient>(PeerWiringAccess::peerClient(*node)))
                extraClients.push_back(client);
            for (const std::optional<TaskHandle>& task :
                 {PeerWiringAccess::presenceTask(*node), PeerWiringAccess::ticker(*node)})
                if (task) replacedTasks.push_back(*task);
        });
        run(PeerWiringAccess::startPeerClient(*node, HostIdentityStore(keychain).loadOrCreate(), paired,
                                              host));
    }

    // The settings of the stores made in a test live as long as the fixture.
    std::vector<std::unique_ptr<InMemorySettingsStore>> nodeSettings;
    std::vector<std::shared_ptr<AppStore>> nodes;
    std::vector<std::shared_ptr<MeshPeerClient>> extraClients;
    std::vector<TaskHandle> replacedTasks;
};

TEST_F(PeerWiringTest, OneComputerSeesTheOtherAndMirrorsItsChats) {
    // Studio (the fixture's store) has a chat; Laptop links to Studio's host.
    const Session chat = saveChat("studio-chat", {"hello", "again"});
    auto studioKeys = std::make_shared<FileKeychain>(tmp.path / "studio-keychain");
    auto laptopKeys = std::make_shared<FileKeychain>(tmp.path / "laptop-keychain");
    const DeviceIdentity studioID = HostIdentityStore(studioKeys).loadOrCreate();
    const DeviceIdentity laptopID = HostIdentityStore(laptopKeys).loadOrCreate();

    // Each knows the other from an earlier pairing.
    FilePairedDeviceStore(FilePairedDeviceStore::defaultURL(transcripts))
        .upsert(peerWiringRecord(laptopID, "Laptop", std::nullopt));
    store = makeNode(tmp.path, database, settings, studioKeys);
    load();
    onMain([&] { store->remoteAccess().stateForTesting().setSyncHostName("Studio"); });
    run(store->remoteAccess().startSyncServer());
    const std::optional<std::uint16_t> studioPort = lanPortOf(store);
    ASSERT_TRUE(studioPort);

    const std::filesystem::path laptopRoot = tmp.path / "laptop";
    std::filesystem::create_directories(laptopRoot);
    FilePairedDeviceStore(FilePairedDeviceStore::defaultURL(laptopRoot / "sessions"))
        .upsert(peerWiringRecord(studioID, "Studio",
                                 PeerAddresses{.lanHint = "127.0.0.1:" + std::to_string(*studioPort),
                                               .tailnet = std::nullopt,
                                               .relayRoomID = std::nullopt,
                                               .updatedAt = Date::fromUnixSeconds(1'700'000'000)}));
    InMemorySettingsStore& laptopSettings =
        *nodeSettings.emplace_back(std::make_unique<InMemorySettingsStore>());
    auto laptop = makeNode(laptopRoot, SQLiteMetadataStore::open(laptopRoot / "metadata.sqlite"),
                           laptopSettings, laptopKeys);
    onMain([&] { laptop->remoteAccess().stateForTesting().setSyncHostName("Laptop"); });
    run(laptop->remoteAccess().startSyncServer());

    // The presence list reaches the laptop's store, with Studio's chats.
    ASSERT_TRUE(settle([&] {
        for (const PeerPresence& peer : laptop->meshPeers())
            if (peer.deviceID == studioID.hostID() && peer.connected && !peer.sessions.empty()) return true;
        return false;
    }));
    onMain([&] {
        const PeerPresence& studio = laptop->meshPeers().front();
        EXPECT_EQ(studio.transport, SyncTransportHint::lan);
        EXPECT_EQ(studio.sessions.front().sessionID, chat.id);
        bool recorded = false;
        for (const MeshDiagnosticsEvent& event : laptop->meshDiagnostics()->events())
            recorded = recorded || event.message == "peer connected: Studio via Direct (LAN)";
        EXPECT_TRUE(recorded);
        // Studio's project is offered in the laptop's sidebar, labelled with Studio's name.
        bool listed = false;
        for (const ProjectSummary& row : laptop->sidebarProjects())
            listed = listed ||
                     (row.hostID == studioID.hostID() && row.hostLabel == "Studio" && row.name == "Parser");
        EXPECT_TRUE(listed);
    });

    // The presence list sets off a transcript reconcile: the chat is mirrored from its owner.
    std::shared_ptr<TranscriptMirrorStore> mirror;
    onMain([&] { mirror = laptop->mirrorStore(); });
    ASSERT_TRUE(settle([&] { return mirror->heldSeq(chat.id) == chat.lastSeq; }));
    EXPECT_EQ(mirror->sourceDeviceID(chat.id), studioID.hostID());

    // A chat rewound on Studio is cut back in the mirror too; a rewind of a chat the laptop does
    // not mirror changes nothing there.
    onMain([&] {
        store->broadcast(HostBroadcast::transcriptReverted(SessionID("not-mirrored"), 1, 7));
        store->broadcast(HostBroadcast::transcriptReverted(chat.id, 2, 7));
    });
    ASSERT_TRUE(settle([&] { return mirror->heldSeq(chat.id) == 2 && mirror->heldEpoch(chat.id) == 7u; }));
    EXPECT_FALSE(mirror->has(SessionID("not-mirrored")));

    // Rosters travel both ways: Studio's host pushes its roster to the laptop's client, and the
    // laptop's client pushes its own to Studio's host; each side takes the other's members
    // because it granted the sender control.
    const DeviceIdentity fromStudio = DeviceIdentity::generate();
    const DeviceIdentity fromLaptop = DeviceIdentity::generate();
    std::shared_ptr<PairedDeviceStore> studioPaired, laptopPaired;
    onMain([&] {
        studioPaired = store->remoteAccess().syncPairedStore();
        laptopPaired = laptop->remoteAccess().syncPairedStore();
    });
    PairedDevice joined = peerWiringRecord(fromStudio, "Joined on Studio", std::nullopt);
    joined.scope = DeviceScope::view;
    studioPaired->upsert(joined);
    run(store->remoteAccess().meshPeersChanged());
    ASSERT_TRUE(settle([&] { return laptopPaired->device(fromStudio.hostID()).has_value(); }));
    joined = peerWiringRecord(fromLaptop, "Joined on the laptop", std::nullopt);
    joined.scope = DeviceScope::view;
    laptopPaired->upsert(joined);
    run(laptop->remoteAccess().meshPeersChanged());
    ASSERT_TRUE(settle([&] { return studioPaired->device(fromLaptop.hostID()).has_value(); }));

    // The laptop remembers the port its listener got, for its next start.
    const std::optional<std::uint16_t> laptopPort = lanPortOf(laptop);
    ASSERT_TRUE(laptopPort);
    ASSERT_TRUE(settle([&] { return laptopSettings.integerValue(LANListener::lanPortKey) == *laptopPort; }));

    // Everything beside the client lives as long as remote access.
    onMain([&] {
        EXPECT_TRUE(PeerWiringAccess::peerClient(*laptop));
        EXPECT_TRUE(PeerWiringAccess::presenceTask(*laptop));
        EXPECT_TRUE(PeerWiringAccess::ticker(*laptop));
        EXPECT_TRUE(PeerWiringAccess::coordinator(*laptop));
        EXPECT_TRUE(PeerWiringAccess::pathMonitor(*laptop));
        EXPECT_TRUE(PeerWiringAccess::browser(*laptop));
        // Only the local network listens: no tailnet task.
        EXPECT_FALSE(PeerWiringAccess::tailnetTask(*laptop));
    });
    std::optional<TaskHandle> presence;
    onMain([&] { presence = PeerWiringAccess::presenceTask(*laptop); });
    run(laptop->remoteAccess().stopSyncServer());
    onMain([&] {
        EXPECT_TRUE(presence->isCancelled());
        EXPECT_TRUE(laptop->meshPeers().empty());
        EXPECT_FALSE(PeerWiringAccess::peerClient(*laptop));
        EXPECT_FALSE(PeerWiringAccess::coordinator(*laptop));
    });
}

class PeerWiringRunningTest : public PeerWiringTest {
protected:
    void SetUp() override {
        PeerWiringTest::SetUp();
        if (IsSkipped()) return;
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
        store = makeNode(tmp.path, database, settings, keychain);
        load();
        run(store->remoteAccess().startSyncServer());
        onMain([&] { ASSERT_TRUE(PeerWiringAccess::peerClient(*store)); });
    }
    std::shared_ptr<Keychain> keychain;
};

TEST_F(PeerWiringRunningTest, AStartThatLostItsRaceLeavesTheStoreAsItWas) {
    struct Case {
        std::string name;
        bool otherHost;     // the start was made for another host than the one running
        bool stopRequested; // a stop came while the client was built
    };
    const std::vector<Case> cases = {{"another host runs", true, false},
                                     {"a stop was requested", false, true}};
    for (const Case& c : cases) {
        std::shared_ptr<PeerClient> client;
        std::optional<TaskHandle> presence, ticker;
        std::shared_ptr<MeshPathMonitor> monitor;
        std::shared_ptr<SyncHost> host;
        std::shared_ptr<PairedDeviceStore> paired;
        onMain([&] {
            client = PeerWiringAccess::peerClient(*store);
            presence = PeerWiringAccess::presenceTask(*store);
            ticker = PeerWiringAccess::ticker(*store);
            monitor = PeerWiringAccess::pathMonitor(*store);
            host = c.otherHost ? nullptr : store->remoteAccess().syncHost();
            paired = store->remoteAccess().syncPairedStore();
            PeerWiringAccess::setSyncStopRequested(*store, c.stopRequested);
        });
        run(PeerWiringAccess::startPeerClient(*store, HostIdentityStore(keychain).loadOrCreate(), paired,
                                              host));
        onMain([&] {
            EXPECT_EQ(PeerWiringAccess::peerClient(*store), client) << c.name;
            EXPECT_EQ(PeerWiringAccess::presenceTask(*store), presence) << c.name;
            EXPECT_EQ(PeerWiringAccess::ticker(*store), ticker) << c.name;
            EXPECT_EQ(PeerWiringAccess::pathMonitor(*store), monitor) << c.name;
            EXPECT_FALSE(presence->isCancelled()) << c.name;
            PeerWiringAccess::setSyncStopRequested(*store, false);
        });
    }
}

TEST_F(PeerWiringRunningTest, TransportsDecideTheTasksAndASecondStartReplacesThem) {
    const std::optional<std::uint16_t> port = lanPortOf(store);
    ASSERT_TRUE(port);
    ASSERT_TRUE(settle([&] { return settings.integerValue(LANListener::lanPortKey) == *port; }));

    // Without the local network: no browser and no port memory, but a tailnet task.
    settings.remove(LANListener::lanPortKey);
    onMain([&] {
        store->setSyncLANBrowser(nullptr);
        PeerWiringAccess::setActiveTransports(*store, {SyncTransportHint::tailnet});
    });
    startAgain(store, keychain);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(settings.integerValue(LANListener::lanPortKey), std::nullopt);
    std::optional<TaskHandle> firstTailnet;
    std::shared_ptr<MeshPathMonitor> firstMonitor;
    std::optional<TaskHandle> firstTicker;
    onMain([&] {
        EXPECT_FALSE(PeerWiringAccess::browser(*store));
        firstTailnet = PeerWiringAccess::tailnetTask(*store);
        firstMonitor = PeerWiringAccess::pathMonitor(*store);
        firstTicker = PeerWiringAccess::ticker(*store);
    });
    ASSERT_TRUE(firstTailnet);
    ASSERT_TRUE(firstMonitor);

    // With both: the earlier tailnet task is cancelled and the path monitor replaced.
    onMain([&] {
        PeerWiringAccess::setActiveTransports(*store, {SyncTransportHint::lan, SyncTransportHint::tailnet});
    });
    startAgain(store, keychain);
    onMain([&] {
        ASSERT_TRUE(PeerWiringAccess::tailnetTask(*store));
        EXPECT_NE(*PeerWiringAccess::tailnetTask(*store), *firstTailnet);
        EXPECT_TRUE(firstTailnet->isCancelled());
        EXPECT_NE(PeerWiringAccess::pathMonitor(*store), firstMonitor);
        EXPECT_TRUE(PeerWiringAccess::browser(*store));
        // The other tasks are replaced without being cancelled.
        EXPECT_NE(PeerWiringAccess::ticker(*store), firstTicker);
        EXPECT_FALSE(firstTicker->isCancelled());
    });
    EXPECT_TRUE(settle([&] { return settings.integerValue(LANListener::lanPortKey) == *port; }));
}

TEST_F(PeerWiringRunningTest, AListenerWithoutAPortLeavesThePortSettingAlone) {
    ASSERT_TRUE(settle([&] { return settings.integerValue(LANListener::lanPortKey).has_value(); }));
    settings.remove(LANListener::lanPortKey);
    auto portless = std::make_shared<LANListener>(io.get_executor(), std::nullopt, "fingerprint");
    onMain([&] {
        PeerWiringAccess::setLANListener(*store, portless);
        PeerWiringAccess::timing(*store).lanPortPolls = 3;
        PeerWiringAccess::timing(*store).lanPortPollInterval = std::chrono::milliseconds(10);
    });
    startAgain(store, keychain);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(settings.integerValue(LANListener::lanPortKey), std::nullopt);
}

} // namespace
} // namespace morvane
