// The host's side of a broadcast beyond the connected clients: the paired phones that are away
// are woken for a new approval and cleared once nothing waits, through a recording push relay;
// and the host's own sends to every connection (the roster, the agents' sign-in status) and the
// recording of a device tombstone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingClient;
using testing::HostServingClientProfile;
using testing::HostServingPushRelay;
using testing::HostServingRig;

// Turns the recording push relay on, which the fixture's rig needs for wakes() and clears() to
// have something to read. A rig built with default options serves as the host without push.
HostServingRig::Options fanoutTestOptions() {
    HostServingRig::Options options;
    options.pushRelay = true;
    return options;
}

// The approval and session IDs are fixed, so two requests made here differ in their tool name
// alone.
ApprovalRequest fanoutTestApproval(std::string tool) {
    ApprovalRequest request;
    request.id = ApprovalID("A-1");
    request.sessionID = SessionID("S-1");
    request.toolName = std::move(tool);
    return request;
}

// The session ID is derived from the count, so summaries with different counts belong to different
// sessions: 0 gives S-0 and 1 gives S-1.
wire::SessionSummary fanoutTestSummary(std::int64_t pending) {
    wire::SessionSummary summary;
    summary.sessionID = SessionID("S-" + std::to_string(pending));
    summary.pendingApprovalCount = pending;
    return summary;
}

// Waits out the push tasks the fan-out started: they are not awaited by anyone.
template <class F> auto fanoutTestSettled(F read) {
    auto seen = read();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(25ms);
        auto again = read();
        // Two equal reads in a row end the wait, but not before the fifth re-read. A relay that
        // stays unchanged is therefore watched for about 125 ms, so a push task that starts late
        // is still seen. A value that keeps changing is given up on after 20 rounds, about 500 ms.
        if (again == seen && i >= 4) break;
        seen = again;
    }
    return seen;
}

// Each test gets a fresh rig with a push relay. Away phones are only seeded as pairings while the
// others really connect, so whether a device has a link is what separates the two groups.
class HostFanout : public ::testing::Test {
protected:
    HostFanout() : rig(fanoutTestOptions()) {}

    // A phone that paired earlier and is not connected now.
    std::string awayPhone(std::optional<std::string> pushToken) {
        // The returned ID is the one the relay's records are compared with. The token may be
        // absent or empty, which gives a paired phone that no push can be addressed to.
        DeviceIdentity phone = DeviceIdentity::generate();
        rig.seed(phone, {.scope = DeviceScope::approve, .kind = PeerKind::iphone(), .pushToken = pushToken});
        return phone.hostID();
    }

    std::vector<HostServingPushRelay::Wake> wakes() {
        auto all = fanoutTestSettled([&] { return rig.pushRelay->wakes(); });
        // Push tasks may finish in any order, so the list is sorted by device for comparison. Its
        // last element is then not necessarily the newest wake.
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.deviceID < b.deviceID; });
        return all;
    }
    std::vector<std::string> clears() {
        auto all = fanoutTestSettled([&] { return rig.pushRelay->clears(); });
        std::sort(all.begin(), all.end());
        return all;
    }
    // Pushes, then waits until the fan-out of a later marker has reached a connected client.
    void pushAndSettle(const HostBroadcast& broadcast, HostServingClient& witness) {
        rig.bridge->push(broadcast);
        // The marker goes through the same bridge after the broadcast, so a witness that sees it
        // knows the fan-out has passed the broadcast. Push tasks may still be running at that
        // point, which is why wakes() and clears() settle on their own.
        rig.bridge->push(HostBroadcast::settings(SyncedSettings{true}));
        ASSERT_TRUE(witness.until([](const HostMsg& m) { return m.is<HostMsg::Settings>(); }));
    }

    HostServingRig rig;
};

TEST_F(HostFanout, ANewApprovalWakesTheAwayPhonesThatShowNoLiveActivity) {
    // Of the five phones only this one should be woken: the second shows a live activity, the next
    // two have no usable token, and the last is connected even though it has a token.
    const std::string plain = awayPhone("token-1");
    const std::string showing = awayPhone("token-2");
    awayPhone(std::nullopt);
    awayPhone("");
    HostServingClient& here =
        rig.connect({.scope = DeviceScope::approve, .kind = PeerKind::iphone(), .pushToken = "token-here"});
    rig.run(rig.host->registerLiveActivity(showing, "activity-token"));

    struct Case {
        std::string tool;
        bool question;
    };
    for (const Case& c : {Case{"Bash", false}, Case{"AskUserQuestion", true}}) {
        // The relay keeps its wakes across both cases, so each case is checked as an increase:
        // from 0 to 1 for Bash, then from 1 to 2 for AskUserQuestion.
        const std::size_t before = rig.pushRelay->wakes().size();
        pushAndSettle(HostBroadcast::approvalRequested(fanoutTestApproval(c.tool)), here);
        std::vector<HostServingPushRelay::Wake> all = wakes();
        ASSERT_EQ(all.size(), before + 1) << c.tool;
        // Read from the relay directly rather than from the sorted copy, because only arrival
        // order puts this case's wake last.
        EXPECT_EQ(rig.pushRelay->wakes().back(), (HostServingPushRelay::Wake{plain, c.question})) << c.tool;
    }
    EXPECT_TRUE(clears().empty());
}

TEST_F(HostFanout, ClearingWaitsUntilNoApprovalIsPendingAndReachesEveryAwayPhone) {
    const std::string plain = awayPhone("token-1");
    const std::string showing = awayPhone("token-2");
    awayPhone(std::nullopt);
    HostServingClient& here =
        rig.connect({.scope = DeviceScope::approve, .kind = PeerKind::iphone(), .pushToken = "token-here"});
    rig.run(rig.host->registerLiveActivity(showing, "activity-token"));

    // One session is done and the other still has an approval waiting. The resolved message itself
    // is empty, so the host has to take the pending count from these summaries.
    rig.bridge->update([](testing::RecordingBridge& b) {
        b.summaries = {fanoutTestSummary(0), fanoutTestSummary(1)};
    });
    pushAndSettle(HostBroadcast::approvalResolved(ApprovalResolved{}), here);
    EXPECT_TRUE(clears().empty());

    rig.bridge->update([](testing::RecordingBridge& b) { b.summaries = {fanoutTestSummary(0)}; });
    pushAndSettle(HostBroadcast::approvalResolved(ApprovalResolved{}), here);
    // A live activity spares a phone the wake but not the clear, so both phones with tokens are
    // expected. Their IDs are generated, so the expected list is sorted the same way as clears()
    // sorts its own.
    std::vector<std::string> expected{plain, showing};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(clears(), expected);
    EXPECT_TRUE(wakes().empty());
}

TEST_F(HostFanout, OtherBroadcastsNeverPushToAwayPhones) {
    awayPhone("token-1");
    const std::string showing = awayPhone("token-2");
    HostServingClient& here = rig.connect({.scope = DeviceScope::approve, .kind = PeerKind::iphone()});
    rig.run(rig.host->registerLiveActivity(showing, "activity-token"));
    pushAndSettle(HostBroadcast::dashboard(DashboardSnapshot{}), here);
    pushAndSettle(HostBroadcast::casts({WireCast{}}), here);
    pushAndSettle(HostBroadcast::davevaHeadAdvanced(DavevaHead{}), here);
    // An absence gives no event to wait for, so a fixed pause lets a stray push task show itself
    // before the relay is read.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(rig.pushRelay->wakes().empty());
    EXPECT_TRUE(rig.pushRelay->clears().empty());
}

TEST_F(HostFanout, AHostWithoutPushStillDeliversToItsClients) {
    HostServingRig plainRig;
    HostServingClient& client = plainRig.connect({});
    plainRig.bridge->push(HostBroadcast::approvalResolved(ApprovalResolved{}));
    auto got = client.until([](const HostMsg& m) { return m.is<HostMsg::ApprovalResolvedCase>(); });
    EXPECT_TRUE(got);
    // With no relay there is nobody to clear, so the host should not even ask the bridge for the
    // pending counts.
    EXPECT_EQ(plainRig.bridge->count("sessionSummaries"), 0u);
}

// --- the host's sends to every connection

MeshRosterPush fanoutTestRoster() {
    MeshMember member;
    member.deviceID = "mac-2";
    member.label = "Studio";
    member.kind = PeerKind::mac();
    member.staticPublicKey = std::vector<std::uint8_t>(32, 7);
    return MeshRosterPush{{member}, {}};
}

// The four clients differ in one condition or more: the approving Mac lacks only the control
// scope, and the quiet Mac has that scope but does not announce that it syncs the roster.
TEST_F(HostFanout, TheRosterReachesClientsThatSyncItAndOnlyControlMacsSeeItWhole) {
    WireClientCapabilities syncs;
    syncs.canSyncRoster = true;
    HostServingClient& controlMac =
        rig.connect({.scope = DeviceScope::control, .kind = PeerKind::mac(), .caps = syncs});
    HostServingClient& viewPhone =
        rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone(), .caps = syncs});
    HostServingClient& approveMac =
        rig.connect({.scope = DeviceScope::approve, .kind = PeerKind::mac(), .caps = syncs});
    HostServingClient& quietMac = rig.connect({.scope = DeviceScope::control, .kind = PeerKind::mac()});
    // Takes whatever arrived on connecting, so that the exact message counts below cover the
    // roster broadcast alone.
    for (HostServingClient* client : {&controlMac, &viewPhone, &approveMac, &quietMac})
        client->drain(100ms);
    const PeerSummary summary{"mac-2", "Studio", PeerKind::mac(), {}, true, std::nullopt};
    // The clients that may not see the roster get the bridge's peer list instead, so it needs a
    // known value before the broadcast.
    rig.bridge->update([&](testing::RecordingBridge& b) { b.peers = std::vector<PeerSummary>{summary}; });

    rig.run(rig.host->broadcastMeshRoster(fanoutTestRoster()));
    rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));

    auto upToMarker = [](HostServingClient& client) {
        auto seen = client.until([](const HostMsg& m) { return m.is<HostMsg::Settings>(); });
        EXPECT_TRUE(seen);
        // The marker comes last in what until() returns, and dropping it leaves just the messages
        // before it. A client whose marker does not come fails the expectation above and yields an
        // empty list.
        if (seen) seen->pop_back();
        return seen.value_or(std::vector<HostMsg>{});
    };
    const std::vector<HostMsg> whole = upToMarker(controlMac);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_TRUE(whole[0].is<HostMsg::MeshRoster>());
    EXPECT_EQ(whole[0].payloadIf<HostMsg::MeshRoster>()->roster, fanoutTestRoster());
    // Keys and addresses stay with the devices that may act for the mesh.
    for (HostServingClient* client : {&viewPhone, &approveMac}) {
        const std::vector<HostMsg> got = upToMarker(*client);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].is<HostMsg::PeerList>()) << got[0].tag();
        EXPECT_EQ(got[0].payloadIf<HostMsg::PeerList>()->input, std::vector<PeerSummary>{summary});
    }
    EXPECT_TRUE(upToMarker(quietMac).empty());
}

TEST_F(HostFanout, SignInStatusGoesToEveryClientAndAnEmptyListToNone) {
    HostServingClient& phone = rig.connect({.scope = DeviceScope::view, .kind = PeerKind::iphone()});
    HostServingClient& mac = rig.connect({.scope = DeviceScope::control});
    phone.drain(100ms);
    mac.drain(1ms);
    WireProviderAuthStatus status;
    status.provider = AgentLoginProvider::claude();
    status.name = "Claude";
    status.authenticated = true;
    // The empty list goes first, so a message sent for it would arrive ahead of the marker and
    // make three messages instead of two.
    rig.run(rig.host->broadcastAgentAuthStatus({}));
    rig.run(rig.host->broadcastAgentAuthStatus({status}));
    rig.bridge->push(HostBroadcast::settings(SyncedSettings{}));
    for (HostServingClient* client : {&phone, &mac}) {
        auto seen = client->until([](const HostMsg& m) { return m.is<HostMsg::Settings>(); });
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->size(), 2u);
        ASSERT_TRUE((*seen)[0].is<HostMsg::AgentAuthStatus>());
    }
}

TEST_F(HostFanout, ATombstoneIsRecordedAndSentToNoOne) {
    HostServingClient& mac = rig.connect({.scope = DeviceScope::control});
    mac.drain(100ms);
    const Date at = Date::fromUnixSeconds(1'800'000'000);
    rig.run(rig.host->tombstone("mac-gone", at));
    const std::vector<MeshTombstone> recorded = rig.store->tombstones();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].deviceID, "mac-gone");
    EXPECT_EQ(recorded[0].revokedAt, at);
    // The connected Mac is listened to for a while after the tombstone is stored, since a message
    // sent to it could arrive late.
    EXPECT_TRUE(mac.drain(150ms).empty());
}

// A device removed while its link is up loses the link at once, and only its own: what it would
// send next is not served as a member's.
TEST_F(HostFanout, ATombstoneClosesTheRemovedDevicesLiveLinkOnly) {
    HostServingClient& gone = rig.connect({.scope = DeviceScope::control});
    HostServingClient& stays = rig.connect({.scope = DeviceScope::control});
    // Both links must be up before the tombstone, or the test would not show a live link being
    // closed.
    ASSERT_TRUE(gone.waitReady());
    ASSERT_TRUE(stays.waitReady());
    rig.run(rig.host->tombstone(gone.deviceID, Date::fromUnixSeconds(1'800'000'000)));
    EXPECT_TRUE(gone.waitClosed(10s));
    WireProviderAuthStatus status;
    status.provider = AgentLoginProvider::claude();
    status.name = "Claude";
    // The status broadcast is a probe: its arrival at the remaining client shows that the link
    // still carries messages, which an open socket alone would not.
    rig.run(rig.host->broadcastAgentAuthStatus({status}));
    EXPECT_TRUE(stays.until([](const HostMsg& m) { return m.is<HostMsg::AgentAuthStatus>(); }))
        << "the other device's link is still served";
}

} // namespace
} // namespace morvane
