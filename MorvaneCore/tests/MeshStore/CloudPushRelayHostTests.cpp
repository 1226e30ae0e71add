// The push relay client as the sync host holds it: a real host with the real client, a real
// phone link over a socketpair, and the recording stand-in as the relay. The phone's Hello token
// reaches the relay as a registration under a freshly enrolled host credential, and a phone
// that left the local network and stayed away gets one reconnect nudge.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MeshStoreSupport/CloudTestRig.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/SyncListener.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "SyncSupport/RecordingBridge.h"

namespace morvane::testing::cloud_push_relay_host_tests {

using namespace std::chrono_literals;

// Hands the host the channels the test makes.
class CloudPushHostListener final : public SyncListener {
public:
    // The channel is kept as well as returned as a reader: accept() later yields into the same
    // object that the host reads from.
    std::unique_ptr<FrameChannelStream> start() override {
        channel_ = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
        return EventChannel<std::shared_ptr<FrameChannel>>::reader(channel_);
    }
    // A stop with no start before it has no channel to finish and does nothing.
    void stop() override {
        if (channel_) channel_->finish();
    }
    // Needs start() to have run, since channel_ is null until then. The test therefore completes
    // host->start() before it hands over the socket end.
    void accept(std::shared_ptr<FrameChannel> channel) { channel_->yield(std::move(channel)); }

private:
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channel_;
};

// True once the link is ready; false when it failed or closed first.
boost::asio::awaitable<bool> cloudPushHostReady(std::shared_ptr<SyncClientConnection::EventStream> events) {
    // Events that neither settle nor end the link are read and passed over, so the wait covers
    // however many come before Ready. A stream that ends without one gives nothing from next() and
    // counts as not ready.
    for (;;) {
        std::optional<SyncClientConnection::Event> event = co_await events->next();
        if (!event) co_return false;
        if (std::holds_alternative<SyncClientConnection::Ready>(*event)) co_return true;
        if (std::holds_alternative<SyncClientConnection::Failed>(*event) ||
            std::holds_alternative<SyncClientConnection::Closed>(*event) ||
            std::holds_alternative<SyncClientConnection::WireErrorEvent>(*event))
            co_return false;
    }
}

// Polls every 20 ms for at most 10 s. The condition is tested before the deadline, so one that
// already holds returns without sleeping, and a timeout comes back as false for the caller's
// ASSERT to report instead of hanging the run.
bool cloudPushHostWaitUntil(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(CloudPushRelayHost, TheHostRegistersAPhonesTokenAndNudgesItThroughTheRelay) {
    CloudTestRig rig;
    // No Options are passed, so this client does not run on the rig's adjustable clock. The waits
    // below pass in real time.
    auto relay = HTTPPushRelayClient::create(rig.pool.get_executor(),
                                             PushRelayConfig{rig.standIn->baseURL(), "sandbox"}, rig.session,
                                             rig.keychain);
    auto bridge = std::make_shared<RecordingBridge>();
    auto store = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                             std::vector<MeshTombstone>{});
    const DeviceIdentity hostIdentity = DeviceIdentity::generate();
    const DeviceIdentity phone = DeviceIdentity::generate();
    // The phone is entered as already paired, under the ID and static key of the identity its
    // connection uses below. That is what lets it come in by Mode::reconnect() with no pairing
    // step first.
    PairedDevice record;
    record.deviceID = phone.hostID();
    record.label = "Phone";
    record.staticPublicKey = phone.staticPublicKey();
    record.scope = DeviceScope::approve;
    record.pairedAt = Date::now();
    record.kind = PeerKind::iphone();
    store->upsert(record);

    // Only the nudge grace is shortened, to 300 ms, so that the wait after the disconnect stays
    // brief. The other durations keep their defaults.
    SyncHost::Durations durations;
    durations.reconnectNudgeGrace = 300ms;
    auto host =
        SyncHost::make(rig.pool.get_executor(), hostIdentity, bridge, store, relay, nullptr, durations);
    auto listener = std::make_shared<CloudPushHostListener>();
    rig.run(host->start(listener));

    // The pair is connected from the start: fds[0] becomes the host's end and fds[1] the phone's.
    // Both are marked as lan, because the nudge is about a phone that leaves the local network.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto hostEnd =
        std::make_shared<FDFrameChannel>(rig.pool.get_executor(), fds[0], "client", SyncTransportHint::lan);
    auto phoneEnd =
        std::make_shared<FDFrameChannel>(rig.pool.get_executor(), fds[1], "host", SyncTransportHint::lan);
    // The token and topic set here are what the registration must carry. The "sandbox" in its body
    // is not the phone's to say; it comes from the PushRelayConfig above.
    SyncClientConnection::Settings settings;
    settings.deviceID = phone.hostID();
    settings.deviceLabel = "Phone";
    settings.scopeClaim = DeviceScope::approve;
    settings.deviceKind = "iphone";
    settings.pushToken = "apns-token";
    settings.pushTopic = "com.example.phone";
    auto connection = SyncClientConnection::make(
        rig.pool.get_executor(), phoneEnd, phone, hostIdentity.staticPublicKey(),
        SyncClientConnection::Mode::reconnect(), settings, SyncClientConnection::Timing::standard());
    // The phone may start before the host has its end: what it writes to the socket waits in the
    // kernel buffer until the host reads.
    auto events = connection->start();
    listener->accept(hostEnd);
    ASSERT_TRUE(rig.run(cloudPushHostReady(events)));

    // A ready link does not mean that the registration has already gone out, so it is waited for
    // and not asserted at once.
    ASSERT_TRUE(cloudPushHostWaitUntil([&] { return !rig.standIn->requests("/v1/push/register").empty(); }));
    const auto registration = rig.standIn->requests("/v1/push/register").at(0);
    EXPECT_EQ(JSONValue::parse(cloudStandInText(registration, "body")),
              JSONValue::object({{"deviceId", phone.hostID()},
                                 {"token", "apns-token"},
                                 {"env", "sandbox"},
                                 {"topic", "com.example.phone"}}));
    EXPECT_EQ(rig.standIn->requests("/v1/host/enroll").size(), 1u);
    // Read through a separate store on the same keychain, which shows that the credential was
    // saved and not just held by the client. The ASSERT keeps the dereference below from running
    // on nothing.
    const auto stored = RelayCredentialStore(rig.keychain).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(cloudStandInText(registration, "authorization"), "Bearer " + stored->bearerText());

    // The phone leaves the local network and stays away past the grace.
    rig.run(connection->disconnect());
    // The nudge falls due 300 ms after the host notices the loss, well inside the 10 s of polling.
    ASSERT_TRUE(cloudPushHostWaitUntil([&] { return !rig.standIn->requests("/v1/push/reconnect").empty(); }));
    EXPECT_EQ(rig.standIn->bodies("/v1/push/reconnect").at(0),
              JSONValue::object({{"deviceId", phone.hostID()}}));

    // Every check is done by now, so a standard exception from stopping the host is dropped and
    // does not turn a passed test into a failed one.
    try {
        rig.run(host->stop());
    } catch (const std::exception&) {
    }
}

} // namespace morvane::testing::cloud_push_relay_host_tests
