#pragma once

// A store that starts remote access for real on the test's loop: its keychain in a file, the
// transports from the test's settings alone, and the outside services (tailnet node, relay) the
// test gives it. The store's private remote-access steps are reached through the access struct.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppStoreLiveChatFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneProtocol/WireRelayMembership.h"

namespace morvane {

struct AppStoreRelayListenerTestAccess {
    static boost::asio::awaitable<std::optional<WireRelayMembership>>
    mintRelayMembership(AppStore& store, std::string deviceID) {
        return store.remoteAccess().mintRelayMembership(std::move(deviceID));
    }
};

namespace testing {

class RemoteAccessStoreTest : public AppStoreLiveChatTest {
protected:
    void SetUp() override {
        // Nothing of a test may reach the machine's own DNS-SD daemon: the advertisement finds no
        // bus and is skipped.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        environment.set("MORVANE_RELAY_URL", std::nullopt);
        AppStoreLiveChatTest::SetUp();
        environment.set("XDG_DATA_HOME", (tmp.path / "data").string());
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    void TearDown() override {
        if (store) run(store->remoteAccess().stopSyncServer());
        AppStoreLiveChatTest::TearDown();
    }

    void makeRemoteStore(RemoteAccess::RemoteAccessServices services = {}) {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        onMain([&] { store->remoteAccess().setRemoteAccessServices(std::move(services)); });
    }

    void transports(const std::string& list) { settings.set("morvane.sync.transports", list); }

    std::vector<MeshDiagnosticsEvent> diagnostics() {
        std::vector<MeshDiagnosticsEvent> events;
        onMain([&] {
            events.assign(store->meshDiagnostics()->events().begin(),
                          store->meshDiagnostics()->events().end());
        });
        return events;
    }
    std::optional<MeshDiagnosticsEvent> findEvent(const std::string& message) {
        for (const auto& event : diagnostics())
            if (event.message == message) return event;
        return std::nullopt;
    }
    std::size_t countEvents(const std::string& message) {
        std::size_t count = 0;
        for (const auto& event : diagnostics())
            count += event.message == message ? 1 : 0;
        return count;
    }

    // Runs the loop for about `duration` without a condition, to show that nothing happens.
    void idle(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<Keychain> keychain;
};

} // namespace testing
} // namespace morvane
