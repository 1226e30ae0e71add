// The start's and the stop's guards and flags of remote access built alone: the sync host on its
// local-network listener and the relay it dials, the paired devices it lists, a start without a
// listener, a start while one runs and a stop while a start waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "RemoteAccessRig.h"

namespace morvane {

// Remote access's private steps, for the tests.
struct AppStoreRemoteAccessTestAccess {
    static void relayStatusChanged(RemoteAccess& remoteAccess, std::optional<std::string> problem) {
        remoteAccess.relayStatusChanged(std::move(problem));
    }
};

namespace {

namespace asio = boost::asio;
using testing::RemoteAccessAloneTest;

TEST_F(RemoteAccessAloneTest, PairedDevicesAreListedOldestPairingFirst) {
    {
        FilePairedDeviceStore seeded(FilePairedDeviceStore::defaultURL(transcripts));
        for (auto [id, seconds] : {std::pair{"newer", 1'700'000'500}, std::pair{"older", 1'700'000'100}}) {
            PairedDevice device;
            device.deviceID = id;
            device.label = id;
            device.staticPublicKey = DeviceIdentity::generate().staticPublicKey();
            device.pairedAt = Date::fromUnixSeconds(seconds);
            seeded.upsert(device);
        }
    }
    makeRemoteAccess();
    run(remoteAccess().startSyncServer());
    onMain([&] {
        ASSERT_EQ(remoteAccess().pairedDevices().size(), 2u);
        EXPECT_EQ(remoteAccess().pairedDevices()[0].deviceID, "older");
        EXPECT_EQ(remoteAccess().pairedDevices()[1].deviceID, "newer");
        EXPECT_TRUE(remoteAccess().inboundConnectedDeviceIDs().empty());
    });
}

TEST_F(RemoteAccessAloneTest, AStartWithoutAListenerStartsNothingAndSaysWhy) {
    struct Case {
        std::string transports;
        std::string lastError;
        std::optional<SyncTransportHint> problem;
    };
    const std::vector<Case> cases{
        {"direct", "Couldn't start remote access: no connection methods are enabled.", std::nullopt},
        // This build has no tailnet method: a stored one is no method at all, and no problem.
        {"tailnet", "Couldn't start remote access: no connection methods are enabled.", std::nullopt},
    };
    makeRemoteAccess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transports);
        settings().set(SyncTransportSetting::setDefaultsKey, c.transports);
        onMain([&] { state().setLastError(std::nullopt); });
        run(remoteAccess().startSyncServer());
        onMain([&] {
            EXPECT_FALSE(remoteAccess().syncHost());
            EXPECT_FALSE(remoteAccess().syncRunning());
            EXPECT_FALSE(remoteAccess().syncStartInFlight());
            EXPECT_FALSE(remoteAccess().syncStopRequested());
            EXPECT_EQ(state().lastError(), c.lastError);
            EXPECT_EQ(remoteAccess().syncTransportHealth().size(), c.problem ? 1u : 0u);
            if (c.problem) {
                EXPECT_TRUE(remoteAccess().syncTransportHealth().contains(*c.problem));
            }
        });
    }
    // Nothing ran, so the stop records nothing.
    run(remoteAccess().stopSyncServer());
    EXPECT_FALSE(findEvent(diagnostics(), "mesh service stopped"));
    EXPECT_FALSE(findEvent(diagnostics(), "mesh service started"));
}

TEST_F(RemoteAccessAloneTest, AMethodThatCannotListenIsShownWhileTheOthersServe) {
    makeRemoteAccess();
    settings().set(SyncTransportSetting::setDefaultsKey, std::string("lan,relay,tailnet"));
    run(remoteAccess().startSyncServer());
    onMain([&] {
        ASSERT_TRUE(remoteAccess().syncHost());
        EXPECT_EQ(remoteAccess().syncActiveTransports(), std::set<SyncTransportHint>{SyncTransportHint::lan});
        EXPECT_TRUE(remoteAccess().syncTransportHealth().contains(SyncTransportHint::relay));
        // The stored tailnet is a method this build lacks, so it is not tried and has no problem.
        EXPECT_FALSE(remoteAccess().syncTransportHealth().contains(SyncTransportHint::tailnet));
        EXPECT_FALSE(state().lastError());
        // The relay listener is kept to redial.
        EXPECT_TRUE(remoteAccess().syncRelayListener());
        EXPECT_FALSE(remoteAccess().syncTailnetListener());
    });

    // The relay's reports while running move it in and out of the active set. The listener's
    // own redial after the first network path report comes first.
    for (int i = 0; i < 60; ++i) {
        io().restart();
        io().run_for(std::chrono::milliseconds(5));
    }
    onMain(
        [&] { AppStoreRemoteAccessTestAccess::relayStatusChanged(remoteAccess(), "connection refused."); });
    onMain([&] {
        EXPECT_EQ(remoteAccess().syncTransportHealth().at(SyncTransportHint::relay),
                  "Relay: connection refused. Retrying\u2026");
        EXPECT_FALSE(remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay));
    });
    onMain([&] { AppStoreRemoteAccessTestAccess::relayStatusChanged(remoteAccess(), std::nullopt); });
    onMain([&] {
        EXPECT_FALSE(remoteAccess().syncTransportHealth().contains(SyncTransportHint::relay));
        EXPECT_TRUE(remoteAccess().syncActiveTransports().contains(SyncTransportHint::relay));
    });
    const auto events = diagnostics();
    // The listener's own redials report too; the test's report is the one with its text.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const MeshDiagnosticsEvent& event) {
        return event.message == "relay dial failed" && event.detail == "connection refused.";
    }));
    EXPECT_TRUE(findEvent(events, "relay room socket connected"));
}

TEST_F(RemoteAccessAloneTest, AStartWhileRunningKeepsTheRunningHost) {
    makeRemoteAccess();
    run(remoteAccess().startSyncServer());
    std::shared_ptr<SyncHost> first;
    onMain([&] { first = remoteAccess().syncHost(); });
    ASSERT_TRUE(first);
    run(remoteAccess().startSyncServer());
    onMain([&] { EXPECT_EQ(remoteAccess().syncHost(), first); });
}

// The start awaits its identity off the main thread, held there until the stop and a second
// start have run.
TEST_F(RemoteAccessAloneTest, AStopDuringAStartUndoesItUnlessAnotherStartFollows) {
    makeRemoteAccess();
    for (bool restartedMeanwhile : {false, true}) {
        SCOPED_TRACE(restartedMeanwhile ? "stop, then start" : "stop");
        // Both threads of the blocking pool wait until the gate opens; it opens at the latest
        // when this pass ends, so that a failed check leaves no thread waiting.
        struct Gate {
            std::promise<void> promise;
            bool opened = false;
            void open() {
                if (!std::exchange(opened, true)) promise.set_value();
            }
            ~Gate() { open(); }
        } gate;
        std::shared_future<void> opened = gate.promise.get_future().share();
        for (int i = 0; i < 2; ++i)
            asio::post(blocking, [opened] { opened.wait(); });
        bool finished = false;
        auto starting = [](RemoteAccess* remote, bool* done) -> asio::awaitable<void> {
            co_await remote->startSyncServer();
            *done = true;
        };
        asio::co_spawn(io(), starting(&remoteAccess(), &finished), asio::detached);
        ASSERT_TRUE(settle([&] { return remoteAccess().syncStartInFlight(); }));
        run(remoteAccess().stopSyncServer());
        onMain([&] { EXPECT_TRUE(remoteAccess().syncStopRequested()); });
        if (restartedMeanwhile) {
            run(remoteAccess().startSyncServer());
            onMain([&] { EXPECT_FALSE(remoteAccess().syncStopRequested()); });
        }
        gate.open();
        ASSERT_TRUE(settle([&] { return finished; }));
        onMain([&] {
            EXPECT_EQ(static_cast<bool>(remoteAccess().syncHost()), restartedMeanwhile);
            EXPECT_EQ(static_cast<bool>(remoteAccess().syncLANListener()), restartedMeanwhile);
            EXPECT_FALSE(remoteAccess().syncStartInFlight());
            EXPECT_FALSE(remoteAccess().syncStopRequested());
            EXPECT_FALSE(state().lastError());
        });
        run(remoteAccess().stopSyncServer());
    }
}

} // namespace
} // namespace morvane
