#pragma once

// A store whose remote access runs for real, and devices paired to it over loopback through a
// pairing window its host opened, each with the scope it claims and, when it offers model work,
// its worker profile. Every host message a device receives is kept.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MeshStoreSupport/RemoteAccessStoreFixture.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SyncClientConnection.h"

namespace morvane::testing {

struct IntelligenceSignInDevice {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<SyncClientConnection> connection;
    std::shared_ptr<std::vector<SyncClientConnection::Event>> events =
        std::make_shared<std::vector<SyncClientConnection::Event>>();

    bool ready() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Ready>(event)) return true;
        return false;
    }
    bool closed() const {
        for (const auto& event : *events)
            if (std::holds_alternative<SyncClientConnection::Closed>(event) ||
                std::holds_alternative<SyncClientConnection::Failed>(event))
                return true;
        return false;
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
    // Every host message of the case `C` so far, in order.
    template <class C> std::vector<decltype(C::payload)> all() const {
        std::vector<decltype(C::payload)> found;
        for (const auto& event : *events)
            if (const auto* host = std::get_if<SyncClientConnection::Host>(&event))
                if (const auto* payload = host->message.template payloadIf<C>()) found.push_back(*payload);
        return found;
    }
};

inline boost::asio::awaitable<void>
intelligenceSignInCollect(std::shared_ptr<SyncClientConnection::EventStream> stream,
                          std::shared_ptr<std::vector<SyncClientConnection::Event>> into) {
    while (std::optional<SyncClientConnection::Event> event = co_await stream->next())
        into->push_back(std::move(*event));
}

inline boost::asio::awaitable<std::shared_ptr<FrameChannel>>
intelligenceSignInDial(boost::asio::any_io_executor executor, std::uint16_t port) {
    std::shared_ptr<LANDialChannel> channel =
        co_await LANDialChannel::dial(executor, "127.0.0.1", port, std::chrono::seconds(4));
    co_return channel;
}

class IntelligenceSignInStoreTest : public RemoteAccessStoreTest {
protected:
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        // The sign-in details are read from this process: none of the machine's own keys count.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MORVANE_DISABLE_LOGIN_SYNC"})
            environment.set(name, std::nullopt);
    }
    void TearDown() override {
        for (const auto& device : devices)
            if (device->connection) run(device->connection->disconnect());
        RemoteAccessStoreTest::TearDown();
    }

    void makeStoreWith(std::shared_ptr<ClaudeCredentialBroker> claude) {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        arguments.claudeCredentialBroker = std::move(claude);
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        // A tailnet node of this test's own loop: none outlives the test.
        AppStore::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io.get_executor(), unavailableTailnetBackend());
        onMain([&] { store->setRemoteAccessServices(std::move(services)); });
    }

    std::uint16_t lanPort() {
        std::optional<std::uint16_t> port;
        onMain([&] {
            if (const auto& lan = store->syncLANListener()) port = lan->assignedPort();
        });
        EXPECT_TRUE(port) << "the local-network listener has no port";
        return port.value_or(0);
    }

    // A device paired through a window of the store's host, ready once it returns.
    std::shared_ptr<IntelligenceSignInDevice> connect(const std::string& label, DeviceScope scope,
                                                      std::optional<IntelligenceWorkerProfile> profile) {
        std::shared_ptr<SyncHost> host;
        onMain([&] { host = store->syncHost(); });
        EXPECT_TRUE(host);
        if (!host) return nullptr;
        // The window grants what the device claims.
        PairingPayload payload = run(host->beginPairing(std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt, scope));
        auto device = std::make_shared<IntelligenceSignInDevice>();
        std::shared_ptr<FrameChannel> channel = run(intelligenceSignInDial(io.get_executor(), lanPort()));
        SyncClientConnection::Settings clientSettings;
        clientSettings.deviceID = device->identity.hostID();
        clientSettings.deviceLabel = label;
        clientSettings.scopeClaim = scope;
        if (profile) {
            WireClientCapabilities caps;
            caps.canProvideIntelligence = true;
            caps.intelligenceProfile = std::move(profile);
            clientSettings.clientCaps = caps;
        }
        device->connection =
            SyncClientConnection::make(io.get_executor(), channel, device->identity, payload.hostStaticKey,
                                       SyncClientConnection::Mode::pair(payload.pairingSecret),
                                       clientSettings, SyncClientConnection::Timing::standard());
        boost::asio::co_spawn(io, intelligenceSignInCollect(device->connection->start(), device->events),
                              boost::asio::detached);
        devices.push_back(device);
        EXPECT_TRUE(settle([&] { return device->ready() || device->closed(); }));
        EXPECT_TRUE(device->ready()) << label << " did not connect";
        return device;
    }

    void send(const IntelligenceSignInDevice& device, ClientMsg message) {
        run(device.connection->send(std::move(message)));
    }

    std::vector<std::shared_ptr<IntelligenceSignInDevice>> devices;
};

} // namespace morvane::testing
