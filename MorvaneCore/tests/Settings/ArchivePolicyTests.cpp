/*
 * Checks two settings whose cases are whole numbers of seconds: how raw integers map to cases, how
 * stored values of a wrong type or number are read, and how the zero case becomes an absent
 * interval. Both policies are tested side by side, since they have the same shape but different
 * case lists. A value travels from an in-memory store through stored(), which yields a policy, and
 * is then judged by value() or interval().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "MorvaneCore/Settings/ArchivedWorktreeCleanupPolicy.h"
#include "MorvaneCore/Settings/AutoArchivePolicy.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "SettingValues.h"

namespace morvane {
namespace {

using testing::SettingValue;

// The ids are compared as ordered lists, so a case added, dropped or moved in allCases fails here
// even if its number is right.
TEST(ArchivePolicies, CasesCarryTheirSecondsInDeclarationOrder) {
    std::vector<std::int64_t> autoArchive, cleanup;
    for (AutoArchivePolicy p : AutoArchivePolicy::allCases)
        autoArchive.push_back(p.id());
    for (ArchivedWorktreeCleanupPolicy p : ArchivedWorktreeCleanupPolicy::allCases)
        cleanup.push_back(p.id());
    EXPECT_EQ(autoArchive, (std::vector<std::int64_t>{0, 1800, 3600, 10800, 86400, 604800}));
    EXPECT_EQ(cleanup, (std::vector<std::int64_t>{0, 3600, 86400, 259200, 604800, 2592000}));
    // The keys are spelled out because a changed key would no longer find a choice saved under the
    // old one.
    EXPECT_EQ(AutoArchivePolicy::settingsKey, "morvane.autoArchivePolicy");
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy::settingsKey, "morvane.archivedWorktreeCleanupPolicy");
}

// There is no rounding to the nearest case: 1799 is one second short of 30 minutes and yields
// nothing.
TEST(ArchivePolicies, RawValuesMatchExactly) {
    EXPECT_EQ(AutoArchivePolicy::fromRawValue(1800), AutoArchivePolicy::after30Minutes);
    EXPECT_EQ(AutoArchivePolicy::fromRawValue(1799), std::nullopt);
    EXPECT_EQ(AutoArchivePolicy::fromRawValue(2592000), std::nullopt); // a cleanup case only
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy::fromRawValue(1800), std::nullopt);
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy::fromRawValue(259200), ArchivedWorktreeCleanupPolicy::after3Days);
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy::fromRawValue(-86400), std::nullopt);
}

TEST(ArchivePolicies, HashAndEqualityFollowTheCase) {
    std::unordered_set<AutoArchivePolicy> seen;
    for (AutoArchivePolicy p : AutoArchivePolicy::allCases)
        seen.insert(p);
    // The loop has already inserted afterDay, so the set stays at six. That needs six distinct
    // cases and a hash that agrees with equality.
    seen.insert(AutoArchivePolicy::afterDay);
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_NE(AutoArchivePolicy(AutoArchivePolicy::never), AutoArchivePolicy::afterWeek);
}

// The stored setting read the way the store and the settings tab read it: never rewritten, an
// unknown integer falls back to the default, and a value that is no integer counts as 0.
TEST(ArchivePolicies, StoredSettingReadsAsACaseOrTheDefault) {
    // One stored value is written under both keys, and each policy has its own expected case.
    struct Row {
        std::optional<SettingValue> stored;
        AutoArchivePolicy::Case autoArchive;
        ArchivedWorktreeCleanupPolicy::Case cleanup;
    };
    // Two fallbacks must not be confused. An integer without a case, such as -1, gives the default
    // afterDay, while text such as "3600" first becomes 0 and so gives never. The double 3600.0 is
    // whole and matches afterHour.
    const Row rows[] = {
        {std::nullopt, AutoArchivePolicy::afterDay, ArchivedWorktreeCleanupPolicy::afterDay},
        {SettingValue(std::int64_t(0)), AutoArchivePolicy::never, ArchivedWorktreeCleanupPolicy::never},
        // Each key knows only its own cases.
        {SettingValue(std::int64_t(1800)), AutoArchivePolicy::after30Minutes,
         ArchivedWorktreeCleanupPolicy::afterDay},
        {SettingValue(std::int64_t(2592000)), AutoArchivePolicy::afterDay,
         ArchivedWorktreeCleanupPolicy::afterMonth},
        {SettingValue(std::int64_t(604800)), AutoArchivePolicy::afterWeek,
         ArchivedWorktreeCleanupPolicy::afterWeek},
        {SettingValue(std::int64_t(-1)), AutoArchivePolicy::afterDay,
         ArchivedWorktreeCleanupPolicy::afterDay},
        {SettingValue(3600.0), AutoArchivePolicy::afterHour, ArchivedWorktreeCleanupPolicy::afterHour},
        // Not integers: read as 0.
        {SettingValue(std::string("3600")), AutoArchivePolicy::never, ArchivedWorktreeCleanupPolicy::never},
        {SettingValue(JSONValue::array({})), AutoArchivePolicy::never, ArchivedWorktreeCleanupPolicy::never},
        // A Boolean reads as 0 or 1; 1 names no case.
        {SettingValue(true), AutoArchivePolicy::afterDay, ArchivedWorktreeCleanupPolicy::afterDay},
    };
    for (const auto& row : rows) {
        InMemorySettingsStore store;
        // The first row leaves both keys unset, so the later comparison with row.stored expects
        // nothing in the store.
        if (row.stored) {
            store.set(AutoArchivePolicy::settingsKey, *row.stored);
            store.set(ArchivedWorktreeCleanupPolicy::settingsKey, *row.stored);
        }
        EXPECT_EQ(AutoArchivePolicy::stored(store).value(), row.autoArchive);
        EXPECT_EQ(ArchivedWorktreeCleanupPolicy::stored(store).value(), row.cleanup);
        // Checked after the reads: 2592000 must still be there under the auto-archive key although
        // it was read as afterDay.
        EXPECT_EQ(store.value(AutoArchivePolicy::settingsKey), row.stored);
        EXPECT_EQ(store.value(ArchivedWorktreeCleanupPolicy::settingsKey), row.stored);
    }
}

TEST(ArchivePolicies, NeverTurnsTheSweepOffRatherThanRunningItAtZero) {
    // An empty optional, not 0.0, stands for the zero case, so a caller can tell "off" from "after
    // no time at all".
    EXPECT_EQ(AutoArchivePolicy(AutoArchivePolicy::never).interval(), std::nullopt);
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy(ArchivedWorktreeCleanupPolicy::never).interval(), std::nullopt);
    EXPECT_EQ(AutoArchivePolicy(AutoArchivePolicy::after30Minutes).interval(), 1800.0);
    EXPECT_EQ(ArchivedWorktreeCleanupPolicy(ArchivedWorktreeCleanupPolicy::afterMonth).interval(), 2592000.0);

    InMemorySettingsStore store;
    // With nothing stored the default afterDay applies, which is 86400 seconds. An explicit 0 is a
    // real choice and must not be taken for a missing one.
    EXPECT_EQ(AutoArchivePolicy::stored(store).interval(), 86400.0);
    store.set(AutoArchivePolicy::settingsKey, std::int64_t(0));
    EXPECT_EQ(AutoArchivePolicy::stored(store).interval(), std::nullopt);
}

} // namespace
} // namespace morvane
