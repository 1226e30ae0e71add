// What the peer client's messages and presence lists set going in the store: replies waking a
// waiting remote request, the diagnostics of link changes, which peers transcripts are pulled
// from, and this computer's own addresses as its listeners give them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Session/TranscriptSyncCoordinator.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane {
namespace {

using peer_wiring_test::listedChat;
using peer_wiring_test::presence;
using testing::AppStoreLiveChatTest;
using PeerEventsAccess = AppStorePeerWiringTestAccess;

// Calls the store's peer handlers directly, with presences and replies made up by the test, and
// reads what follows from the waiters, the diagnostics log, the recorded fetches and the address
// record. Handlers and setters are called inside onMain, while awaitable calls go through run, and
// the store is made and loaded before a test body starts. The address test differs in that it
// needs a real listener on a network interface, so it is skipped where that interface cannot be
// made.
class PeerEventsTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        AppStoreLiveChatTest::SetUp();
        makeStore();
        load();
    }
};

TEST_F(PeerEventsTest, RepliesWakeOnlyTheRequestTheyAnswer) {
    // The continuations below write to these vectors by reference, so they are declared outside
    // the onMain block and read again after it.
    std::vector<std::optional<WireChatStarted>> started;
    std::vector<std::optional<WireProjectCreated>> created;
    onMain([&] {
        // Waiters are kept by request id, and this sets the whole map, so each kind of request has
        // exactly one waiting.
        store->setChatStartedWaiters(
            {{"chat-req", Continuation<std::optional<WireChatStarted>>(
                              [&](std::optional<WireChatStarted> v) { started.push_back(v); })}});
        store->setProjectCreatedWaiters(
            {{"project-req", Continuation<std::optional<WireProjectCreated>>(
                                 [&](std::optional<WireProjectCreated> v) { created.push_back(v); })}});

        // Three replies that answer nobody here: a chat reply for another request, a project reply
        // with no request id, and a project reply for another request. Both waiters must stay in
        // place and unwoken.
        store->handleChatStarted(WireChatStarted{"someone-else", SessionID("x"), std::nullopt});
        store->handleProjectCreated(
            WireProjectCreated{std::nullopt, ProjectID("p"), std::string("P"), std::nullopt});
        store->handleProjectCreated(
            WireProjectCreated{std::string("someone-else"), std::nullopt, std::nullopt, std::nullopt});
        EXPECT_TRUE(started.empty());
        EXPECT_TRUE(created.empty());
        EXPECT_EQ(store->chatStartedWaiters().size(), 1u);
        EXPECT_EQ(store->projectCreatedWaiters().size(), 1u);

        // Comes after the foreign replies on purpose: it can wake the waiters only if those
        // replies left them usable.
        store->handleChatStarted(WireChatStarted{"chat-req", SessionID("new-chat"), std::nullopt});
        store->handleProjectCreated(
            WireProjectCreated{std::string("project-req"), ProjectID("p"), std::string("P"), std::nullopt});
        // A waiter leaves the map while its reply is handled, which is why the repeated chat reply
        // below has nothing to wake.
        EXPECT_TRUE(store->chatStartedWaiters().empty());
        EXPECT_TRUE(store->projectCreatedWaiters().empty());
        // A second reply to the same request finds no waiter.
        store->handleChatStarted(WireChatStarted{"chat-req", SessionID("again"), std::nullopt});
    });
    // One entry means the repeat with the id "again" neither woke the request a second time nor
    // replaced the first answer.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(started[0] && started[0]->sessionID);
    EXPECT_EQ(*started[0]->sessionID, SessionID("new-chat"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->projectID, ProjectID("p"));
}

TEST_F(PeerEventsTest, LinkChangesAreRecordedByTransition) {
    using T = SyncTransportHint;
    // Takes the presence by value, so it returns a changed copy that can be used inline in the
    // table.
    auto failed = [](PeerPresence p, std::string error) {
        p.lastError = std::move(error);
        return p;
    };
    struct Expected {
        std::string message;
        MeshDiagnosticsLevel level;
        std::optional<std::string> detail;
    };
    struct Case {
        std::string name;
        std::vector<PeerPresence> before;
        std::vector<PeerPresence> after;
        std::vector<Expected> expected;
    };
    const auto info = MeshDiagnosticsLevel::info;
    // Rows give the whole peer list before and after a change, and the events that step must
    // record. Peers are matched by id: offline or unseen to connected records a connection, a
    // changed transport while connected records a switch, and connected to offline records a
    // warning with the error as its detail. A peer missing from the new list records nothing, even
    // if it was connected. In the duplicate row the old list has mac-1 connected and then offline;
    // the offline entry counts, so the same LAN link is reported as a new connection instead of
    // passing silently.
    const std::vector<Case> cases = {
        {"first seen connected",
         {},
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {{"peer connected: Studio via Direct (LAN)", info, std::nullopt}}},
        {"connected after being offline",
         {presence("mac-1", false, std::nullopt, {}, "Studio")},
         {presence("mac-1", true, T::relay, {}, "Studio")},
         {{"peer connected: Studio via Relay", info, std::nullopt}}},
        {"an empty label uses the start of the id",
         {},
         {presence("0123456789abcdef", true, T::tailnet)},
         {{"peer connected: 01234567 via Tailnet", info, std::nullopt}}},
        {"a short id is used whole",
         {},
         {presence("abc", true, std::nullopt)},
         {{"peer connected: abc via unknown transport", info, std::nullopt}}},
        {"switched transport",
         {presence("mac-1", true, T::relay, {}, "Studio")},
         {presence("mac-1", true, T::direct, {}, "Studio")},
         {{"peer Studio switched to Direct", info, std::nullopt}}},
        {"switched to no transport",
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {presence("mac-1", true, std::nullopt, {}, "Studio")},
         {{"peer Studio switched to unknown transport", info, std::nullopt}}},
        {"same transport",
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {}},
        {"disconnected with its error",
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {failed(presence("mac-1", false, std::nullopt, {}, "Studio"), "timed out")},
         {{"peer disconnected: Studio", MeshDiagnosticsLevel::warning, std::string("timed out")}}},
        {"still offline",
         {presence("mac-1", false, std::nullopt)},
         {presence("mac-1", false, std::nullopt)},
         {}},
        {"vanished from the list", {presence("mac-1", true, T::lan)}, {}, {}},
        {"a later duplicate of the old list wins",
         {presence("mac-1", true, T::lan, {}, "Studio"),
          presence("mac-1", false, std::nullopt, {}, "Studio")},
         {presence("mac-1", true, T::lan, {}, "Studio")},
         {{"peer connected: Studio via Direct (LAN)", info, std::nullopt}}},
    };
    for (const Case& c : cases) {
        onMain([&] {
            // All rows write to the same log, so the next sequence number is noted before the call
            // and only events from there on are compared.
            const std::uint64_t first = store->meshDiagnostics()->nextSeq();
            PeerEventsAccess::recordMeshPeerChanges(*store, c.before, c.after);
            std::vector<MeshDiagnosticsEvent> recorded;
            for (const MeshDiagnosticsEvent& event : store->meshDiagnostics()->events())
                if (event.seq >= first) recorded.push_back(event);
            // Also keeps the index loop below within `expected`. A failed assertion returns from
            // this lambda only, so the remaining rows still run.
            ASSERT_EQ(recorded.size(), c.expected.size()) << c.name;
            for (std::size_t i = 0; i < recorded.size(); ++i) {
                EXPECT_EQ(recorded[i].category, MeshDiagnosticsCategory::peer) << c.name;
                EXPECT_EQ(recorded[i].message, c.expected[i].message) << c.name;
                EXPECT_EQ(recorded[i].level, c.expected[i].level) << c.name;
                EXPECT_EQ(recorded[i].detail, c.expected[i].detail) << c.name;
                EXPECT_EQ(recorded[i].at, Date::fromUnixSeconds(1'800'000'000)) << c.name;
            }
        });
    }
}

// A coordinator whose fetches are recorded and end at once, so that every candidate is asked.
struct PeerEventsFetches {
    // Guards `asked`, which the fetch coroutines append to while the test polls it.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked; // (session, holder)

    // Returns a copy, so callers can go through it without holding the lock.
    std::vector<std::pair<std::string, std::string>> snapshot() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// Takes its arguments by value, because the coroutine can run after the lambda that called it has
// returned and must own what it uses.
boost::asio::awaitable<TranscriptSyncCoordinator::TranscriptFetchStreamPtr>
peerEventsRecordFetch(std::shared_ptr<PeerEventsFetches> fetches, SessionID session, std::string holder) {
    {
        // The inner block releases the lock before the coroutine ends.
        std::lock_guard lock(fetches->mutex);
        fetches->asked.emplace_back(session.rawValue(), std::move(holder));
    }
    co_return nullptr;
}

TEST_F(PeerEventsTest, TranscriptsArePulledOnlyOverDirectLinks) {
    using T = SyncTransportHint;
    auto fetches = std::make_shared<PeerEventsFetches>();
    // Captures the recorder by shared pointer, so a fetch still under way keeps it alive. The
    // unnamed middle argument plays no part in the record.
    TranscriptSyncCoordinator::Fetch fetch = [fetches](SessionID session, std::uint64_t, std::string holder) {
        return peerEventsRecordFetch(fetches, std::move(session), std::move(holder));
    };
    std::shared_ptr<TranscriptSyncCoordinator> coordinator;
    onMain([&] {
        coordinator =
            TranscriptSyncCoordinator::create(io.get_executor(), store->mirrorStore(), 3, std::move(fetch));
        PeerEventsAccess::setTranscriptSyncCoordinator(*store, coordinator);
        // One peer reachable by relay only, two direct ones over LAN and tailnet, and one offline.
        // tail-mac lists no chats, yet it must still be asked for those of the others; the offline
        // peer's chat must not be fetched from anyone.
        store->setMeshPeers(
            {presence("relay-mac", true, T::relay, {listedChat("on-relay", "p", "P", false, 4)}),
             presence("lan-mac", true, T::lan, {listedChat("on-lan", "p", "P", false, 3)}),
             presence("asleep", false, std::nullopt, {listedChat("on-asleep", "p", "P", false, 9)}),
             presence("tail-mac", true, T::tailnet)});
    });
    run(store->reconcileTranscriptSync());
    // Waits until the fetches are recorded: two chats, each asked of two direct peers, make four.
    // An extra request to another peer also ends the wait and then fails the exact comparison
    // below.
    ASSERT_TRUE(settle([&] { return fetches->snapshot().size() >= 4; }));
    // A set, because requests for the two chats may interleave; the order within a chat is checked
    // separately below.
    std::set<std::pair<std::string, std::string>> asked;
    for (auto& entry : fetches->snapshot())
        asked.insert(entry);
    // The relay-only computer's chat is still synced, from the direct peers; it is never asked.
    const std::set<std::pair<std::string, std::string>> expected = {
        {"on-lan", "lan-mac"}, {"on-lan", "tail-mac"}, {"on-relay", "lan-mac"}, {"on-relay", "tail-mac"}};
    EXPECT_EQ(asked, expected);
    // Each chat asks its owner first when the owner may be asked, then the others in list order.
    for (const std::string chat : {"on-lan", "on-relay"}) {
        // The first record of a chat shows whom it asked first. For on-lan that is its owner,
        // lan-mac. The owner of on-relay may not be asked, so it also starts with lan-mac, the
        // first direct peer in the list.
        const auto all = fetches->snapshot();
        auto first =
            std::find_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == chat; });
        // Guards the dereference of `first` on the next line.
        ASSERT_NE(first, all.end());
        EXPECT_EQ(first->second, "lan-mac") << chat;
    }

    onMain([&] {
        EXPECT_EQ(PeerEventsAccess::davevaTransportClass(*store, "relay-mac"),
                  PeerEventsAccess::TransportClass::relay);
        EXPECT_EQ(PeerEventsAccess::davevaTransportClass(*store, "lan-mac"),
                  PeerEventsAccess::TransportClass::direct);
        // An id that is not in the peer list is classed as direct, not as relay.
        EXPECT_EQ(PeerEventsAccess::davevaTransportClass(*store, "unknown"),
                  PeerEventsAccess::TransportClass::direct);
        // Takes the coordinator out of the store again, so that the fixture's teardown does not
        // meet it there.
        PeerEventsAccess::setTranscriptSyncCoordinator(*store, nullptr);
    });
}

// This computer's addresses come from a real listener in the test's own network namespace, on
// an interface made for the test: loopback alone gives no local-network address.
class PeerEventsAddressTest : public PeerEventsTest {
protected:
    void SetUp() override {
        // Set before the base set-up makes the store, so that code started from then on finds no
        // system bus.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/no-bus");
        // The commands are chained, so the first that fails makes the whole call nonzero and the
        // test is skipped before any store is made. Both ends of the pair are brought up because a
        // veth end has no carrier while its peer is down.
        if (std::system("ip link add peerevents0 type veth peer name peerevents1 2>/dev/null && "
                        "ip addr add 10.203.0.7/24 dev peerevents0 && ip link set peerevents0 up && "
                        "ip link set peerevents1 up") != 0)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        // TearDown runs after a skip too, and this flag keeps it from deleting an interface that
        // this set-up did not finish making.
        made = true;
        PeerEventsTest::SetUp();
    }
    void TearDown() override {
        // The listener runs on the fixture's executor, so it is stopped before the base class
        // tears down. It is null when the test was skipped.
        if (listener) listener->stop();
        PeerEventsTest::TearDown();
        // Deleting one end of a veth pair removes the other as well.
        if (made) (void)std::system("ip link del peerevents0 2>/dev/null");
    }
    std::optional<PeerAddresses> addresses() { return run(store->currentLocalAddresses()); }

    bool made = false;
    std::shared_ptr<LANListener> listener;
};

TEST_F(PeerEventsAddressTest, AddressesAsTheListenersGiveThem) {
    using T = SyncTransportHint;
    listener = std::make_shared<LANListener>(io.get_executor(), std::nullopt, "fingerprint");
    // Tailnet and relay are listed as active although no listener is set for them, so being listed
    // must not be enough to produce an address.
    onMain([&] {
        store->remoteAccess().stateForTesting().setSyncHostID(std::string("host-id"));
        PeerEventsAccess::setActiveTransports(*store, {T::lan, T::tailnet, T::relay});
        PeerEventsAccess::setLANListener(*store, listener);
    });
    // A listener without its port yet gives no record at all, and neither do the tailnet and
    // relay transports without their listeners.
    EXPECT_EQ(addresses(), std::nullopt);

    auto accepted = listener->start();
    // The port is assigned when the listener starts, so the test reads it back instead of
    // expecting a fixed one, and it must be known as soon as start returns.
    const std::optional<std::uint16_t> port = listener->assignedPort();
    ASSERT_TRUE(port);
    std::optional<PeerAddresses> found = addresses();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lanHint, "10.203.0.7:" + std::to_string(*port));
    EXPECT_EQ(found->tailnet, std::nullopt);
    EXPECT_EQ(found->relayRoomID, std::nullopt);
    EXPECT_EQ(found->updatedAt, Date::fromUnixSeconds(1'800'000'000));

    // The sync host asks the same through the bridge.
    AppStoreSyncBridge bridge(store, io.get_executor());
    // Whole records are compared, time included, which works because both calls stamp the same
    // fixed time.
    EXPECT_EQ(run(bridge.localAddresses()), found);

    // The LAN transport no longer listed as up: nothing.
    onMain([&] { PeerEventsAccess::setActiveTransports(*store, {T::relay}); });
    // The listener still runs and has its port, so the list of active transports alone takes the
    // address away. Relay is still listed but has nothing to give, and the result is no record
    // instead of an empty one.
    EXPECT_EQ(addresses(), std::nullopt);
}

} // namespace
} // namespace morvane
