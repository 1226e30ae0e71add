#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneCore/Settings/EphemeralChatPolicy.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using Value = SettingsStore::Value;

TEST(EphemeralChatPolicy, SavedByDefaultUnlessABooleanSaysOtherwise) {
    EXPECT_EQ(EphemeralChatPolicy::savedByDefaultKey, "morvane.ephemeral.savedByDefault");
    const std::pair<std::optional<Value>, bool> cases[] = {
        {std::nullopt, true},
        {Value(false), false},
        {Value(true), true},
        {Value(std::string("false")), true},
        {Value(std::int64_t(0)), false}, // a stored 0 or 1 is a Boolean, as for every setting
        {Value(std::int64_t(7)), true},
        {Value(JSONValue::array({})), true},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(EphemeralChatPolicy::savedByDefaultKey, *stored);
        EXPECT_EQ(EphemeralChatPolicy::savedByDefault(store), expected);
    }
}

} // namespace
} // namespace morvane
