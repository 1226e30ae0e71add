/*
 * Checks how a DavevaSettings value is read out of a key-value store. Each test fills an
 * InMemorySettingsStore, or leaves it empty, calls DavevaSettings::stored and compares the outcome
 * with expected values. Numbers out of range come back as the nearest limit, while values that
 * can't be used leave the field at its default. The byte budget follows from the cap that was
 * read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "SettingValues.h"

namespace morvane {
namespace {

using testing::integerSetting;
using testing::SettingValue;
using testing::textSetting;

TEST(DavevaSettingsStored, NothingStoredReadsAsThePanesDefaults) {
    const InMemorySettingsStore empty;
    const DavevaSettings read = DavevaSettings::stored(empty);
    // Equality with a default-constructed object alone would still hold if a default changed,
    // since both sides would change together. The checks after it therefore fix the literal
    // values.
    EXPECT_EQ(read, DavevaSettings{});
    EXPECT_FALSE(read.keepsAll);
    EXPECT_EQ(read.diskCapGiB, 2);
    EXPECT_EQ(read.snapshotSeconds, 20);
    EXPECT_TRUE(read.relayAllowed);
    EXPECT_FALSE(read.paranoidMode);
    // 2 GiB is 2 * 2^30 = 2147483648 bytes, one more than a signed 32-bit integer holds, hence the
    // ull suffix.
    EXPECT_EQ(read.diskBudgetBytes(), 2ull << 30);
}

// The service must act on what the pane shows: a stored value out of range shows as the nearest
// end of it, and one of another kind as the default.
TEST(DavevaSettingsStored, EachValueReadsAsThePaneShowsIt) {
    struct Row {
        std::string_view key;
        // An empty optional would leave the key unset; the rows below all hold a value.
        std::optional<SettingValue> stored;
        DavevaSettings expected;
    };
    // Starts from the defaults and changes one field, so a row also shows that its key leaves the
    // other fields alone.
    const auto with = [](auto change) {
        DavevaSettings settings;
        change(settings);
        return settings;
    };
    const Row rows[] = {
        {DavevaSettings::snapshotSecondsKey, integerSetting(45),
         with([](auto& s) { s.snapshotSeconds = 45; })},
        {DavevaSettings::snapshotSecondsKey, integerSetting(5), with([](auto& s) { s.snapshotSeconds = 5; })},
        {DavevaSettings::snapshotSecondsKey, integerSetting(4), with([](auto& s) { s.snapshotSeconds = 5; })},
        {DavevaSettings::snapshotSecondsKey, integerSetting(-30),
         with([](auto& s) { s.snapshotSeconds = 5; })},
        {DavevaSettings::snapshotSecondsKey, integerSetting(300),
         with([](auto& s) { s.snapshotSeconds = 300; })},
        {DavevaSettings::snapshotSecondsKey, integerSetting(301),
         with([](auto& s) { s.snapshotSeconds = 300; })},
        {DavevaSettings::snapshotSecondsKey, textSetting("60"), DavevaSettings{}},
        {DavevaSettings::diskCapKey, integerSetting(0), with([](auto& s) { s.diskCapGiB = 1; })},
        {DavevaSettings::diskCapKey, integerSetting(512), with([](auto& s) { s.diskCapGiB = 512; })},
        {DavevaSettings::diskCapKey, integerSetting(4096), with([](auto& s) { s.diskCapGiB = 512; })},
        {DavevaSettings::diskCapKey, SettingValue(true), DavevaSettings{}},
        {DavevaSettings::storageModeKey, textSetting("all"), with([](auto& s) { s.keepsAll = true; })},
        {DavevaSettings::storageModeKey, textSetting("All"), DavevaSettings{}},
        {DavevaSettings::storageModeKey, textSetting("optimize"), DavevaSettings{}},
        {DavevaSettings::relayAllowedKey, SettingValue(false), with([](auto& s) { s.relayAllowed = false; })},
        {DavevaSettings::relayAllowedKey, integerSetting(0), DavevaSettings{}},
        {DavevaSettings::paranoidModeKey, SettingValue(true), with([](auto& s) { s.paranoidMode = true; })},
        {DavevaSettings::paranoidModeKey, textSetting("yes"), DavevaSettings{}},
    };
    for (const Row& row : rows) {
        // A fresh store for each row keeps a key set by an earlier row from counting here.
        InMemorySettingsStore settings;
        if (row.stored) settings.set(row.key, *row.stored);
        EXPECT_EQ(DavevaSettings::stored(settings), row.expected) << row.key;
    }
}

TEST(DavevaSettingsStored, TheDiskBudgetCountsBinaryGigabytes) {
    InMemorySettingsStore settings;
    // 512 is the cap's upper limit, so it isn't clamped: 512 * 1024^3 = 549755813888 bytes, where
    // decimal gigabytes would give 512000000000.
    settings.set(DavevaSettings::diskCapKey, integerSetting(512));
    EXPECT_EQ(DavevaSettings::stored(settings).diskBudgetBytes(), 512ull * 1024 * 1024 * 1024);
}

} // namespace
} // namespace morvane
