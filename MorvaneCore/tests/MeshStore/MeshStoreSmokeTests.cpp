// The store's mesh program links the whole engine; this keeps it buildable before its own suites.

#include <gtest/gtest.h>

#include "MorvaneCore/AppStore/AppStoreSyncBridge.h"

TEST(MeshStoreProgram, LinksTheStoreBridge) {
    EXPECT_TRUE((std::is_base_of_v<morvane::SyncHostBridge, morvane::AppStoreSyncBridge>));
}
