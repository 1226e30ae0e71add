/*
 * Pins down how RunnerSettings turns whatever a settings store holds into values a caller can use.
 * Where a test stores something, it puts one value under one key of a fresh InMemorySettingsStore
 * and reads it back through the matching RunnerSettings function, so no case sees another's value.
 * A value of the wrong kind gives the default instead of an error. The last test needs no store:
 * it fixes the order, raw values and display names of the RunnerIntelligenceMode cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneProtocol/JSONValue.h"
#include "SettingValues.h"

namespace morvane {
namespace {

using testing::SettingValue;
using testing::textSetting;

TEST(RunnerSettings, NothingStoredGivesTheDefaults) {
    InMemorySettingsStore store;
    EXPECT_FALSE(RunnerSettings::serviceEnabled(store));
    EXPECT_EQ(RunnerSettings::maxRunners(store), 4);
    EXPECT_EQ(RunnerSettings::controlURL(store), std::nullopt);
    EXPECT_EQ(RunnerSettings::intelligenceMode(store), RunnerIntelligenceMode::mesh);

    // The keys are compared with literals, not with each other, because a setting saved under one
    // spelling is not found under another.
    EXPECT_EQ(RunnerSettings::serviceEnabledKey, "morvane.runner.serviceEnabled");
    EXPECT_EQ(RunnerSettings::maxRunnersKey, "morvane.runner.maxRunners");
    EXPECT_EQ(RunnerSettings::controlURLKey, "morvane.runner.controlURL");
    EXPECT_EQ(RunnerSettings::intelligenceModeKey, "morvane.runner.intelligenceMode");
    EXPECT_EQ(RunnerSettings::maxRunnersRange.lowerBound, 1);
    EXPECT_EQ(RunnerSettings::maxRunnersRange.upperBound, 16);
}

// A value first has to be a whole number, and only then is it held to 1 through 16: 40 becomes 16,
// while 3.5 gives the default 4. The -0.5 row shows the order, since holding it in range first
// would give 1.
TEST(RunnerSettings, MaxRunnersTakesOnlyAWholeNumberAndHoldsItInRange) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Infinity falls back to 4, but 1e300 is finite and whole, so it is held at 16. Neither fits
    // in 64 bits, so the range has to be settled before any conversion to an integer.
    const std::vector<std::pair<SettingValue, std::int64_t>> cases = {
        {SettingValue(std::int64_t(0)), 1},
        {SettingValue(std::int64_t(-5)), 1},
        {SettingValue(std::int64_t(1)), 1},
        {SettingValue(std::int64_t(7)), 7},
        {SettingValue(std::int64_t(16)), 16},
        {SettingValue(std::int64_t(40)), 16},
        {SettingValue(std::numeric_limits<std::int64_t>::min()), 1},
        {SettingValue(3.0), 3}, // a whole number, however it is spelt
        {SettingValue(3.5), 4}, // not a whole number: the default, not 3
        {SettingValue(-0.5), 4},
        {SettingValue(infinity), 4},
        {SettingValue(std::numeric_limits<double>::quiet_NaN()), 4},
        {SettingValue(1e300), 16},
        {SettingValue(JSONValue::parse("123456789012345678901234567890")), 16}, // past the 64-bit range
        {SettingValue(JSONValue::parse("-123456789012345678901234567890")), 1},
        {textSetting("5"), 4},
        {textSetting("many"), 4},
        {SettingValue(true), 4}, // a Boolean is no count
        {SettingValue(JSONValue::array({5})), 4},
    };
    // The rows carry no names, so the failure message gives the index of the row.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        InMemorySettingsStore store;
        store.set(RunnerSettings::maxRunnersKey, cases[i].first);
        EXPECT_EQ(RunnerSettings::maxRunners(store), cases[i].second) << "case " << i;
    }
}

TEST(RunnerSettings, ControlURLIsTrimmedTextAndIntelligenceModeAnExactChoice) {
    // Text that is blank after trimming counts as no URL at all, and a number is not turned into
    // text: 8080 gives nullopt, not "8080".
    const std::vector<std::pair<SettingValue, std::optional<std::string>>> urls = {
        {textSetting("  https://runners.example/api \n"), "https://runners.example/api"},
        {textSetting(" \t\n"), std::nullopt},
        {textSetting(""), std::nullopt},
        {SettingValue(true), std::nullopt},
        {SettingValue(std::int64_t(8080)), std::nullopt},
    };
    for (const auto& [stored, expected] : urls) {
        InMemorySettingsStore store;
        store.set(RunnerSettings::controlURLKey, stored);
        EXPECT_EQ(RunnerSettings::controlURL(store), expected);
    }

    // Unlike the URL, a mode is not trimmed, so " heuristic" falls back to mesh. As mesh is also
    // the default, only the agent and heuristic rows prove that a stored name was matched.
    const std::vector<std::pair<SettingValue, RunnerIntelligenceMode>> modes = {
        {textSetting("agent"), RunnerIntelligenceMode::agent},
        {textSetting("heuristic"), RunnerIntelligenceMode::heuristic},
        {textSetting("mesh"), RunnerIntelligenceMode::mesh},
        {textSetting("Agent"), RunnerIntelligenceMode::mesh}, // letter case counts
        {textSetting(" heuristic"), RunnerIntelligenceMode::mesh},
        {textSetting("off"), RunnerIntelligenceMode::mesh},
        {SettingValue(std::int64_t(0)), RunnerIntelligenceMode::mesh},
    };
    for (const auto& [stored, expected] : modes) {
        InMemorySettingsStore store;
        store.set(RunnerSettings::intelligenceModeKey, stored);
        EXPECT_EQ(RunnerSettings::intelligenceMode(store), expected);
    }
}

// The integer 1 switches the service on, but the text "true" leaves it at its default, off.
TEST(RunnerSettings, ServiceSwitchFollowsTheBooleanReading) {
    const std::vector<std::pair<SettingValue, bool>> cases = {
        {SettingValue(true), true},
        {SettingValue(false), false},
        {SettingValue(std::int64_t(1)), true},
        {textSetting("true"), false}, // text is no Boolean
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        store.set(RunnerSettings::serviceEnabledKey, stored);
        EXPECT_EQ(RunnerSettings::serviceEnabled(store), expected);
    }
}

TEST(RunnerIntelligenceMode, CasesInOrderWithTheirNames) {
    const std::vector<std::tuple<RunnerIntelligenceMode, std::string_view, std::string_view>> expected = {
        {RunnerIntelligenceMode::agent, "agent", "Agent (small model)"},
        {RunnerIntelligenceMode::mesh, "mesh", "Your devices (Apple Intelligence)"},
        {RunnerIntelligenceMode::heuristic, "heuristic", "Off (heuristics only)"},
    };
    const auto cases = allCases<RunnerIntelligenceMode>();
    // Stops the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(cases.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i], std::get<0>(expected[i]));
        EXPECT_EQ(rawValue(cases[i]), std::get<1>(expected[i]));
        EXPECT_EQ(displayName(cases[i]), std::get<2>(expected[i]));
    }
}

} // namespace
} // namespace morvane
