/*
 * Checks that the cloud approval flag is off until stored and reads the same through
 * resolveApprovalsViaCloud and through the SyncedSettings value built from the store.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Settings/HostSyncedSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

TEST(HostSyncedSettings, ReadsTheFlagAsEverySwitchIsRead) {
    InMemorySettingsStore store;
    EXPECT_FALSE(resolveApprovalsViaCloud(store));
    EXPECT_EQ(syncedSettings(store), SyncedSettings::defaults());

    store.set(SyncedSettings::resolveApprovalsViaCloudKey, true);
    EXPECT_TRUE(resolveApprovalsViaCloud(store));
    EXPECT_EQ(syncedSettings(store), SyncedSettings{true});

    // Each round overwrites the value of the round before in the same store. The number 1 reads as
    // on, but the text "true" is no Boolean and falls back to off.
    const std::vector<std::pair<SettingsStore::Value, bool>> readings{
        {SettingsStore::Value(std::int64_t(1)), true},
        {SettingsStore::Value(std::string("true")), false},
        {SettingsStore::Value(false), false},
        {SettingsStore::Value(std::int64_t(0)), false}};
    for (const auto& [stored, on] : readings) {
        store.set(SyncedSettings::resolveApprovalsViaCloudKey, stored);
        EXPECT_EQ(resolveApprovalsViaCloud(store), on);
    }
    EXPECT_EQ(SyncedSettings::resolveApprovalsViaCloudKey, "morvane.resolveApprovalsViaCloud");
}

} // namespace
} // namespace morvane
