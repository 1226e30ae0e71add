#pragma once

// A store whose remote access runs for real, and devices paired to it over loopback through a
// pairing window its host opened, each with the scope it claims and, when it offers model work,
// its worker profile. Every host message a device receives is kept.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MeshStoreSupport/LoopbackDevice.h"
#include "MeshStoreSupport/RemoteAccessStoreFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/SyncClientConnection.h"

namespace morvane::testing {

using IntelligenceSignInDevice = LoopbackDevice;

class IntelligenceSignInStoreTest : public LoopbackPairingRig<RemoteAccessStoreTest> {
protected:
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        // The sign-in details are read from this process: none of the machine's own keys count.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MORVANE_DISABLE_LOGIN_SYNC"})
            environment.set(name, std::nullopt);
    }
    void TearDown() override {
        disconnectDevices();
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
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io.get_executor(), unavailableTailnetBackend());
        onMain([&] { store->remoteAccess().setRemoteAccessServices(std::move(services)); });
    }

    // A device paired through a window of the store's host that grants what it claims, ready once
    // it returns; with `profile` it offers model work.
    std::shared_ptr<IntelligenceSignInDevice> connect(const std::string& label, DeviceScope scope,
                                                      std::optional<IntelligenceWorkerProfile> profile) {
        std::optional<WireClientCapabilities> caps;
        if (profile) {
            caps.emplace();
            caps->canProvideIntelligence = true;
            caps->intelligenceProfile = std::move(profile);
        }
        return pairDevice(label, scope, std::move(caps));
    }
};

} // namespace morvane::testing
