// The store's credential exchange for real: the store's bridge under a real sync host, devices
// that link to it with real client connections over socket pairs, the computer's provider and a
// runner's vault over a file keychain and folders of the test's own. What a computer and a
// runner ask for, what they land from whom, deletions and how far they travel, sign-ins mirrored
// back, and the store's bookkeeping around them.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/CredentialFixtures.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/Cloud/CredentialProvider.h"
#include "MorvaneCore/Cloud/RunnerCredentialVault.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Mesh/CredentialTombstoneStore.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "SyncSupport/HostHarness.h"
#include "SyncSupport/PeerRemoteRig.h"

namespace morvane {

// Lives in morvane and not in the unnamed namespace below, where it would be a distinct type that
// a friend declaration in SignIns could not name.
struct SignInsTestAccess {
    // Replaces the progress sink, so progress lines end up in the vector instead. The sink shares
    // ownership of it, and lines reported before this call are not captured.
    static void listen(SignIns& signIns, std::shared_ptr<std::vector<std::string>> lines) {
        signIns.credentialProgressSink_ = [lines](const std::string& line) { lines->push_back(line); };
    }
};

namespace {

namespace asio = boost::asio;
using testing::credentialBytes;
using testing::HarnessClient;
using testing::publicKeyOf;
using testing::sealedRecord;

// Both parameters are taken by value because the coroutine is spawned detached: its frame has to
// keep the stream and the client alive after the caller returns. It ends when the stream has no
// further event.
asio::awaitable<void> mirrorCollect(std::shared_ptr<SyncClientConnection::EventStream> events,
                                    std::shared_ptr<HarnessClient> client) {
    while (std::optional<SyncClientConnection::Event> event = co_await events->next())
        client->append(std::move(*event));
}

// One linked device: its identity, its own sealing key, and its connection's events.
struct MirrorDevice {
    // Authenticates the link and gives the device its ID, so the paired record, the client's
    // settings and the credential leases all carry the same value.
    DeviceIdentity identity = DeviceIdentity::generate();
    // Separate from the identity. A test puts the public half in a manifest, and the private half
    // opens what the store seals for this device.
    X25519PrivateKey sealing = X25519PrivateKey::generate();
    std::shared_ptr<HarnessClient> client;
    std::string id() const { return identity.hostID(); }
};

// Puts a real host in front of the store and links devices to it. The order is makeMirrorStore,
// then installVault if the store is to act as a runner, then startHost, then link for each device.
// Tests send through a device's client, or call the store's sign-ins directly, and check the
// messages received, the keychain and the progress lines.
class CredentialMirrorTest : public testing::AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    // Works from the outside in: clients disconnect and the host stops while the io context and
    // the store still exist, and only then does the base class take those down. The host is null
    // in a test that never started one, hence the check.
    void TearDown() override {
        for (auto& device : devices)
            if (device->client && device->client->connection) run(device->client->connection->disconnect());
        if (host) run(host->stop());
        for (auto& channel : channels)
            channel->close();
        AppStoreLiveChatTest::TearDown();
    }

    void makeMirrorStore() {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        // Reads the fixture's clock through this, so the store must be gone before the fixture is.
        arguments.now = [this] { return clock.load(); };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        // Comes straight after creation, so that the lines a test compares in full include
        // everything reported from its first step on.
        SignInsTestAccess::listen(store->signIns(), lines);
    }

    // This store serves a cloud runner: its vault lands under a home of its own.
    std::shared_ptr<RunnerCredentialVault> installVault() {
        // Shares the store's keychain and settings, but the environment lookup answers every name
        // with nothing. A key set on the machine that runs the tests therefore cannot make a
        // credential look present.
        RunnerCredentialVaultServices services;
        services.keychain = keychain;
        services.settings = &settings;
        services.environment = std::make_shared<RunnerCredentialEnvironment>(
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        auto vault = RunnerCredentialVault::loadOrCreate(tmp.path / "runner-home", services);
        // Has to happen before a device links, because the need sent to a new link is the vault's
        // once there is one.
        onMain([&] { store->setRunnerCredentialVault(vault); });
        return vault;
    }

    // The store's own bridge under a real host, listening on socket pairs the test hands it.
    void startHost() {
        // Starts with no devices. The same object stays with the fixture, so link() can add a
        // record that the running host then finds.
        paired = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                             std::vector<MeshTombstone>{});
        auto bridge = std::make_shared<AppStoreSyncBridge>(store, io.get_executor());
        host = SyncHost::make(io.get_executor(), hostIdentity, bridge, paired, nullptr, {});
        run(host->start(listener));
        // The host was started here and not by the store, so the store is told of it and of its ID
        // by hand; that is how it can reach the linked devices.
        onMain([&] {
            store->remoteAccess().stateForTesting().setSyncHost(host);
            store->remoteAccess().stateForTesting().setSyncHostID(hostIdentity.hostID());
        });
    }

    // Needs startHost to have run, since it uses the paired store. It records the device as
    // already paired, joins the two ends of a socket pair to host and client, and returns once the
    // connection is ready.
    std::shared_ptr<MirrorDevice> link(DeviceScope scope, const std::string& label) {
        auto device = std::make_shared<MirrorDevice>();
        PairedDevice record;
        record.deviceID = device->id();
        record.label = label;
        record.staticPublicKey = device->identity.staticPublicKey();
        record.scope = scope;
        record.pairedAt = Date::now();
        record.kind = PeerKind::mac();
        // Goes in before the client connects: the connection is made in reconnect mode, which
        // relies on the host already knowing this device's key.
        paired->upsert(record);

        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto hostEnd =
            std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], "device", SyncTransportHint::lan);
        auto clientEnd =
            std::make_shared<FDFrameChannel>(io.get_executor(), fds[1], "host", SyncTransportHint::lan);
        // Keeps the client's end so that TearDown can close it; the host's end is handed to the
        // listener as if it had just been accepted.
        channels.push_back(clientEnd);
        EXPECT_TRUE(listener->yield(hostEnd));
        SyncClientConnection::Settings clientSettings;
        clientSettings.deviceID = device->id();
        clientSettings.deviceLabel = label;
        clientSettings.scopeClaim = scope;
        clientSettings.deviceKind = std::string(PeerKind::mac().rawValue());
        device->client = std::make_shared<HarnessClient>();
        device->client->channel = clientEnd;
        device->client->connection = SyncClientConnection::make(
            io.get_executor(), clientEnd, device->identity, hostIdentity.staticPublicKey(),
            SyncClientConnection::Mode::reconnect(), clientSettings,
            SyncClientConnection::Timing::standard());
        asio::co_spawn(io, mirrorCollect(device->client->connection->start(), device->client),
                       asio::detached);
        // Added before the wait below, so TearDown still disconnects a device that never became
        // ready.
        devices.push_back(device);
        // The zero timeout only looks at the current state. The waiting is left to settle, which
        // keeps the io context running; blocking here would stop the very work being waited for.
        EXPECT_TRUE(settle([&] { return device->client->waitForReady(std::chrono::milliseconds(0)); }));
        return device;
    }

    // Returns when the message has been sent, which does not mean the host has handled it. Use
    // sendAndSettle before checking an effect.
    void send(const MirrorDevice& device, ClientMsg message) {
        run(device.client->connection->send(std::move(message)));
    }

    // Sends a request after `message` and waits for its answer: the host takes one device's
    // messages in order, so `message` has been handled by then.
    void sendAndSettle(const MirrorDevice& device, ClientMsg message) {
        // Counted first because earlier calls have left answers behind: with two lists already
        // received, the wait ends at the third.
        const std::size_t before = device.client->countHost<HostMsg::SessionList>();
        send(device, std::move(message));
        send(device, ClientMsg::listSessions());
        EXPECT_TRUE(settle([&] { return device.client->countHost<HostMsg::SessionList>() > before; }));
    }

    // Gives an empty optional if no such message arrives before settle gives up, so callers assert
    // on the result before they use it.
    template <class C> std::optional<decltype(C::payload)> received(const MirrorDevice& device) {
        std::optional<decltype(C::payload)> found;
        settle([&] {
            found = device.client->waitForHost<C>(std::chrono::milliseconds(0));
            return found.has_value();
        });
        return found;
    }

    CredentialProviderServices computerServices() {
        CredentialProviderServices services;
        services.keychain = keychain;
        services.settings = &settings;
        services.home = home;
        return services;
    }
    // Builds a provider of its own over the store's keychain, settings and home. The key is kept
    // there and not in the object, which is why it can be compared with the one the store
    // announces.
    std::vector<std::uint8_t> computerSealingKey() {
        return CredentialProvider("x", computerServices()).sealingPublicKey();
    }

    std::shared_ptr<Keychain> keychain;
    // Read by the store's blocking work too.
    std::atomic<Date> clock{Date::fromUnixSeconds(1'800'000'000)};
    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    // Null until startHost creates it.
    std::shared_ptr<InMemoryPairedDeviceStore> paired;
    std::shared_ptr<testing::HarnessListener> listener = std::make_shared<testing::HarnessListener>();
    std::shared_ptr<SyncHost> host;
    std::vector<std::shared_ptr<FrameChannel>> channels;
    std::vector<std::shared_ptr<MirrorDevice>> devices;
    // Shared with the store's progress sink. Empty it with clear(); a new vector put here would no
    // longer receive the lines.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

TEST_F(CredentialMirrorTest, AComputerAsksForNothingAndLandsNoCredentialSentUnasked) {
    makeMirrorStore();
    // Saved first so that a credential landing by mistake would show as a changed value.
    ControlAPIKeyStore(keychain).save("sk-users-own");
    startHost();
    auto device = link(DeviceScope::control, "Laptop");

    // Sent to the device on linking, without a request. It names no kinds but still carries the
    // sealing key.
    const auto need = received<HostMsg::CredentialNeeded>(*device);
    ASSERT_TRUE(need);
    EXPECT_TRUE(need->credentialNeed.kinds.empty());
    EXPECT_EQ(need->credentialNeed.sealingPublicKey, computerSealingKey());
    // Nothing deleted yet: no revocation goes out with the need.
    EXPECT_EQ(device->client->countHost<HostMsg::CredentialRevoked>(), 0u);

    // Sealed properly to this computer's key, from a control-scope device, and still not landed.
    const SealedCredentialEnvelope unasked{
        {sealedRecord(CredentialKind::anthropicAPIKey(), "sk-attacker", need->credentialNeed.sealingPublicKey,
                      Date::now())}};
    // Takes both ways in: over the link through the host, then straight into the store's own
    // method. The refusal thus holds in the store too, and not just on the path through the host.
    sendAndSettle(*device, ClientMsg::credentialProvision(unasked));
    run(store->signIns().receiveCredentialProvision(unasked, device->id()));
    EXPECT_EQ(ControlAPIKeyStore(keychain).load(), "sk-users-own");
    EXPECT_TRUE(lines->empty());
}

// Sends one deletion three times: from an approve-scope device, where it must change nothing; from
// a control-scope device, where it must delete the key and be passed on; and again from that
// device, where it must be recognised as known.
TEST_F(CredentialMirrorTest, ManifestDeletionsCountOnlyFromControlScopeAndStopWhereNothingIsNew) {
    makeMirrorStore();
    ControlAPIKeyStore(keychain).save("sk-users-own");
    startHost();
    auto phone = link(DeviceScope::approve, "Phone");
    auto laptop = link(DeviceScope::control, "Laptop");
    CredentialManifest manifest;
    manifest.tombstones = {{CredentialKind::anthropicAPIKey(), Date::now(), phone->id()}};

    sendAndSettle(*phone, ClientMsg::credentialManifest(manifest));
    EXPECT_EQ(ControlAPIKeyStore(keychain).load(), "sk-users-own");
    EXPECT_TRUE(CredentialTombstoneStore(settings).all().empty());

    // The origin again matches the sender, as it did for the phone, so the scope of the sending
    // device is what makes the difference.
    manifest.tombstones[0].originDeviceID = laptop->id();
    sendAndSettle(*laptop, ClientMsg::credentialManifest(manifest));
    EXPECT_FALSE(ControlAPIKeyStore(keychain).load());
    EXPECT_EQ(*lines, std::vector<std::string>{"morvane: credential deleted mesh-wide: anthropic-api-key"});
    // Passed on to every other link, not back to the sender.
    const auto revoked = received<HostMsg::CredentialRevoked>(*phone);
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->tombstones.size(), 1u);
    EXPECT_EQ(revoked->tombstones[0].originDeviceID, laptop->id());
    EXPECT_EQ(laptop->client->countHost<HostMsg::CredentialRevoked>(), 0u);

    // The same deletion again is nothing new: it changes and says nothing and travels no further.
    sendAndSettle(*laptop, ClientMsg::credentialRevoke(manifest.tombstones));
    EXPECT_EQ(lines->size(), 1u);
    EXPECT_EQ(phone->client->countHost<HostMsg::CredentialRevoked>(), 1u);
    EXPECT_EQ(run(store->signIns().credentialTombstones()).size(), 1u);
}

// Follows one credential there and back: the laptop provides it, the vault writes it to a file,
// the file changes, and the store sends the new content to the laptop alone.
TEST_F(CredentialMirrorTest, ARunnerLandsWhatItAskedForAndMirrorsRefreshedSignInsBack) {
    makeMirrorStore();
    auto vault = installVault();
    startHost();
    auto laptop = link(DeviceScope::control, "Laptop");

    const auto need = received<HostMsg::CredentialNeeded>(*laptop);
    ASSERT_TRUE(need);
    EXPECT_EQ(need->credentialNeed.kinds, vault->missingKinds());
    // With an empty runner home and no environment, nothing is present yet, so all eight kinds are
    // asked for.
    EXPECT_EQ(need->credentialNeed.kinds.size(), 8u);
    EXPECT_EQ(need->credentialNeed.sealingPublicKey, vault->sealingPublicKey());

    const std::vector<std::uint8_t>& key = need->credentialNeed.sealingPublicKey;
    // The second record below is sealed to this key instead of the vault's, so it cannot be
    // opened. It sits between two good ones to show that one failure does not stop the records
    // after it.
    const X25519PrivateKey stranger = X25519PrivateKey::generate();
    const SealedCredentialEnvelope provision{{
        sealedRecord(CredentialKind::claudeOAuth(), testing::claudeLogin(2e12), key, Date::now()),
        sealedRecord(CredentialKind::codexAuth(), "{}", publicKeyOf(stranger), Date::now()),
        sealedRecord(CredentialKind::anthropicAPIKey(), "sk-for-runner\n", key, Date::now()),
    }};
    // Tells the store two things about the laptop: the key to seal returned credentials to, and
    // that it holds the refresh lease on this login for the next 600 seconds.
    CredentialManifest manifest;
    manifest.sealingPublicKey = publicKeyOf(laptop->sealing);
    manifest.leases = {
        {CredentialKind::claudeOAuth(), laptop->id(), Date::now(), Date::now().addingSeconds(600)}};
    sendAndSettle(*laptop, ClientMsg::credentialProvision(provision));
    sendAndSettle(*laptop, ClientMsg::credentialManifest(manifest));

    const std::string from = laptop->id().substr(0, 8);
    const auto claudeFile = tmp.path / "runner-home/.claude/.credentials.json";
    // Asserted because the lines are indexed next. They come in the order of the records in the
    // envelope, the failed one included.
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0],
              "morvaned: credential claude-oauth landed at " + claudeFile.string() + " (from " + from + ")");
    EXPECT_EQ((*lines)[1], "morvaned: credential codex-auth failed to land: decryptFailed");
    EXPECT_EQ((*lines)[2], "morvaned: credential anthropic-api-key landed at " +
                               (tmp.path / "runner-home/.morvane/anthropic-api-key").string() + " (from " +
                               from + ")");
    // The record was sealed as "sk-for-runner" with a line break at its end; the environment value
    // comes without it.
    EXPECT_EQ(vault->environment()->value("ANTHROPIC_API_KEY"), "sk-for-runner");
    // Landing a credential also records its digest. The mirror run below finds the file's digest
    // equal to the recorded one and therefore has nothing to send.
    onMain([&] {
        EXPECT_EQ(store->signIns().credentialMirrorDigests().at(CredentialKind::claudeOAuth()),
                  vault->digest(CredentialKind::claudeOAuth()));
        EXPECT_EQ(store->signIns().credentialRefreshHolder(CredentialKind::claudeOAuth(), Date::now()),
                  laptop->id());
    });

    // What landed is not sent back as if it had been refreshed.
    lines->clear();
    run(store->signIns().mirrorRefreshedCredentials());
    EXPECT_TRUE(lines->empty());

    // The agent refreshed its login: it goes to the device that reported a key, once.
    testing::writeCredentialFile(claudeFile, testing::claudeLogin(3e12));
    auto phone = link(DeviceScope::view, "Watcher");
    onMain([&] {
        // Even a record the host never took from a view-scope link earns it nothing.
        store->signIns().stateForTesting().modifyDeviceCredentialManifests([&](auto& records) {
            records[phone->id()] = AppStore::DeviceCredentialRecord{publicKeyOf(phone->sealing), {}};
        });
    });
    run(store->signIns().mirrorRefreshedCredentials());
    const auto update = received<HostMsg::CredentialUpdate>(*laptop);
    ASSERT_TRUE(update);
    ASSERT_EQ(update->credentials.records.size(), 1u);
    // Opening it with the laptop's private key shows that it was sealed to the key from the
    // manifest, and the text shows that the new login was sent, not the one that landed.
    EXPECT_EQ(testing::openedText(update->credentials.records[0], laptop->sealing),
              testing::claudeLogin(3e12));
    // Only the update that went out is reported.
    EXPECT_EQ(*lines, std::vector<std::string>{"morvaned: mirrored claude-oauth \u2192 device " + from});
    // Sending updated the recorded digest, so an unchanged file is not mirrored a second time.
    run(store->signIns().mirrorRefreshedCredentials());
    EXPECT_EQ(lines->size(), 1u);
    // Messages on one link arrive in order, so once this request is answered, an update sent to
    // the phone earlier would have been counted. Without the wait, a count of zero could just mean
    // too early.
    sendAndSettle(*phone, ClientMsg::listSessions());
    EXPECT_EQ(phone->client->countHost<HostMsg::CredentialUpdate>(), 0u);
}

// Here the store is the client of two other hosts and runs no host of its own, so the deletion is
// handed to its sign-ins directly and watched at the far ends.
TEST_F(CredentialMirrorTest, NewDeletionsGoBackUpEveryHostThatTakesThemOnce) {
    makeMirrorStore();
    testing::PeerRemoteRig rig;
    // The two hosts differ in this capability alone, which decides whether a revocation is sent to
    // them.
    WireCapabilities revoking;
    revoking.canRevokeCredentials = true;
    auto studio = rig.link(revoking, "Studio");
    auto office = rig.link(WireCapabilities{}, "Office");
    onMain([&] { store->setPeerClient(rig.peer.client); });

    // Received from the studio and sent back to it too: it finds nothing new there and stops.
    const std::vector<CredentialTombstone> tombstones{
        {CredentialKind::codexAuth(), clock.load(), studio->deviceID()}};
    run(store->signIns().receiveCredentialRevocation(tombstones, studio->deviceID()));
    ASSERT_TRUE(testing::waitForCount<ClientMsg::CredentialRevoke>(*studio, 1));
    EXPECT_EQ(testing::receivedOf<ClientMsg::CredentialRevoke>(*studio)[0].tombstones[0].originDeviceID,
              studio->deviceID());
    // A host that does not take revocations is not sent one.
    EXPECT_TRUE(testing::receivedOf<ClientMsg::CredentialRevoke>(*office).empty());

    // The same kind, time and origin as before, so nothing new is recorded and nothing is sent.
    // Showing that takes the full 300 milliseconds, as the wait for a second message has to run
    // out.
    run(store->signIns().receiveCredentialRevocation(tombstones, studio->deviceID()));
    EXPECT_FALSE(
        testing::waitForCount<ClientMsg::CredentialRevoke>(*studio, 2, std::chrono::milliseconds(300)));
    // The rig is local to this test and is destroyed before TearDown runs, so the store has to let
    // go of its client first.
    onMain([&] { store->setPeerClient(nullptr); });
}

} // namespace
} // namespace morvane
