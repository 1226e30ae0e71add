#pragma once

// The remote surface's store: chats over real files (RemoteReadsRig), remote access running for
// real with its keychain in a file and the transports from the test's settings alone, a Daveva
// service of its own, backends that count interrupts, and devices paired over loopback.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "MeshStoreSupport/LoopbackDevice.h"
#include "MeshStoreSupport/RemoteReadsRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaService.h"

namespace morvane::testing {

class RemoteSurfaceRig : public LoopbackPairingRig<RemoteReadsRig> {
protected:
    void SetUp() override {
        // No test may reach the machine's own DNS-SD daemon, nor a relay; the transports are the
        // settings'.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        environment.set("MORVANE_RELAY_URL", std::nullopt);
        RemoteReadsRig::SetUp();
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    void TearDown() override {
        disconnectDevices();
        if (store) run(store->remoteAccess().stopSyncServer());
        RemoteReadsRig::TearDown();
    }

    // The store, loaded, with its remote access started.
    void startHost() {
        AppStore::Arguments arguments = storeArguments();
        arguments.secrets = keychain;
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.davevaService = [root = tmp.path / "daveva", executor = blocking.get_executor()] {
            DavevaService::Configuration configuration;
            configuration.root = root;
            configuration.blocking = executor;
            return std::make_shared<DavevaService>(std::move(configuration));
        };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        load();
        run(store->remoteAccess().startSyncServer());
        onMain([&] { ASSERT_TRUE(store->remoteAccess().syncHost()) << store->lastError().value_or(""); });
    }

    std::shared_ptr<Keychain> keychain;
};

} // namespace morvane::testing
