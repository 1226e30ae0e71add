// The remote reads and the Daveva requests end to end: the store's own sync host on loopback, a
// real client connection paired at control scope, and the host's replies built from what the
// store answered.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MeshStoreSupport/RemoteReadsRig.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Locks/DavevaShardStore.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Session/TranscriptMirrorStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DavevaFetchMessages.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/TranscriptFetch.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* remoteSurfaceProject = "6A1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

asio::awaitable<void> remoteSurfaceCollect(std::shared_ptr<SyncClientConnection::EventStream> stream,
                                           std::shared_ptr<std::vector<SyncClientConnection::Event>> into) {
    while (std::optional<SyncClientConnection::Event> event = co_await stream->next())
        into->push_back(std::move(*event));
}

asio::awaitable<std::shared_ptr<FrameChannel>> remoteSurfaceDial(asio::any_io_executor executor,
                                                                 std::uint16_t port) {
    std::shared_ptr<LANDialChannel> channel =
        co_await LANDialChannel::dial(executor, "127.0.0.1", port, std::chrono::seconds(4));
    co_return channel;
}

class RemoteSurfaceHostTest : public RemoteReadsRig {
protected:
    void SetUp() override {
        // No test may reach the machine's own DNS-SD daemon; the transports are the settings'.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        RemoteReadsRig::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    void TearDown() override {
        if (connection) run(connection->disconnect());
        if (store) run(store->stopSyncServer());
        RemoteReadsRig::TearDown();
    }

    void startHost() {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.davevaService = [root = tmp.path / "daveva", executor = blocking.get_executor()] {
            return std::make_shared<DavevaService>(std::make_shared<DavevaShardStore>(executor, root));
        };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        load();
        run(store->startSyncServer());
        onMain([&] { ASSERT_TRUE(store->syncHost()) << store->lastError().value_or(""); });
    }

    // Another computer paired at control scope, as lock requests need.
    void pairComputer() {
        std::shared_ptr<SyncHost> host;
        std::uint16_t port = 0;
        onMain([&] {
            host = store->syncHost();
            port = store->syncLANListener()->assignedPort().value_or(0);
        });
        PairingPayload payload =
            run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, DeviceScope::control));
        std::shared_ptr<FrameChannel> channel = run(remoteSurfaceDial(io.get_executor(), port));
        SyncClientConnection::Settings clientSettings;
        clientSettings.deviceID = identity.hostID();
        clientSettings.deviceLabel = "Laptop";
        clientSettings.scopeClaim = DeviceScope::control;
        connection = SyncClientConnection::make(io.get_executor(), channel, identity, payload.hostStaticKey,
                                                SyncClientConnection::Mode::pair(payload.pairingSecret),
                                                clientSettings, SyncClientConnection::Timing::standard());
        asio::co_spawn(io, remoteSurfaceCollect(connection->start(), events), asio::detached);
        ASSERT_TRUE(settle([&] { return ready(); }));
    }

    bool ready() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Ready>(event)) return true;
        return false;
    }
    template <class C> std::vector<decltype(C::payload)> all() const {
        std::vector<decltype(C::payload)> found;
        for (const auto& event : *events)
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* payload = host->message.template payloadIf<C>()) found.push_back(*payload);
        return found;
    }
    std::vector<WireError> errors() const {
        std::vector<WireError> found;
        for (const auto& event : *events) {
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* error = host->message.template payloadIf<HostMsg::Error>())
                    found.push_back(*error);
            if (const auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&event))
                found.push_back(error->error);
        }
        return found;
    }
    void send(ClientMsg message) { run(connection->send(std::move(message))); }

    std::vector<DavevaLockDecisionMsg> decisionsFor(const std::string& requestID) const {
        std::vector<DavevaLockDecisionMsg> found;
        for (const auto& decision : all<HostMsg::DavevaLockDecision>())
            if (decision.davevaLockDecision.requestID == requestID)
                found.push_back(decision.davevaLockDecision);
        return found;
    }
    static DavevaLockRequest lockRequest(const std::string& requestID, const std::string& session,
                                         std::optional<std::vector<std::string>> paths) {
        return DavevaLockRequest{.requestID = requestID,
                                 .projectUUID = remoteSurfaceProject,
                                 .domainRef = "main",
                                 .sessionID = session,
                                 .paths = std::move(paths)};
    }

    std::shared_ptr<Keychain> keychain;
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<SyncClientConnection> connection;
    std::shared_ptr<std::vector<SyncClientConnection::Event>> events =
        std::make_shared<std::vector<SyncClientConnection::Event>>();
};

TEST_F(RemoteSurfaceHostTest, APairedComputerFetchesMirrorsDiffsAndBlobsThroughTheHost) {
    const std::vector<std::uint8_t> manifest{'s', 'e', 'a', 'l', 'e', 'd'};
    const std::string manifestID = DavevaShardStore::blobID(manifest);
    {
        const std::filesystem::path file =
            tmp.path / "daveva" / remoteSurfaceProject / "manifests" / manifestID.substr(0, 2) / manifestID;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(manifest.data()),
                   static_cast<std::streamsize>(manifest.size()));
    }
    startHost();
    // A chat of a third computer, known here only from its mirror.
    const SessionID mirrored("mirrored");
    std::vector<AgentEvent> mirroredEvents;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        AgentEvent e = event(mirrored, kind::AssistantText{{"m-" + std::to_string(seq), "Mirrored"}});
        e.seq = seq;
        mirroredEvents.push_back(e);
    }
    std::shared_ptr<TranscriptMirrorStore> mirrors;
    onMain([&] { mirrors = store->mirrorStore(); });
    mirrors->writeFull(mirrored, "third", SessionHeader{.sessionID = mirrored, .revertEpoch = 4},
                       mirroredEvents);
    pairComputer();

    send(ClientMsg::fetchTranscript(
        TranscriptFetch{.requestID = "t-1", .sessionID = mirrored, .afterSeq = 1}));
    ASSERT_TRUE(settle([&] { return !all<HostMsg::TranscriptFetchCompleteCase>().empty(); }));
    const auto chunks = all<HostMsg::TranscriptChunkCase>();
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].transcriptChunk.events.size(), 2u);
    EXPECT_EQ(chunks[0].transcriptChunk.events[0].seq, 2u);
    const auto complete = all<HostMsg::TranscriptFetchCompleteCase>()[0].transcriptComplete;
    EXPECT_EQ(complete.throughSeq, 3u);
    EXPECT_EQ(complete.revertEpoch, 4u);

    send(ClientMsg::fetchTranscript(TranscriptFetch{.requestID = "t-2", .sessionID = SessionID("nowhere")}));
    ASSERT_TRUE(settle([&] { return !all<HostMsg::TranscriptUnavailableCase>().empty(); }));

    send(ClientMsg::fetchDiff(SessionID("nowhere")));
    ASSERT_TRUE(settle([&] { return !errors().empty(); }));
    EXPECT_EQ(errors()[0].code, WireError::Code::unknownSession);
    EXPECT_EQ(errors()[0].message, "no diff for session");

    const std::string missing(64, 'b');
    send(ClientMsg::fetchDavevaManifests(DavevaBlobsFetch{
        .requestID = "b-1", .projectUUID = remoteSurfaceProject, .ids = {manifestID, missing}}));
    ASSERT_TRUE(settle([&] {
        return !all<HostMsg::DavevaManifestData>().empty() &&
               !all<HostMsg::DavevaManifestUnavailable>().empty();
    }));
    const DavevaBlobData served = all<HostMsg::DavevaManifestData>()[0].davevaBlob;
    EXPECT_EQ(served.id, manifestID);
    EXPECT_EQ(served.blob, manifest);
    EXPECT_EQ(all<HostMsg::DavevaManifestUnavailable>()[0].davevaUnavailable.id, missing);
}

TEST_F(RemoteSurfaceHostTest, ALockRequestThatMustWaitIsQueuedAndGrantedWhenTheHolderReleasesAll) {
    startHost();
    pairComputer();
    using Outcome = DavevaLockDecisionMsg::Outcome;
    send(ClientMsg::davevaLockAcquire(lockRequest("a-1", "remote-a", std::vector<std::string>{"src/x.c"})));
    ASSERT_TRUE(settle([&] { return !decisionsFor("a-1").empty(); }));
    EXPECT_EQ(decisionsFor("a-1").back().outcome, Outcome::granted);

    send(ClientMsg::davevaLockAcquire(lockRequest("b-1", "remote-b", std::vector<std::string>{"src/x.c"})));
    ASSERT_TRUE(settle([&] { return !decisionsFor("b-1").empty(); }));
    EXPECT_EQ(decisionsFor("b-1").front().outcome, Outcome::queued);
    onMain([&] {
        EXPECT_EQ(store->remoteLockSessions().at(SessionID("remote-b")).deviceID, identity.hostID());
    });

    send(ClientMsg::davevaLockRelease(lockRequest("a-2", "remote-a", std::nullopt)));
    ASSERT_TRUE(settle([&] { return decisionsFor("b-1").size() == 2; }));
    EXPECT_EQ(decisionsFor("b-1").back().outcome, Outcome::granted);
    EXPECT_TRUE(decisionsFor("a-2").empty()) << "a release has no answer";
    ASSERT_TRUE(settle([&] { return !store->remoteLockSessions().contains(SessionID("remote-a")); }));
}

} // namespace
} // namespace morvane::testing
