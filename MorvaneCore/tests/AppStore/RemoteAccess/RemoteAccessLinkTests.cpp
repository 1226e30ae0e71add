// A device's link to remote access built alone, judged by the device's record as it stands at
// each of its messages: the sync host on its local-network listener, devices paired over loopback
// through a window it opened, and the recording bridge answering for the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "RemoteAccessDevice.h"
#include "RemoteAccessRig.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::RemoteAccessDevice;

class RemoteAccessLinkTest : public testing::RemoteAccessAloneTest {
protected:
    void TearDown() override {
        // A device's channel hands its last close to the loop, and the loop is the rig's: every
        // connection must be gone before the rig is, or its channel posts to a loop destroyed.
        std::vector<std::weak_ptr<SyncClientConnection>> connections;
        for (auto& device : devices)
            if (device->connection) {
                run(device->connection->disconnect());
                connections.push_back(device->connection);
            }
        devices.clear();
        EXPECT_TRUE(settle([&] {
            return std::all_of(connections.begin(), connections.end(),
                               [](const auto& connection) { return connection.expired(); });
        })) << "a device's connection outlived its disconnect";
        RemoteAccessAloneTest::TearDown();
    }

    std::uint16_t lanPort() {
        std::optional<std::uint16_t> port;
        onMain([&] {
            if (const auto& lan = remoteAccess().syncLANListener()) port = lan->assignedPort();
        });
        if (!port) ADD_FAILURE() << "the local-network listener has no port";
        return port.value_or(0);
    }

    // A device paired over loopback through a pairing window remote access's host opened.
    std::shared_ptr<RemoteAccessDevice> pairDevice(const std::string& label) {
        std::shared_ptr<SyncHost> host;
        onMain([&] { host = remoteAccess().syncHost(); });
        EXPECT_TRUE(host);
        if (!host) return nullptr;
        PairingPayload payload = run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt));
        auto device = std::make_shared<RemoteAccessDevice>();
        std::shared_ptr<FrameChannel> channel =
            run(testing::remoteAccessDial(io().get_executor(), lanPort()));
        SyncClientConnection::Settings clientSettings;
        clientSettings.deviceID = device->identity.hostID();
        clientSettings.deviceLabel = label;
        clientSettings.scopeClaim = DeviceScope::approve;
        device->connection =
            SyncClientConnection::make(io().get_executor(), channel, device->identity, payload.hostStaticKey,
                                       SyncClientConnection::Mode::pair(payload.pairingSecret),
                                       clientSettings, SyncClientConnection::Timing::standard());
        asio::co_spawn(io(), testing::remoteAccessCollect(device->connection->start(), device->events),
                       asio::detached);
        devices.push_back(device);
        return device;
    }

    void send(const RemoteAccessDevice& device, ClientMsg message) {
        run(device.connection->send(std::move(message)));
    }

    std::vector<std::shared_ptr<RemoteAccessDevice>> devices;
};

// The host holds each device to the paired devices as they stand at each of its messages, not
// as they stood at its hello: a record removed behind the host's back (as a roster merged
// elsewhere removes it) ends the link at the device's next message, a scope lowered there is the
// scope its next request is judged by, and a sweep of the removed devices' links closes them
// without waiting for a message.
TEST_F(RemoteAccessLinkTest, ALinkIsJudgedByTheDevicesRecordAsItStandsAtEachMessage) {
    makeRemoteAccess();
    // The store's answer to an approval no chat holds.
    bridge->fail("respondToApproval",
                 WireError(WireError::Code::alreadyResolved, "approval already resolved"));
    run(remoteAccess().startSyncServer());
    auto lowered = pairDevice("Lowered");
    ASSERT_TRUE(lowered && settle([&] { return lowered->ready() || lowered->closed(); }) && lowered->ready());
    auto removed = pairDevice("Removed");
    ASSERT_TRUE(removed && settle([&] { return removed->ready() || removed->closed(); }) && removed->ready());
    auto swept = pairDevice("Swept");
    ASSERT_TRUE(swept && settle([&] { return swept->ready() || swept->closed(); }) && swept->ready());
    std::shared_ptr<PairedDeviceStore> paired;
    std::shared_ptr<SyncHost> host;
    onMain([&] {
        paired = remoteAccess().syncPairedStore();
        host = remoteAccess().syncHost();
    });
    ASSERT_TRUE(paired && host);
    // Each is served while its record stands as it was paired.
    for (const auto& device : {lowered, removed, swept}) {
        send(*device, ClientMsg::listSessions());
        ASSERT_TRUE(settle([&] { return device->last<HostMsg::SessionList>().has_value(); }));
    }
    send(*lowered, ClientMsg::approvalRespond(ApprovalID("approval-gone"), Decision::allow()));
    ASSERT_TRUE(settle([&] { return lowered->lastError().has_value(); }));
    EXPECT_EQ(lowered->lastError()->code, WireError::Code::alreadyResolved);

    ASSERT_TRUE(paired->update(lowered->identity.hostID(), [](PairedDevice& device) {
        device.scope = DeviceScope::view;
        return true;
    }));
    paired->remove(removed->identity.hostID());
    paired->remove(swept->identity.hostID());

    send(*lowered, ClientMsg::approvalRespond(ApprovalID("approval-gone"), Decision::allow()));
    ASSERT_TRUE(settle([&] {
        return lowered->lastError() && lowered->lastError()->code != WireError::Code::alreadyResolved;
    }));
    EXPECT_EQ(lowered->lastError()->code, WireError::Code::unauthorized);
    EXPECT_EQ(lowered->lastError()->message, "scope too low");

    const std::size_t answeredBefore = removed->events->size();
    send(*removed, ClientMsg::listSessions());
    ASSERT_TRUE(settle([&] { return removed->closed(); })) << "the removed device's link stayed open";
    for (std::size_t i = answeredBefore; i < removed->events->size(); ++i) {
        const auto* reply = std::get_if<SyncClientConnection::Host>(&(*removed->events)[i]);
        EXPECT_FALSE(reply && reply->message.payloadIf<HostMsg::SessionList>())
            << "the host answered a removed device";
    }

    // The sweep closes what sends nothing; the devices still paired stay linked.
    EXPECT_FALSE(swept->closed());
    run(host->closeLinksOfRemovedDevices());
    ASSERT_TRUE(settle([&] { return swept->closed(); })) << "the sweep left the removed device linked";
    EXPECT_FALSE(lowered->closed());
    const auto sessionLists = [&] {
        return std::count_if(lowered->events->begin(), lowered->events->end(), [](const auto& event) {
            const auto* reply = std::get_if<SyncClientConnection::Host>(&event);
            return reply && reply->message.template payloadIf<HostMsg::SessionList>();
        });
    };
    const auto listsBefore = sessionLists();
    send(*lowered, ClientMsg::listSessions());
    ASSERT_TRUE(settle([&] { return sessionLists() > listsBefore; }))
        << "a device still paired was cut by the sweep";
}

} // namespace
} // namespace morvane
