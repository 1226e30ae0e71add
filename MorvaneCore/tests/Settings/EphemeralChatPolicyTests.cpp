/*
 * Checks that savedByDefault answers true unless the store holds a Boolean false or the number 0,
 * with a fresh InMemorySettingsStore for each case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneCore/Settings/EphemeralChatPolicy.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "SettingValues.h"

namespace morvane {
namespace {

using testing::SettingValue;

TEST(EphemeralChatPolicy, SavedByDefaultUnlessABooleanSaysOtherwise) {
    EXPECT_EQ(EphemeralChatPolicy::savedByDefaultKey, "morvane.ephemeral.savedByDefault");
    // An empty optional stands for a key that was never set. The text "false", the number 7 and an
    // array don't read as Booleans, so they give the default, true.
    const std::pair<std::optional<SettingValue>, bool> cases[] = {
        {std::nullopt, true},
        {SettingValue(false), false},
        {SettingValue(true), true},
        {SettingValue(std::string("false")), true},
        {SettingValue(std::int64_t(0)), false}, // a stored 0 or 1 is a Boolean, as for every setting
        {SettingValue(std::int64_t(7)), true},
        {SettingValue(JSONValue::array({})), true},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(EphemeralChatPolicy::savedByDefaultKey, *stored);
        EXPECT_EQ(EphemeralChatPolicy::savedByDefault(store), expected);
    }
}

} // namespace
} // namespace morvane
