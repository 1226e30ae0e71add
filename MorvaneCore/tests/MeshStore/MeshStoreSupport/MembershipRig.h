#pragma once

// Whole computers for the membership tests: each a real store with a database, transcript
// folder, settings and keychain of its own, all driven from one loop the test runs by hand, so
// that two of them can pair over loopback. Beside them, devices as a phone or another computer
// would be (LoopbackDevice), connected to a store's sync host.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../Git/GitTestSupport.h"
#include "../Process/ProcessTestSupport.h"
#include "MeshStoreSupport/LoopbackDevice.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/HostDescription/HostDescription.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/PairingPayload.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "Support/TempDir.h"

namespace morvane::testing {

using MembershipDevice = LoopbackDevice;

// One computer: a store over files of its own below `root`.
struct MembershipComputer {
    std::filesystem::path root;
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<FileKeychain> keychain;
    std::shared_ptr<AppStore> store;

    std::filesystem::path transcripts() const { return root / "sessions"; }
};

class MembershipRig : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing may reach the machine's own DNS-SD daemon: the advertisement finds no bus.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        environment.set("MORVANE_DIRECT", std::nullopt);
        environment.set("HOME", (tmp.path / "home").string());
        std::filesystem::create_directories(tmp.path / "home");
    }
    void TearDown() override {
        for (auto& device : devices)
            if (device->connection) run(device->connection->disconnect());
        for (auto& computer : computers)
            if (computer.store) run(computer.store->remoteAccess().stopSyncServer());
        // Whatever the stops left running ends with the loop's last turns.
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        for (auto& computer : computers)
            computer.store.reset();
    }

    // A store named `name` (its host name) on files of its own; remote access is not started.
    MembershipComputer& addComputer(const std::string& name) {
        MembershipComputer& computer = computers.emplace_back();
        computer.root = tmp.path / name;
        std::filesystem::create_directories(computer.root);
        computer.database = SQLiteMetadataStore::open(computer.root / "metadata.sqlite");
        computer.keychain = std::make_shared<FileKeychain>(computer.root / "keychain");
        AppStore::Arguments arguments;
        arguments.database = computer.database;
        arguments.transcriptsDir = computer.transcripts();
        arguments.now = [this] { return clock; };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = computer.keychain;
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = HostDescription::deviceFingerprintBuilder(computer.keychain);
        computer.store = AppStore::create(makeIOContextMainExecutor(io), computer.settings,
                                          std::move(arguments), std::move(lazy));
        onMain([&] { computer.store->remoteAccess().stateForTesting().setSyncHostName(name); });
        return computer;
    }

    void start(MembershipComputer& computer) {
        run(computer.store->remoteAccess().startSyncServer());
        onMain([&] {
            ASSERT_TRUE(computer.store->remoteAccess().syncHost())
                << computer.store->lastError().value_or("");
        });
    }

    std::uint16_t lanPort(MembershipComputer& computer) {
        std::optional<std::uint16_t> port;
        onMain([&] {
            if (const auto& lan = computer.store->remoteAccess().syncLANListener())
                port = lan->assignedPort();
        });
        if (!port) ADD_FAILURE() << "the local-network listener has no port";
        return port.value_or(0);
    }

    // The store's current pairing code with its local-network host on loopback: the test's
    // namespace has no other address for the code to name.
    std::string loopbackCode(MembershipComputer& computer) {
        std::optional<std::string> text;
        onMain([&] { text = computer.store->remoteAccess().pairingQR(); });
        EXPECT_TRUE(text);
        if (!text) return {};
        PairingPayload payload = PairingPayload::fromQRString(*text);
        payload.lanHost = "127.0.0.1";
        payload.lanPort = lanPort(computer);
        return payload.qrString();
    }

    // A device that this computer's host already knows at `scope`, connected to it.
    std::shared_ptr<MembershipDevice> connectKnown(MembershipComputer& computer, const std::string& label,
                                                   PeerKind kind, DeviceScope scope) {
        auto device = std::make_shared<MembershipDevice>();
        device->label = label;
        std::shared_ptr<PairedDeviceStore> paired;
        onMain([&] { paired = computer.store->remoteAccess().syncPairedStore(); });
        EXPECT_TRUE(paired);
        if (!paired) return device;
        PairedDevice record;
        record.deviceID = device->deviceID();
        record.label = label;
        record.staticPublicKey = device->identity.staticPublicKey();
        record.scope = scope;
        record.pairedAt = clock;
        record.kind = kind;
        paired->upsert(record);
        connect(computer, *device, SyncClientConnection::Mode::reconnect(), kind, scope);
        return device;
    }

    // A device pairing through the code the host's window shows now.
    std::shared_ptr<MembershipDevice> pairThroughWindow(MembershipComputer& computer,
                                                        const std::string& label, PeerKind kind,
                                                        DeviceScope scope) {
        auto device = std::make_shared<MembershipDevice>();
        device->label = label;
        std::optional<std::string> text;
        onMain([&] { text = computer.store->remoteAccess().pairingQR(); });
        EXPECT_TRUE(text);
        if (!text) return device;
        const PairingPayload payload = PairingPayload::fromQRString(*text);
        connect(computer, *device, SyncClientConnection::Mode::pair(payload.pairingSecret), kind, scope);
        return device;
    }

    void connect(MembershipComputer& computer, MembershipDevice& device, SyncClientConnection::Mode mode,
                 PeerKind kind, DeviceScope scope) {
        SyncClientConnection::Settings settings;
        settings.scopeClaim = scope;
        settings.deviceKind = std::string(kind.rawValue());
        WireClientCapabilities caps;
        caps.mesh = 1;
        caps.canSyncRoster = true;
        settings.clientCaps = caps;
        connectLoopbackDevice(io, device, lanPort(computer), hostStaticKey(computer), std::move(mode),
                              std::move(settings));
    }

    std::vector<std::uint8_t> hostStaticKey(MembershipComputer& computer) {
        return HostIdentityStore(computer.keychain).loadOrCreate().staticPublicKey();
    }

    void keep(std::shared_ptr<MembershipDevice> device) { devices.push_back(std::move(device)); }

    void send(const MembershipDevice& device, ClientMsg message) {
        run(device.connection->send(std::move(message)));
    }

    std::vector<MeshDiagnosticsEvent> diagnostics(MembershipComputer& computer) {
        std::vector<MeshDiagnosticsEvent> events;
        onMain([&] {
            events.assign(computer.store->meshDiagnostics()->events().begin(),
                          computer.store->meshDiagnostics()->events().end());
        });
        return events;
    }

    template <class T> T run(boost::asio::awaitable<T> work) { return runBounded(io, std::move(work)); }
    void run(boost::asio::awaitable<void> work) { runBounded(io, std::move(work)); }
    void onMain(const std::function<void()>& step) { runBounded(io, runStep(step)); }
    // Runs the loop until `done` holds on the main thread, a bounded number of turns.
    bool settle(const std::function<bool()>& done, int turns = 2000) {
        for (int i = 0; i < turns; ++i) {
            bool ok = false;
            onMain([&] { ok = done(); });
            if (ok) return true;
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Lets the loop run for `duration` without waiting for anything in particular.
    void idle(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }

    TempDir tmp;
    gittest::ScopedEnvironment environment;
    boost::asio::io_context io;
    boost::asio::thread_pool blocking{2};
    Date clock = Date::fromUnixSeconds(1'800'000'000);
    std::deque<MembershipComputer> computers;
    std::vector<std::shared_ptr<MembershipDevice>> devices;
};

} // namespace morvane::testing
