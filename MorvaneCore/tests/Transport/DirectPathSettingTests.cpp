#include <gtest/gtest.h>

#include <cstdlib>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"

using namespace morvane;

namespace {

// The trace decides once per process; every test program that checks trace lines needs it on
// from the start, before any upgrade code runs.
const bool directSettingTraceOn = [] {
    ::setenv("MORVANE_DIRECT_DEBUG", "1", 1);
    return true;
}();

struct DirectSettingCase {
    const char* name;
    std::optional<std::string> environment;     // MORVANE_DIRECT
    std::optional<SettingsStore::Value> stored; // "morvane.sync.direct"
    bool enabled;
};

} // namespace

TEST(DirectPathSetting, EnvironmentWinsAndOnlyTheFourOffTextsTurnItOff) {
    const DirectSettingCase cases[] = {
        {"nothing set", std::nullopt, std::nullopt, true},
        {"env OFF", "OFF", std::nullopt, false},
        {"env No", "No", std::nullopt, false},
        {"env 0", "0", std::nullopt, false},
        {"env FaLsE", "FaLsE", std::nullopt, false},
        {"env off and a blank is not off", "off ", std::nullopt, true},
        {"env empty", "", std::nullopt, true},
        {"env 1 beats stored off", "1", SettingsStore::Value(std::string("off")), true},
        {"env empty beats stored no", "", SettingsStore::Value(std::string("no")), true},
        {"stored false", std::nullopt, SettingsStore::Value(std::string("false")), false},
        {"stored yes", std::nullopt, SettingsStore::Value(std::string("yes")), true},
        // The stored setting is read as text; a value of another kind counts as no setting.
        {"stored boolean", std::nullopt, SettingsStore::Value(false), true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment{{"HOME", "/root"}};
        if (c.environment) environment["MORVANE_DIRECT"] = *c.environment;
        InMemorySettingsStore defaults;
        if (c.stored) defaults.set("morvane.sync.direct", *c.stored);
        EXPECT_EQ(DirectPathSetting::enabled(environment, defaults), c.enabled) << c.name;
    }
}

TEST(DirectDebug, OnlyTheExactValueOneTurnsTheTraceOn) {
    EXPECT_TRUE(DirectDebug::enabledBy("1"));
    for (const char* value : {"true", "yes", " 1", "1 ", "01", ""})
        EXPECT_FALSE(DirectDebug::enabledBy(value)) << "'" << value << "'";
    EXPECT_FALSE(DirectDebug::enabledBy(nullptr));
}

TEST(DirectDebug, WritesOnePrefixedLineAndKeepsItsFirstDecision) {
    ASSERT_TRUE(directSettingTraceOn);
    ::testing::internal::CaptureStderr();
    DirectDebug::log("abc");
    // Decided at the first call: a later change of the environment does not count.
    ::setenv("MORVANE_DIRECT_DEBUG", "0", 1);
    DirectDebug::log("def");
    ::setenv("MORVANE_DIRECT_DEBUG", "1", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DIRECT: abc\nDIRECT: def\n");
}
