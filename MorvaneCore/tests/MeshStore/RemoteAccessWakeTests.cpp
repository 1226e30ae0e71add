// The mesh around sleep with remote access on: a full wake asks the store's peer client to
// reconcile, a dark wake never.

#include <gtest/gtest.h>

#include <cstddef>

#include "MeshStoreSupport/RemoteAccessStoreFixture.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"

namespace morvane {
namespace {

class RemoteAccessWakeTest : public testing::RemoteAccessStoreTest {
protected:
    void SetUp() override {
        RemoteAccessStoreTest::SetUp();
        makeRemoteStore();
        load();
    }
};

TEST_F(RemoteAccessWakeTest, AFullWakeIsRecordedEachTimeADarkWakeNever) {
    run(store->remoteAccess().startSyncServer());
    onMain([&] { ASSERT_TRUE(store->peerClient()); });
    run(store->remoteAccess().reconcileMeshDuringDarkWake());
    EXPECT_EQ(countEvents("mesh reconciliation requested after wake"), 0u);
    run(store->remoteAccess().reconcileMeshAfterWake());
    run(store->remoteAccess().reconcileMeshAfterWake());
    const auto events = diagnostics();
    std::size_t wakes = 0;
    for (const auto& event : events)
        if (event.message == "mesh reconciliation requested after wake") {
            ++wakes;
            EXPECT_EQ(event.category, MeshDiagnosticsCategory::peer);
            EXPECT_EQ(event.level, MeshDiagnosticsLevel::info);
            EXPECT_FALSE(event.detail);
        }
    EXPECT_EQ(wakes, 2u);

    // With remote access off again a wake does nothing.
    run(store->remoteAccess().stopSyncServer());
    run(store->remoteAccess().reconcileMeshAfterWake());
    EXPECT_EQ(countEvents("mesh reconciliation requested after wake"), 2u);
}

} // namespace
} // namespace morvane
