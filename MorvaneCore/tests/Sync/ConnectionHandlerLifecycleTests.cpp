// One connection's life on a real host: the opening, the hello and its checks, what the device
// record becomes, the welcome and what follows it, the message loop and the liveness watch. The
// clients are real SyncClientConnections, or hand-made ones where a real client would never
// send what the case needs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "Support/TempDir.h"
#include "SyncSupport/HostHarness.h"

using namespace morvane;
using namespace morvane::testing;
using namespace std::chrono_literals;

namespace {

using Code = WireError::Code;

// Fills in only identity, label and a scope claim; every other field keeps its default. The cases
// rely on that: a hello from here names no channel, so a test that needs one, or a wrong version,
// changes just that field. Claiming control, the highest scope used in these tests, leaves any
// lowering to the host.
Hello connectionHandlerLifecycleHello(const DeviceIdentity& device) {
    Hello hello;
    hello.deviceID = device.hostID();
    hello.deviceLabel = "Hand-made";
    hello.scopeClaim = DeviceScope::control;
    return hello;
}

// Only the liveness deadline is shortened. At 300ms a silent connection is cut long before the 5s
// waits in these tests run out, so a wait that does run out means the cut never came.
SyncHostDurations connectionHandlerLifecycleShortLiveness() {
    SyncHostDurations durations;
    durations.connectionLivenessDeadline = 300ms;
    return durations;
}

} // namespace

// ---- The opening: every refusal closes the channel without a single frame sent.

TEST(ConnectionHandlerOpening, RefusedPreamblesCloseWithoutAReply) {
    struct Case {
        const char* name;
        std::int64_t version;
        HandshakeMode mode;
        bool knownDevice;
    };
    // Each row breaks one condition only. The version 2 row uses the seeded device and the
    // reconnect mode, so nothing but the version can cause its refusal.
    const Case cases[] = {
        {"a preamble of version 2", 2, HandshakeMode::reconnect, true},
        {"a reconnect by a device not in the store", 1, HandshakeMode::reconnect, false},
        {"a pairing with no window open", 1, HandshakeMode::pair, false},
    };
    HostHarness harness;
    const DeviceIdentity known = DeviceIdentity::generate();
    harness.seed(known);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store holds one device, so a freshly generated identity is enough to stand for one
        // the host has never met.
        const DeviceIdentity device = c.knownDevice ? known : DeviceIdentity::generate();
        std::shared_ptr<FrameChannel> channel = harness.connectRaw();
        channel->send(CBOREncoder().encode(HandshakePreamble{c.version, c.mode, device.hostID()}));
        const HostHarness::Drained drained = harness.drain(channel, 5s);
        // Both checks are needed: a channel left open and silent would also deliver no frames, and
        // only its end shows that the host refused.
        EXPECT_TRUE(drained.ended);
        EXPECT_TRUE(drained.frames.empty());
    }
    std::shared_ptr<FrameChannel> garbage = harness.connectRaw();
    garbage->send(std::vector<std::uint8_t>{0xff, 0x00, 0x13});
    const HostHarness::Drained drained = harness.drain(garbage, 5s);
    EXPECT_TRUE(drained.ended) << "a first frame that is no preamble";
    EXPECT_TRUE(drained.frames.empty());
    // One harness serves the whole test, so this zero covers the three refused preambles as well
    // as the undecodable first frame.
    EXPECT_EQ(harness.bridge->count("releaseChannel"), 0u) << "no hello was ever read";
}

TEST(ConnectionHandlerOpening, ReconnectWithAnotherKeyThanStoredIsRefusedBeforeTheHello) {
    HostHarness harness;
    const DeviceIdentity device = DeviceIdentity::generate();
    const DeviceIdentity impostor = DeviceIdentity::generate();
    // Keeps the seeded record so that the last check can compare keys after the refused attempt.
    PairedDevice record = harness.seed(device);
    // The impostor names the paired device but proves its own key: it is refused at its first
    // handshake message, before the host answers it.
    EXPECT_THROW(harness.openRaw(impostor, std::nullopt, device.hostID()),
                 NoiseSession::HandshakeChannelClosed);
    EXPECT_EQ(harness.bridge->count("releaseChannel"), 0u);
    // A handshake under a paired identifier must not replace that device's key. Otherwise the
    // impostor's key would become the stored one and the real device would be locked out.
    EXPECT_EQ(harness.store->device(device.hostID())->staticPublicKey, record.staticPublicKey);
}

TEST(ConnectionHandlerOpening, PairingUnderAnotherDevicesIdentifierIsRefusedAndLeavesTheWindowOpen) {
    HostHarness harness;
    const std::vector<std::uint8_t> secret = harness.openPairingWindow();
    const DeviceIdentity device = DeviceIdentity::generate();
    const DeviceIdentity victim = DeviceIdentity::generate();
    // The handshake runs with this device's key and the right code, while the preamble names the
    // victim. openRaw returns normally, so the handshake itself completes and the refusal comes
    // after it.
    std::shared_ptr<HarnessRawClient> client = harness.openRaw(device, secret, victim.hostID());
    // The hello names the device truthfully, so it disagrees with the identifier given in the
    // preamble.
    client->send(ClientMsg::hello(connectionHandlerLifecycleHello(device)));
    EXPECT_TRUE(client->waitForEnd());
    // Neither identifier may gain a record: the victim's would bind a foreign key to its name, and
    // the device's own would mean that the mismatch still ended in a pairing.
    EXPECT_FALSE(harness.store->device(victim.hostID()).has_value());
    EXPECT_FALSE(harness.store->device(device.hostID()).has_value());

    // The same device tries again with the same secret and this time names itself. Its success
    // shows that the mismatched identifier, not the key or the code, was what got it refused.
    HostHarness::ClientOptions pairing;
    pairing.pairingSecret = secret;
    auto honest = harness.connect(device, pairing);
    EXPECT_TRUE(honest->waitForReady()) << "the refused attempt did not use up the code";
}

TEST(ConnectionHandlerOpening, OneCodePairsOneDevice) {
    HostHarness harness;
    const std::vector<std::uint8_t> secret = harness.openPairingWindow();
    HostHarness::ClientOptions pairing;
    pairing.pairingSecret = secret;
    const DeviceIdentity first = DeviceIdentity::generate();
    ASSERT_TRUE(harness.connect(first, pairing)->waitForReady());

    const DeviceIdentity second = DeviceIdentity::generate();
    // Any exception will do here, since the point is only that the handshake cannot be completed
    // with a used code. The stored-key test above names its exception type because there the kind
    // of ending matters.
    EXPECT_ANY_THROW(harness.openRaw(second, secret)) << "the window closed with the first pairing";
    EXPECT_FALSE(harness.store->device(second.hostID()).has_value());

    // A paired device reconnecting leaves a new window open.
    const std::vector<std::uint8_t> next = harness.openPairingWindow();
    // Connects without a secret, so this is a reconnect. If the host closed the window on every
    // welcome instead of only on a pairing, the second device's attempt with the new code would
    // fail below.
    ASSERT_TRUE(harness.connect(first)->waitForReady());
    pairing.pairingSecret = next;
    EXPECT_TRUE(harness.connect(second, pairing)->waitForReady());
}

TEST(ConnectionHandlerOpening, TwoHandshakesWithOneCodeStoreOnlyOneDevice) {
    HostHarness harness;
    const std::vector<std::uint8_t> secret = harness.openPairingWindow();
    // Both handshakes complete with the same secret before either hello is handled.
    harness.bridge->hold("releaseChannel");
    const DeviceIdentity a = DeviceIdentity::generate();
    const DeviceIdentity b = DeviceIdentity::generate();
    std::shared_ptr<HarnessRawClient> clientA = harness.openRaw(a, secret);
    std::shared_ptr<HarnessRawClient> clientB = harness.openRaw(b, secret);
    clientA->send(ClientMsg::hello(connectionHandlerLifecycleHello(a)));
    clientB->send(ClientMsg::hello(connectionHandlerLifecycleHello(b)));
    // Two calls mean that both hellos have been read and both are stopped at the same point.
    // Releasing after only one would let that client finish pairing first, and the case would
    // shrink to one device after the other.
    ASSERT_TRUE(harness.bridge->waitForCalls("releaseChannel", 2));
    harness.bridge->release("releaseChannel");

    // Either client may win, so the outcomes are counted and not tied to a name. A reply that is
    // neither a welcome nor an error raises no counter and fails the totals.
    int welcomed = 0;
    int refused = 0;
    for (const auto& client : {clientA, clientB}) {
        std::optional<HostMsg> reply = client->next();
        ASSERT_TRUE(reply.has_value());
        if (reply->is<HostMsg::WelcomeCase>()) ++welcomed;
        // The loser has already completed its handshake, so unlike a refused preamble it is told
        // why, in an error frame.
        if (const WireError* error = reply->payloadIf<HostMsg::Error>()) {
            EXPECT_EQ(error->code, Code::unauthorized);
            EXPECT_EQ(error->message, "no pairing in progress");
            ++refused;
        }
    }
    EXPECT_EQ(welcomed, 1);
    EXPECT_EQ(refused, 1);
    // Comparing two booleans for inequality is an exclusive or: exactly one device may be in the
    // store. Counting the welcomes alone would not show a refused device that was stored anyway.
    EXPECT_NE(harness.store->device(a.hostID()).has_value(), harness.store->device(b.hostID()).has_value());
}

// ---- The hello's own checks, with the exact texts the client is sent.

TEST(ConnectionHandlerHello, RefusalsAndTheirTexts) {
    struct Case {
        const char* name;
        std::optional<ReleaseChannel> hostChannel;
        // A function and not a finished message, because the device identifier exists only once
        // the loop has generated it. The function may also ignore the hello it is given, as the
        // ping case does.
        std::function<ClientMsg(Hello)> message;
        std::optional<Code> code; // none: welcomed
        std::string text;
    };
    // Turns a change to a hello into a message builder. The change is captured by value, since the
    // builder is kept in the table and called long after helloWith has returned.
    const auto helloWith = [](std::function<void(Hello&)> change) {
        return [change](Hello hello) {
            change(hello);
            return ClientMsg::hello(std::move(hello));
        };
    };
    // Channels clash only when both sides name one and the names differ, and a local client gets
    // in regardless: beta on canary is refused, while local on canary, or no channel on either
    // side, is welcomed. The texts use the short channel name, so a release candidate appears as
    // "rc".
    const std::vector<Case> cases = {
        {"a first message other than hello", std::nullopt, [](Hello) { return ClientMsg::ping(); },
         Code::malformed, "expected hello"},
        {"a hello of version 2", std::nullopt, helloWith([](Hello& h) { h.protocolVersion = 2; }),
         Code::protocolVersion, "protocol mismatch"},
        {"a beta client on a canary host", ReleaseChannel::canary,
         helloWith([](Hello& h) { h.channel = ReleaseChannel::beta; }), Code::channelMismatch,
         "remote is a beta build; this host is canary"},
        {"an rc client on a release host", ReleaseChannel::release,
         helloWith([](Hello& h) { h.channel = ReleaseChannel::releaseCandidate; }), Code::channelMismatch,
         "remote is a rc build; this host is release"},
        {"a local client on a canary host", ReleaseChannel::canary,
         helloWith([](Hello& h) { h.channel = ReleaseChannel::local; }), std::nullopt, ""},
        {"a client without a channel", ReleaseChannel::canary, helloWith([](Hello&) {}), std::nullopt, ""},
        {"a host without a channel", std::nullopt,
         helloWith([](Hello& h) { h.channel = ReleaseChannel::beta; }), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so that no record, channel or connection from one row can
        // affect the next.
        HostHarness harness;
        // emplace takes the case's optional as the value to store, so a row with none states
        // outright that the host has no channel instead of leaving the setting empty.
        harness.bridge->channel.emplace(c.hostChannel);
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device);
        std::shared_ptr<HarnessRawClient> client = harness.openRaw(device);
        client->send(c.message(connectionHandlerLifecycleHello(device)));
        std::optional<HostMsg> reply = client->next();
        ASSERT_TRUE(reply.has_value());
        // A welcomed connection stays open, so the checks for an error and for the channel's end
        // apply only to refused rows.
        if (!c.code) {
            EXPECT_TRUE(reply->is<HostMsg::WelcomeCase>());
            continue;
        }
        const WireError* error = reply->payloadIf<HostMsg::Error>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, *c.code);
        EXPECT_EQ(error->message, c.text);
        // The error concerns the connection as a whole, so it must not point at a session.
        EXPECT_FALSE(error->sessionID.has_value());
        EXPECT_TRUE(client->waitForEnd());
        // The seeded record has no last-seen time and an accepted hello sets one, so an empty
        // field shows that the refusal came before the record was refreshed.
        EXPECT_FALSE(harness.store->device(device.hostID())->lastSeenAt.has_value()) << "record left alone";
    }
}

TEST(ConnectionHandlerHello, GrantedScopeComesFromTheHostAndAClaimOnlyLowersIt) {
    struct Case {
        const char* name;
        std::optional<DeviceScope> stored; // none: a new device pairing by code
        DeviceScope claim;
        DeviceScope granted;
        std::optional<std::string> kind{}; // none: a phone
    };
    // The scopes rise from view through approve to control. A known device gets the lower of its
    // stored scope and its claim: stored control with a claim of view gives view. A new phone is
    // capped at approve, so a claim of control gives approve.
    const Case cases[] = {
        {"a known approve device claiming control", DeviceScope::approve, DeviceScope::control,
         DeviceScope::approve},
        {"a known control device claiming view", DeviceScope::control, DeviceScope::view, DeviceScope::view},
        {"a known view device claiming control", DeviceScope::view, DeviceScope::control, DeviceScope::view},
        {"a new phone claiming control", std::nullopt, DeviceScope::control, DeviceScope::approve},
        {"a new phone claiming view", std::nullopt, DeviceScope::view, DeviceScope::view},
        // The host's user let the computer in: it gets what it claims, up to control.
        {"a new approved computer claiming control", std::nullopt, DeviceScope::control, DeviceScope::control,
         "mac"},
        {"a new approved computer claiming approve", std::nullopt, DeviceScope::approve, DeviceScope::approve,
         "mac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        // Set for every row, but it matters only where a new device claims to be a computer;
        // phones are let in without the question.
        harness.bridge->approvePairing = true;
        const DeviceIdentity device = DeviceIdentity::generate();
        HostHarness::ClientOptions options;
        options.scopeClaim = c.claim;
        options.kind = c.kind;
        // A seeded device has no secret and reconnects; a new one needs an open window and its
        // code. The store therefore decides which path the connection takes.
        if (c.stored)
            harness.seed(device, PeerKind::iphone(), *c.stored);
        else
            options.pairingSecret = harness.openPairingWindow();
        auto client = harness.connect(device, options);
        ASSERT_TRUE(client->waitForReady());
        EXPECT_EQ(client->welcome()->grantedScope, c.granted);
        // A known device's record keeps the scope the host gave it; a new one is stored with
        // what it was granted.
        EXPECT_EQ(harness.store->device(device.hostID())->scope, c.stored.value_or(c.granted));
    }
}

TEST(ConnectionHandlerHello, SessionOwningKindsNeedTheHostsApproval) {
    struct Case {
        const char* name;
        std::optional<PeerKind> stored; // none: new
        std::optional<std::string> claimed;
        std::optional<bool> approve; // none: the bridge's default
        bool asked;
        bool welcomed;
        PeerKind recorded;
    };
    // The question is asked when the hello claims a session-owning kind that the record does not
    // already hold. The new phone row sets the answer to no: if the host asked about phones too,
    // that row would be refused. In the declined runner's row the recorded kind is never compared,
    // since no record exists.
    const Case cases[] = {
        {"a new phone", std::nullopt, std::nullopt, false, false, true, PeerKind::iphone()},
        {"a new Mac, approved", std::nullopt, "mac", true, true, true, PeerKind::mac()},
        {"a new cloud runner, declined", std::nullopt, "cloud", false, true, false, PeerKind::iphone()},
        {"a known phone now saying Mac, declined", PeerKind::iphone(), "mac", false, true, false,
         PeerKind::iphone()},
        {"a known phone now saying Mac, approved", PeerKind::iphone(), "mac", true, true, true,
         PeerKind::mac()},
        {"a known Mac saying phone keeps its kind", PeerKind::mac(), std::nullopt, std::nullopt, false, true,
         PeerKind::mac()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        harness.bridge->approvePairing = c.approve;
        const DeviceIdentity device = DeviceIdentity::generate();
        HostHarness::ClientOptions options;
        options.kind = c.claimed;
        options.label = "New Label";
        // Seeding under another label than the hello's lets the label check at the end tell a
        // refreshed record from an untouched one.
        if (c.stored)
            harness.seed(device, *c.stored, DeviceScope::approve, "Old Label");
        else
            options.pairingSecret = harness.openPairingWindow();
        auto client = harness.connect(device, options);
        if (c.welcomed) {
            ASSERT_TRUE(client->waitForReady());
        } else {
            ASSERT_TRUE(client->waitForClosed());
            ASSERT_TRUE(client->wireError().has_value());
            EXPECT_EQ(client->wireError()->code, Code::unauthorized);
            EXPECT_EQ(client->wireError()->message, "pairing declined on the host");
        }
        // The same bridge call serves the cloud runner too, so its count covers every kind that
        // needs approval. Checking for zero matters as much: a phone, or a Mac already known as
        // one, must not disturb the host's user.
        EXPECT_EQ(harness.bridge->count("approveMacPairing"), c.asked ? 1u : 0u);
        // The user is asked with the fingerprint of the key the device proved, not one it claims.
        if (c.asked) {
            EXPECT_EQ(harness.bridge->calls("approveMacPairing")[0].arg<std::string>(2),
                      device.fingerprint());
        }
        const std::optional<PairedDevice> record = harness.store->device(device.hostID());
        if (!c.stored && !c.welcomed) {
            EXPECT_FALSE(record.has_value());
            // The declined pairing left the window open for the next device.
            HostHarness::ClientOptions phone;
            phone.pairingSecret = harness.run(harness.host->activePairingSecret());
            ASSERT_TRUE(phone.pairingSecret.has_value());
            EXPECT_TRUE(harness.connect(DeviceIdentity::generate(), phone)->waitForReady());
            continue;
        }
        ASSERT_TRUE(record.has_value());
        // A declined claim must not touch an existing record. The known phone that called itself a
        // Mac keeps both its phone kind and its old label, and so remains paired as it was.
        EXPECT_EQ(record->kind, c.recorded);
        EXPECT_EQ(record->label, c.welcomed ? "New Label" : "Old Label");
    }
}

TEST(ConnectionHandlerHello, KnownDeviceRecordIsRefreshedFromTheHello) {
    TempDir folder;
    HostHarness::Options options;
    options.storeFolder = folder.path;
    HostHarness harness(options);
    const DeviceIdentity device = DeviceIdentity::generate();
    PairedDevice seeded = harness.seed(device, PeerKind::iphone(), DeviceScope::approve, "Old");
    // Each field gets a value that differs from a fresh record, so the checks below can tell what
    // was kept, replaced or cleared.
    seeded.pushToken = "token-old";
    seeded.addresses = PeerAddresses{"10.0.0.1:4000", "old.tail", "room-1", std::nullopt};
    seeded.capabilities = PeerCapabilities{true, true};
    // The fields were set on a copy that seed returned, so the copy has to be written back before
    // the client connects.
    harness.store->upsert(seeded);

    HostHarness::ClientOptions hello;
    hello.label = "Renamed";
    // Addresses merge field by field. This hello gives only a tailnet name, so that one is
    // replaced while the stored LAN hint and relay room survive.
    hello.addresses = PeerAddresses{std::nullopt, "new.tail", std::nullopt, std::nullopt};
    auto client = harness.connect(device, hello);
    ASSERT_TRUE(client->waitForReady());

    const PairedDevice record = *harness.store->device(device.hostID());
    EXPECT_EQ(record.label, "Renamed");
    EXPECT_EQ(record.pushToken, "token-old") << "a hello without a token keeps the stored one";
    ASSERT_TRUE(record.addresses.has_value());
    EXPECT_EQ(record.addresses->lanHint, "10.0.0.1:4000");
    EXPECT_EQ(record.addresses->tailnet, "new.tail");
    EXPECT_EQ(record.addresses->relayRoomID, "room-1");
    EXPECT_TRUE(record.lastSeenAt.has_value());
    // Capabilities are replaced as a whole, unlike the token and the addresses: both flags were
    // true in the store, and a hello that does not mention them turns both off.
    EXPECT_FALSE(record.capabilities.canHost) << "no caps in the hello: neither flag";
    EXPECT_FALSE(record.capabilities.canRunAgents);
    // A reconnect is not a new pairing, so the time of the original one has to survive the
    // refresh.
    EXPECT_EQ(record.pairedAt, seeded.pairedAt);

    struct stat info {};
    // The mask drops the file type bits and leaves the permissions. 0600 lets only the owner read
    // and write the file, and this is checked after the refresh, so saving the record again must
    // keep that mode too.
    ASSERT_EQ(::stat((folder.path / "paired-devices.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(ConnectionHandlerHello, WelcomeCarriesTheHostsFactsAndSettingsOnlyWhenSynced) {
    for (const bool syncsSettings : {false, true}) {
        SCOPED_TRACE(syncsSettings ? "settings synced" : "settings not synced");
        HostHarness harness;
        harness.bridge->caps.canSyncSettings = syncsSettings;
        // The bridge has settings to give in both rounds, so their absence from the first welcome
        // can come only from the capability flag.
        harness.bridge->settings = SyncedSettings{true};
        harness.bridge->kind = PeerKind::cloud();
        harness.bridge->channel = ReleaseChannel::beta;
        harness.bridge->addresses =
            PeerAddresses{"192.168.1.2:7000", std::nullopt, std::nullopt, std::nullopt};
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device);
        HostHarness::ClientOptions options;
        // The client has to name the host's own channel here, or the channel check would refuse it
        // before any welcome.
        options.channel = ReleaseChannel::beta;
        auto client = harness.connect(device, options);
        ASSERT_TRUE(client->waitForReady());
        const Welcome welcome = *client->welcome();
        EXPECT_EQ(welcome.protocolVersion, 1);
        EXPECT_EQ(welcome.host.hostName, "Test Host");
        EXPECT_EQ(welcome.hostKind, "cloud");
        EXPECT_EQ(welcome.channel, ReleaseChannel::beta);
        ASSERT_TRUE(welcome.addresses.has_value());
        EXPECT_EQ(welcome.addresses->lanHint, "192.168.1.2:7000");
        EXPECT_EQ(welcome.settings.has_value(), syncsSettings);
        if (syncsSettings) {
            EXPECT_TRUE(welcome.settings->resolveApprovalsViaCloud);
        }
        // With syncing off the host must not even ask the bridge for the settings; leaving them
        // out of the welcome is not enough.
        EXPECT_EQ(harness.bridge->count("syncedSettings"), syncsSettings ? 1u : 0u);
    }
}

TEST(ConnectionHandlerHello, RosterFollowsTheWelcomeOnlyWhenBothSyncIt) {
    struct Case {
        const char* name;
        bool hostSyncs;
        bool clientSyncs;
        PeerKind kind;
        DeviceScope scope;
        bool roster;
        bool summaries;
    };
    // Scope, not kind, picks the form: a Mac with control gets the full roster, while a Mac with
    // approve gets the same peer summaries as a phone. If either side does not sync, neither is
    // sent.
    const Case cases[] = {
        {"a control Mac, both syncing", true, true, PeerKind::mac(), DeviceScope::control, true, false},
        {"an approve phone, both syncing", true, true, PeerKind::iphone(), DeviceScope::approve, false, true},
        {"an approve Mac, both syncing", true, true, PeerKind::mac(), DeviceScope::approve, false, true},
        {"a host that does not sync", false, true, PeerKind::mac(), DeviceScope::control, false, false},
        {"a client that does not sync", true, false, PeerKind::mac(), DeviceScope::control, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        harness.bridge->caps.canSyncRoster = c.hostSyncs;
        MeshRosterPush roster;
        // The roster and the peer list have content in every row, so a push that does not arrive
        // was held back by the rule and not for want of data.
        roster.tombstones.push_back(MeshTombstone{"gone-device", Date::now()});
        harness.bridge->roster = roster;
        harness.bridge->peers =
            std::vector<PeerSummary>{PeerSummary{"peer-1", "Peer", PeerKind::mac(), {}, true, {}}};
        // Sent after registration, so it arrives after anything that follows the welcome.
        harness.bridge->authStatuses = std::vector<WireProviderAuthStatus>{
            WireProviderAuthStatus{AgentLoginProvider::claude(), "Claude", true, true, {}, {}, false}};
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device, c.kind, c.scope);
        HostHarness::ClientOptions options;
        // Claims the kind already stored, so no approval question comes between the hello and the
        // welcome.
        options.kind = std::string(c.kind.rawValue());
        WireClientCapabilities caps;
        caps.canSyncRoster = c.clientSyncs;
        options.caps = caps;
        auto client = harness.connect(device, options);
        // Acts as a fence. Frames arrive in order, so once this later message is here, a count of
        // zero below means the push was never sent and not that it is still on its way.
        ASSERT_TRUE(client->waitForHost<HostMsg::AgentAuthStatus>().has_value());
        EXPECT_EQ(client->countHost<HostMsg::MeshRoster>(), c.roster ? 1u : 0u);
        EXPECT_EQ(client->countHost<HostMsg::PeerList>(), c.summaries ? 1u : 0u);
    }
}

// ---- The message loop.

TEST(ConnectionHandlerMessageLoop, UndecodableFrameIsAnsweredAndAForgedOneEndsTheConnection) {
    HostHarness harness;
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    std::shared_ptr<HarnessRawClient> client = harness.openRaw(device);
    client->send(ClientMsg::hello(connectionHandlerLifecycleHello(device)));
    // Takes the welcome off the queue, so that the next reply read is the answer to the bad frame.
    ASSERT_TRUE(client->next().has_value());

    // This goes through the client's own session, so the host can open the frame and fails only on
    // its content. That costs the client an error, not the connection.
    client->sendPlaintext({0xff, 0xfe});
    std::optional<HostMsg> reply = client->next();
    ASSERT_TRUE(reply.has_value());
    const WireError* error = reply->payloadIf<HostMsg::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, Code::malformed);
    EXPECT_EQ(error->message, "undecodable frame");
    EXPECT_TRUE(harness.run(harness.host->connectedDeviceIDs()).contains(device.hostID())) << "still served";

    // Written straight to the channel, past the session, so the bytes cannot authenticate. After
    // that the host can no longer trust the stream, and the connection ends.
    client->channel->send(std::vector<std::uint8_t>(48, 0x42));
    EXPECT_TRUE(client->waitForEnd());
    EXPECT_FALSE(client->next(100ms).has_value()) << "nothing is sent for a forged frame";
    // The channel's end can reach the client before the host has removed the connection from its
    // set, so the set is polled and not read once.
    EXPECT_TRUE(
        HostHarness::eventually([&] { return harness.run(harness.host->connectedDeviceIDs()).empty(); }));
}

TEST(ConnectionHandlerMessageLoop, ClientHangingUpUnregistersTheConnection) {
    HostHarness harness;
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    auto client = harness.connect(device);
    ASSERT_TRUE(client->waitForReady());
    // The welcome precedes registration, so being ready does not yet mean being listed. Without
    // this wait the check for an empty set below could pass simply because the device had not been
    // added yet.
    ASSERT_TRUE(HostHarness::eventually([&] {
        return harness.run(harness.host->connectedDeviceIDs()) == std::set<std::string>{device.hostID()};
    }));
    harness.run(client->connection->disconnect());
    EXPECT_TRUE(
        HostHarness::eventually([&] { return harness.run(harness.host->connectedDeviceIDs()).empty(); }));
}

// ---- The liveness watch: only the client's own frames keep a connection open.

TEST(ConnectionHandlerLiveness, SilentConnectionsCloseAndTalkingOnesStay) {
    HostHarness::Options options;
    options.durations = connectionHandlerLifecycleShortLiveness();
    HostHarness harness(options);

    // Sends nothing at all, not even a preamble, so the watch has to be running from the moment
    // the channel opens.
    std::shared_ptr<FrameChannel> silent = harness.connectRaw();
    const HostHarness::Drained drained = harness.drain(silent, 5s);
    EXPECT_TRUE(drained.ended) << "closed before any frame arrived";
    EXPECT_TRUE(drained.frames.empty()) << "nothing is sent to keep it open";

    const DeviceIdentity talker = DeviceIdentity::generate();
    const DeviceIdentity quiet = DeviceIdentity::generate();
    harness.seed(talker);
    harness.seed(quiet);
    HostHarness::ClientOptions pinging;
    // The first timing value, 50ms, fits six times into the 300ms deadline, which leaves room for
    // a late ping. The idle client's 30s is a hundred deadlines long.
    pinging.timing = {50ms, 10s, 50ms};
    HostHarness::ClientOptions idle;
    idle.timing = {30s, 60s, 50ms};
    auto talking = harness.connect(talker, pinging);
    auto idling = harness.connect(quiet, idle);
    ASSERT_TRUE(talking->waitForReady());
    ASSERT_TRUE(idling->waitForReady());
    EXPECT_TRUE(idling->waitForClosed(5s));
    // A full second without closing spans more than three deadlines, so the talker is kept by its
    // pings and not by luck with the timing.
    EXPECT_FALSE(talking->waitForClosed(1s));
    // Both clients share one host, so this also shows that closing the idle one left the other's
    // registration alone.
    EXPECT_EQ(harness.run(harness.host->connectedDeviceIDs()), std::set<std::string>{talker.hostID()});
}

TEST(ConnectionHandlerLiveness, WatchClosingFirstLeavesTheRunNothingToUndo) {
    HostHarness::Options options;
    options.durations = connectionHandlerLifecycleShortLiveness();
    HostHarness harness(options);
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    HostHarness::ClientOptions idle;
    idle.timing = {30s, 60s, 50ms};
    auto client = harness.connect(device, idle);
    ASSERT_TRUE(client->waitForReady());
    ASSERT_TRUE(client->waitForClosed(5s));
    ASSERT_TRUE(
        HostHarness::eventually([&] { return harness.run(harness.host->connectedDeviceIDs()).empty(); }));
    // A second unregistration, made by the connection's own run after the watch had closed it,
    // would come a little later. Its absence cannot be waited for, so the test allows a fixed time
    // before counting.
    std::this_thread::sleep_for(200ms);
    // One for the hello, one for the registration, one for the single unregistration.
    EXPECT_EQ(harness.bridge->count("meshPeersChanged"), 3u);
}

TEST(ConnectionHandlerLiveness, ConnectionClosedWhileItsHelloIsAnsweredNeverRegisters) {
    HostHarness::Options options;
    options.durations = connectionHandlerLifecycleShortLiveness();
    HostHarness harness(options);
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device);
    // The welcome waits on the store while the client, which sends nothing until it has the
    // welcome, falls silent past the deadline.
    harness.bridge->hold("capabilities");
    auto client = harness.connect(device);
    // Makes sure the hello has been accepted and its welcome is being prepared. Only then does the
    // closing fall between the two, which is the case under test.
    ASSERT_TRUE(harness.bridge->waitForCalls("capabilities"));
    ASSERT_TRUE(client->waitForClosed(5s));
    // Released only after the close, so the held work resumes on a connection that is already gone
    // and has to notice that before it registers.
    harness.bridge->release("capabilities");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(harness.run(harness.host->connectedDeviceIDs()).empty());
    // A zero wait merely looks at the present state: the client never saw a welcome, not even a
    // late one.
    EXPECT_FALSE(client->waitForReady(0ms));
}

// The host's user may take longer to answer a joining computer than the watch allows a silent
// connection; the question and the connection last as long as each other.
TEST(ConnectionHandlerLiveness, AComputerAskingTheHostsUserIsHeldUntilTheAnswer) {
    struct Case {
        const char* name;
        bool leavesBeforeTheAnswer;
    };
    const Case cases[] = {
        {"it waits past the deadline and is let in", false},
        {"it leaves before the answer", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness::Options options;
        options.durations = connectionHandlerLifecycleShortLiveness();
        HostHarness harness(options);
        // The answer is yes in both rows. In the row where the computer leaves, it is therefore
        // the departure and not a refusal that keeps the device out of the store.
        harness.bridge->approvePairing = true;
        harness.bridge->hold("approveMacPairing");
        const DeviceIdentity device = DeviceIdentity::generate();
        HostHarness::ClientOptions mac;
        mac.kind = "mac";
        mac.pairingSecret = harness.openPairingWindow();
        auto client = harness.connect(device, mac);
        ASSERT_TRUE(harness.bridge->waitForCalls("approveMacPairing"));
        // Two connections silent one after the other from after the question was asked are cut:
        // the asker has been silent past the deadline, whatever the phase of its watch's ticks.
        for (int witness = 0; witness < 2; ++witness)
            ASSERT_TRUE(harness.drain(harness.connectRaw(), 5s).ended);
        // The asker is still held at the question, so these two calls are accounted for before the
        // test goes on. The wait for a third call further down can then be met only by something
        // that happens after this point.
        ASSERT_TRUE(harness.bridge->waitForCalls("meshPeersChanged", 2));
        if (c.leavesBeforeTheAnswer) {
            harness.run(client->connection->disconnect());
            // Leaving withdraws the question: the host answers it itself with the device's
            // identifier and a no, so the user is not left with a prompt for a computer that has
            // gone.
            ASSERT_TRUE(harness.bridge->waitForCalls("respondToMacPairing"));
            const BridgeCall withdrawn = harness.bridge->last("respondToMacPairing");
            EXPECT_EQ(withdrawn.arg<std::string>(0), device.hostID());
            EXPECT_FALSE(withdrawn.arg<bool>(1));
        }
        // The answer comes as the computer leaves: a yes that reaches nobody.
        harness.bridge->release("approveMacPairing");
        if (c.leavesBeforeTheAnswer) {
            // Its connection's end, after the answer was taken.
            ASSERT_TRUE(harness.bridge->waitForCalls("meshPeersChanged", 3));
            // The yes must have no effect once the connection is gone. Storing the device would
            // pair a computer that never got its welcome, and would use up the code as well.
            EXPECT_FALSE(harness.store->device(device.hostID()).has_value());
            EXPECT_TRUE(harness.run(harness.host->activePairingSecret()).has_value())
                << "the code still pairs the next device";
            continue;
        }
        // The asker outlived a deadline that cut both witnesses, so the time spent waiting for the
        // user does not count as silence.
        ASSERT_TRUE(client->waitForReady());
        const std::optional<PairedDevice> record = harness.store->device(device.hostID());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->kind, PeerKind::mac());
    }
}

TEST(ConnectionHandlerHello, ResponderLabelNamesTheDeviceAndItsFingerprint) {
    struct Case {
        const char* name;
        PeerKind kind;
        std::string label;
        std::string shownName;
    };
    // A label in the hello is shown as it is; an empty one falls back to a name for the kind, here
    // "Computer" for a Mac.
    const Case cases[] = {
        {"a labelled phone", PeerKind::iphone(), "Kitchen iPad", "Kitchen iPad"},
        {"an unlabelled computer", PeerKind::mac(), "", "Computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        const DeviceIdentity device = DeviceIdentity::generate();
        // The seeded label differs from both expected names, so the name in the answer has to come
        // from the current hello and not from the earlier record.
        harness.seed(device, c.kind, DeviceScope::approve, "Seeded");
        HostHarness::ClientOptions options;
        options.label = c.label;
        options.kind = std::string(c.kind.rawValue());
        auto client = harness.connect(device, options);
        ASSERT_TRUE(client->waitForReady());
        harness.run(
            client->connection->send(ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::allow())));
        ASSERT_TRUE(harness.bridge->waitForCalls("respondToApproval"));
        // The third argument joins the shown name, a separator and the first eight characters of
        // the device's identifier, so two devices with the same label can still be told apart.
        EXPECT_EQ(harness.bridge->last("respondToApproval").arg<std::string>(2),
                  c.shownName + " · " + device.hostID().substr(0, 8));
    }
}

TEST(ConnectionHandlerHello, OfferedModelWorkRegistersTheClientWithItsProfile) {
    struct Case {
        const char* name;
        PeerKind kind;
        bool offers;
        std::optional<IntelligenceWorkerProfile> announced;
        std::optional<IntelligenceDeviceClass> registered; // none: no registration
    };
    // An announced profile wins over the kind: the phone that announces a desktop is registered as
    // one. Without a profile the kind decides, desktop for a Mac and mobile for a phone. Offering
    // nothing means no registration, whatever the kind.
    const Case cases[] = {
        {"a Mac without a profile", PeerKind::mac(), true, std::nullopt, IntelligenceDeviceClass::desktop()},
        {"a phone without a profile", PeerKind::iphone(), true, std::nullopt,
         IntelligenceDeviceClass::mobile()},
        {"a phone announcing a desktop", PeerKind::iphone(), true,
         IntelligenceWorkerProfile(IntelligenceDeviceClass::desktop(), "M9"),
         IntelligenceDeviceClass::desktop()},
        {"a Mac offering nothing", PeerKind::mac(), false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        const DeviceIdentity device = DeviceIdentity::generate();
        harness.seed(device, c.kind);
        HostHarness::ClientOptions options;
        options.kind = std::string(c.kind.rawValue());
        WireClientCapabilities caps;
        caps.canProvideIntelligence = c.offers;
        caps.intelligenceProfile = c.announced;
        options.caps = caps;
        auto client = harness.connect(device, options);
        ASSERT_TRUE(client->waitForReady());
        // Waiting for the host to list the device first gives the short negative wait below a fair
        // start; otherwise it could run out before the connection was even registered.
        ASSERT_TRUE(HostHarness::eventually(
            [&] { return harness.run(harness.host->connectedDeviceIDs()).contains(device.hostID()); }));
        if (!c.registered) {
            // Here the expected result is that the wait fails: no such call may come within 200ms.
            EXPECT_FALSE(harness.bridge->waitForCalls("intelligenceWorkerConnected", 1, 200ms));
            continue;
        }
        ASSERT_TRUE(harness.bridge->waitForCalls("intelligenceWorkerConnected"));
        const BridgeCall call = harness.bridge->last("intelligenceWorkerConnected");
        EXPECT_EQ(call.arg<std::string>(0), device.hostID());
        EXPECT_EQ(call.arg<IntelligenceWorkerProfile>(2).deviceClass, *c.registered);
        // The chip name shows that the announced profile is passed on whole, not rebuilt from its
        // device class.
        if (c.announced) {
            EXPECT_EQ(call.arg<IntelligenceWorkerProfile>(2).chip, "M9");
        }
        // The connection's own identifier: a lower-case UUID text.
        const std::string connectionID = call.arg<std::string>(1);
        // A UUID text has 32 hexadecimal digits and four hyphens, 36 characters in all. Finding
        // none of A to F rules out the upper-case form.
        EXPECT_EQ(connectionID.size(), 36u);
        EXPECT_EQ(connectionID.find_first_of("ABCDEF"), std::string::npos);
    }
}
