#pragma once

// A device as a phone or another computer would be, connected to a store's sync host over
// loopback: its own keys, a real client connection dialled to the host's local-network listener,
// and every event that connection reported. LoopbackPairingRig adds, to a rig over one store, the
// device paired through a pairing window the store's host opened.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../AppStore/RemoteAccess/RemoteAccessDevice.h"
#include "../Process/ProcessTestSupport.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "MorvaneProtocol/WireError.h"

namespace morvane::testing {

struct LoopbackDevice {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::string label;
    std::shared_ptr<SyncClientConnection> connection;
    std::shared_ptr<std::vector<SyncClientConnection::Event>> events =
        std::make_shared<std::vector<SyncClientConnection::Event>>();

    std::string deviceID() const { return identity.hostID(); }
    bool ready() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Ready>(event)) return true;
        return false;
    }
    // Closed by either side, or failed.
    bool ended() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Closed>(event) ||
                std::holds_alternative<SyncClientConnection::Failed>(event))
                return true;
        return false;
    }
    // Every host message of the case `C` so far, in order.
    template <class C> std::vector<decltype(C::payload)> all() const {
        std::vector<decltype(C::payload)> found;
        for (const auto& event : *events)
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* payload = host->message.template payloadIf<C>()) found.push_back(*payload);
        return found;
    }
    // The last host message of the case `C` so far.
    template <class C> std::optional<decltype(C::payload)> last() const {
        std::vector<decltype(C::payload)> found = all<C>();
        if (found.empty()) return std::nullopt;
        return std::move(found.back());
    }
    // The host's error messages and the connection's own wire errors, in order.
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
    // What the device saw, for a failure's message: the host messages' names and any error.
    std::string story() const {
        std::string text;
        for (const auto& event : *events) {
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event)) {
                text += std::string(host->message.tag()) + " ";
                if (const auto* error = host->message.template payloadIf<HostMsg::Error>())
                    text += "(" + error->message + ") ";
            }
            if (const auto* error = std::get_if<SyncClientConnection::WireErrorEvent>(&event))
                text += "error(" + error->error.message + ") ";
        }
        return text;
    }
};

// Dials the listener at `port` and starts the device's handshake with the host whose static key
// is `hostKey`: pairing or reconnecting as `mode` says, as the device and with the rest of
// `settings`. Its events are collected on `io` from here on; ready() tells when it is in.
inline void connectLoopbackDevice(boost::asio::io_context& io, LoopbackDevice& device, std::uint16_t port,
                                  std::vector<std::uint8_t> hostKey, SyncClientConnection::Mode mode,
                                  SyncClientConnection::Settings settings) {
    std::shared_ptr<FrameChannel> channel = runBounded(io, remoteAccessDial(io.get_executor(), port));
    settings.deviceID = device.deviceID();
    settings.deviceLabel = device.label;
    device.connection = SyncClientConnection::make(io.get_executor(), channel, device.identity,
                                                   std::move(hostKey), std::move(mode), std::move(settings),
                                                   SyncClientConnection::Timing::standard());
    auto collecting = remoteAccessCollect(device.connection->start(), device.events);
    boost::asio::co_spawn(io, std::move(collecting), boost::asio::detached);
}

// For a rig over one store on the test's loop (`io`, `store`, `run`, `onMain` and `settle`, as
// AppStoreLiveChatTest has them) whose remote access runs: devices paired over loopback through
// pairing windows of the store's host. The rig's TearDown calls disconnectDevices() before it
// stops the host.
template <class Rig> class LoopbackPairingRig : public Rig {
protected:
    // The local-network listener's port; 0, and a failure, while it has none.
    std::uint16_t lanPort() {
        std::optional<std::uint16_t> port;
        this->onMain([&] {
            if (const auto& lan = this->store->remoteAccess().syncLANListener()) port = lan->assignedPort();
        });
        if (!port) ADD_FAILURE() << "the local-network listener has no port";
        return port.value_or(0);
    }

    // A pairing window of the store's host that grants `scope`, as its user would open one.
    std::optional<PairingPayload> openPairingWindow(DeviceScope scope) {
        std::shared_ptr<SyncHost> host;
        this->onMain([&] { host = this->store->remoteAccess().syncHost(); });
        if (!host) {
            ADD_FAILURE() << "remote access runs no host";
            return std::nullopt;
        }
        auto opening = host->beginPairing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, scope);
        return this->run(std::move(opening));
    }

    // A device called `label` paired through a window that grants what it claims, `scope`,
    // offering `caps`; ready once this returns unless the host turned it away.
    std::shared_ptr<LoopbackDevice> pairDevice(const std::string& label, DeviceScope scope,
                                               std::optional<WireClientCapabilities> caps = std::nullopt) {
        const std::optional<PairingPayload> window = openPairingWindow(scope);
        if (!window) return nullptr;
        auto device = std::make_shared<LoopbackDevice>();
        device->label = label;
        SyncClientConnection::Settings settings;
        settings.scopeClaim = scope;
        settings.clientCaps = std::move(caps);
        connectLoopbackDevice(this->io, *device, lanPort(), window->hostStaticKey,
                              SyncClientConnection::Mode::pair(window->pairingSecret), std::move(settings));
        devices.push_back(device);
        EXPECT_TRUE(this->settle([&] { return device->ready() || device->ended(); }));
        EXPECT_TRUE(device->ready()) << label << " did not connect: " << device->story();
        return device;
    }

    void send(const LoopbackDevice& device, ClientMsg message) {
        this->run(device.connection->send(std::move(message)));
    }

    void disconnectDevices() {
        for (const auto& device : devices)
            if (device->connection) this->run(device->connection->disconnect());
    }

    std::vector<std::shared_ptr<LoopbackDevice>> devices;
};

} // namespace morvane::testing
