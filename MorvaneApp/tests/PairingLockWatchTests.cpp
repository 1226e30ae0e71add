// The application's watch on the session's lock for the pairing window, against
// python3-dbusmock's logind on a private bus: each lock of this session closes the window on the
// store's main thread, an unlock or another session's lock does not, and a bus that cannot be
// reached leaves the application without the watch.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Foundation/StoreOwned.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Platform/SessionLockMonitor.h"
#include "PowerTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Shell/PairingLockWatch.h"

namespace morvane {
namespace {

constexpr const char* pairingLockSession = "c3";

boost::asio::awaitable<void> pairingLockWatchCount(int* calls, bool* onMain, AppStoreState* store) {
    ++*calls;
    *onMain = *onMain && store->mainExecutor()->isCurrent();
    co_return;
}

TEST(PairingLockWatch, EachLockOfThisSessionClosesTheWindowOnTheMainThread) {
    testing::ShellTestRig rig;
    rig.build();
    testing::LogindMock logind;
    ASSERT_TRUE(logind.ready()) << logind.failure();
    logind.addSession(pairingLockSession);
    logind.addSession("other");
    int calls = 0;
    bool onMain = true;
    auto monitor = watchLockForPairing(
        rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().remoteAccess()), logind.address(),
        std::string(pairingLockSession),
        [&](AppStoreState& store, RemoteAccess&) { return pairingLockWatchCount(&calls, &onMain, &store); });
    ASSERT_TRUE(monitor);

    logind.setLockedHint(pairingLockSession, true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return calls == 1; }));
    // Neither an unlock nor another session's lock closes it: the next lock of ours is the
    // second call.
    logind.setLockedHint(pairingLockSession, false);
    logind.setLockedHint("other", true);
    logind.setLockedHint(pairingLockSession, true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return calls >= 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onMain);
    monitor.reset();
}

TEST(PairingLockWatch, ALockTakesTheShownCodeAway) {
    testing::ShellTestRig rig;
    rig.build();
    testing::LogindMock logind;
    ASSERT_TRUE(logind.ready()) << logind.failure();
    logind.addSession(pairingLockSession);
    auto monitor =
        watchLockForPairing(rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().remoteAccess()),
                            logind.address(), std::string(pairingLockSession));
    ASSERT_TRUE(monitor);
    rig.sharedStore()->remoteAccess().stateForTesting().setPairingQR(std::string("morvane-pair:code"));
    logind.setLockedHint(pairingLockSession, true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !rig.sharedStore()->remoteAccess().pairingQR(); }));
    monitor.reset();
}

TEST(PairingLockWatch, WithoutABusThereIsNoWatch) {
    testing::ShellTestRig rig;
    rig.build();
    EXPECT_FALSE(watchLockForPairing(
        rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().remoteAccess()),
        std::string("unix:path=/nonexistent/morvane-no-bus"), std::string(pairingLockSession)));
}

} // namespace
} // namespace morvane
