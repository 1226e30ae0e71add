#pragma once

// Remote access built alone over a state of its own, with a real blocking pool, a keychain in a
// temporary folder and a stand-in of the store's side of the host: its sync host starts and
// stops for real, listens on the local network and dials what the test's settings name, while
// the requests of a device reach the recording bridge instead of the store, and no peer client
// is started.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "../MainLoopSteps.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "Support/TempDir.h"
#include "Sync/SyncSupport/RecordingBridge.h"

namespace morvane::testing {

class RemoteAccessAloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing of a test may reach the machine's own DNS-SD daemon, which would announce the
        // listener on the real network: the advertisement finds no bus and is skipped.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path / "no-bus").string());
        // The transports come from the test's settings alone.
        environment.set("MORVANE_SYNC_TRANSPORTS", std::nullopt);
        environment.set("MORVANE_SYNC_TRANSPORT", std::nullopt);
        // A relay that is enabled dials nothing beyond this machine: nothing listens on port 1.
        environment.set("MORVANE_RELAY_URL", "http://127.0.0.1:1");
        transcripts = tmp.path / "sessions";
        std::filesystem::create_directories(transcripts);
        keychain = std::make_shared<FileKeychain>(tmp.path / "keychain");
    }
    void TearDown() override {
        if (!rig) return;
        run(rig->get<RemoteAccess>().stopSyncServer());
        rig->destroy();
        rig.reset();
    }

    // Remote access over the state, as the store registers it but for its hooks: the bridge is
    // the recording stand-in, the peer client's start does nothing, and this computer has no
    // addresses to give. The tailnet node is this build's, on the rig's loop, and the relay is
    // not redialled while a test runs.
    void makeRemoteAccess() {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.transcriptsDir = transcripts;
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        arguments.secrets = keychain;
        rig = std::make_unique<DomainRig>(std::move(arguments));
        rig->add<RemoteAccess>("RemoteAccess", [this](const DomainRegistry::Dependencies&) {
            return std::make_unique<RemoteAccess>(
                rig->state(),
                RemoteAccess::Hooks{
                    .makeBridge = [this]() -> std::shared_ptr<SyncHostBridge> { return bridge; },
                    .startPeerClient = [](DeviceIdentity, std::shared_ptr<PairedDeviceStore>,
                                          std::shared_ptr<SyncHost>) -> boost::asio::awaitable<void> {
                        co_return;
                    },
                    .currentLocalAddresses = []() -> boost::asio::awaitable<std::optional<PeerAddresses>> {
                        co_return std::nullopt;
                    },
                });
        });
        rig->build();
        RemoteAccess::RemoteAccessServices services;
        services.tailnetNode = TailnetNode::make(io().get_executor(), unavailableTailnetBackend());
        services.relayRetryDelay = [](int) -> std::chrono::nanoseconds { return std::chrono::minutes(1); };
        onMain([&] { remoteAccess().setRemoteAccessServices(std::move(services)); });
    }

    boost::asio::io_context& io() { return rig->loop.context; }
    RemoteAccess& remoteAccess() { return rig->get<RemoteAccess>(); }
    DomainTestState& state() { return rig->state(); }
    InMemorySettingsStore& settings() { return rig->loop.settings; }

    void onMain(const std::function<void()>& step) { runBounded(io(), runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    template <class T> T run(boost::asio::awaitable<T> work) { return runBounded(io(), std::move(work)); }
    void run(boost::asio::awaitable<void> work) { runBounded(io(), std::move(work)); }
    // Runs the loop until `done` holds on the main thread, a bounded number of turns.
    bool settle(const std::function<bool()>& done) { return testing::settleLoopUntil(io(), done); }

    std::vector<MeshDiagnosticsEvent> diagnostics() {
        std::vector<MeshDiagnosticsEvent> events;
        onMain([&] {
            events.assign(state().meshDiagnostics()->events().begin(),
                          state().meshDiagnostics()->events().end());
        });
        return events;
    }
    static std::optional<MeshDiagnosticsEvent> findEvent(const std::vector<MeshDiagnosticsEvent>& events,
                                                         const std::string& message) {
        for (const auto& event : events)
            if (event.message == message) return event;
        return std::nullopt;
    }

    TempDir tmp;
    gittest::ScopedEnvironment environment;
    boost::asio::thread_pool blocking{2};
    std::filesystem::path transcripts;
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    std::unique_ptr<DomainRig> rig;
};

} // namespace morvane::testing
