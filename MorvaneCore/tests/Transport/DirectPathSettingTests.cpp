#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "Support/TempDir.h"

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
        // A switch written as a Boolean or a number counts as what it holds.
        {"stored boolean false", std::nullopt, SettingsStore::Value(false), false},
        {"stored boolean true", std::nullopt, SettingsStore::Value(true), true},
        {"stored integer 0", std::nullopt, SettingsStore::Value(std::int64_t(0)), false},
        {"stored integer 1", std::nullopt, SettingsStore::Value(std::int64_t(1)), true},
        {"stored double 0", std::nullopt, SettingsStore::Value(0.0), false},
        {"env on beats stored boolean false", "on", SettingsStore::Value(false), true},
        // A list is no switch at all: the default stands.
        {"stored list", std::nullopt, SettingsStore::Value(JSONValue::array({"off"})), true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment{{"HOME", "/root"}};
        if (c.environment) environment["MORVANE_DIRECT"] = *c.environment;
        InMemorySettingsStore defaults;
        if (c.stored) defaults.set("morvane.sync.direct", *c.stored);
        EXPECT_EQ(DirectPathSetting::enabled(environment, defaults), c.enabled) << c.name;
    }
}

TEST(DirectPathSetting, ASettingsFileHoldingFalseOrZeroTurnsDirectPathsOff) {
    const morvane::testing::TempDir dir;
    const struct {
        const char* spelling;
        bool enabled;
    } cases[] = {{"false", false}, {"0", false}, {"0.0", false},
                 {"true", true},   {"1", true},  {"\"off\"", false}};
    for (const auto& c : cases) {
        const std::filesystem::path file =
            dir.write("settings.json", std::string("{\"morvane.sync.direct\": ") + c.spelling + "}");
        EXPECT_EQ(DirectPathSetting::enabled({}, JSONFileSettingsStore(file)), c.enabled) << c.spelling;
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
