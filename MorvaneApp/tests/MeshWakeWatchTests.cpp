// The application's watch on logind's wake for the mesh, against python3-dbusmock's logind on a
// private bus: each resume runs the mesh's reconciliation on the store's main thread, a suspend
// does not, and a bus that cannot be reached leaves the application without the watch.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Foundation/StoreOwned.h"
#include "MorvaneCore/Platform/SleepWakeMonitor.h"
#include "PowerTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Shell/MeshWakeWatch.h"

namespace morvane {
namespace {

boost::asio::awaitable<void> meshWakeWatchCount(int* calls, bool* onMain, AppStoreState* store) {
    ++*calls;
    *onMain = *onMain && store->mainExecutor()->isCurrent();
    co_return;
}

TEST(MeshWakeWatch, EachResumeReconcilesTheMeshOnTheMainThreadASuspendDoesNot) {
    testing::ShellTestRig rig;
    rig.build();
    testing::LogindMock logind;
    ASSERT_TRUE(logind.ready()) << logind.failure();
    int calls = 0;
    bool onMain = true;
    auto monitor = watchWakeForMesh(
        rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().remoteAccess()), logind.address(),
        [&](AppStoreState& store, RemoteAccess&) { return meshWakeWatchCount(&calls, &onMain, &store); });
    ASSERT_TRUE(monitor);

    logind.emitPrepareForSleep(true);
    testing::processEventsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 0) << "going to sleep is no wake";
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return calls == 1; }));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return calls == 2; }));
    EXPECT_TRUE(onMain);
    monitor.reset();
}

TEST(MeshWakeWatch, WithoutABusThereIsNoWatch) {
    testing::ShellTestRig rig;
    rig.build();
    EXPECT_FALSE(watchWakeForMesh(rig.sharedStore(),
                                  storeOwned(rig.sharedStore(), rig.store().remoteAccess()),
                                  std::string("unix:path=/nonexistent/morvane-no-bus")));
}

} // namespace
} // namespace morvane
