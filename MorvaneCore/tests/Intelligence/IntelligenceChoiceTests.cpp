/*
 * Checks two things read from outside: the stored choice of model and the computer's power state.
 * The first test puts raw values into an in-memory store and reads them back as choices. The
 * second builds a folder with a subfolder for each supply and a file for each attribute, as Linux
 * lays them out, and reads the state from it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "MorvaneCore/Intelligence/IntelligenceChoice.h"
#include "MorvaneCore/Intelligence/PowerSource.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

TEST(IntelligenceChoice, ReadsTheStoredChoiceExactly) {
    struct Case {
        std::optional<SettingsStore::Value> stored;
        IntelligenceChoice expected;
    };
    // Only an exact raw value counts. Other letter case, an empty string or a value of another
    // type gives onDevice, the same as nothing stored.
    const Case cases[] = {
        {std::nullopt, IntelligenceChoice::onDevice},
        {std::string("off"), IntelligenceChoice::off},
        {std::string("energyAware"), IntelligenceChoice::energyAware},
        {std::string("privateCloudCompute"), IntelligenceChoice::privateCloudCompute},
        {std::string("Off"), IntelligenceChoice::onDevice},
        {std::string("OFF"), IntelligenceChoice::onDevice},
        {std::string(""), IntelligenceChoice::onDevice},
        {true, IntelligenceChoice::onDevice},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore settings;
        // Without a stored value the key stays absent, which is a different case from an empty
        // string.
        if (c.stored) settings.set(IntelligenceChoices::settingsKey, *c.stored);
        EXPECT_EQ(IntelligenceChoices::current(settings), c.expected);
    }
    // Written out because a changed key would leave choices stored under the old one unread.
    EXPECT_EQ(IntelligenceChoices::settingsKey, "morvane.intelligenceModel");
    for (IntelligenceChoice choice : IntelligenceChoices::all)
        EXPECT_EQ(IntelligenceChoices::fromRawValue(IntelligenceChoices::rawValue(choice)), choice);
}

TEST(PowerSource, BatteryWithoutMainsFollowsItsStatus) {
    // The desktop rule and the battery's own states, as the model road reads them per request.
    struct Supply {
        std::string name;
        std::map<std::string, std::string> attributes;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        PowerSource::State expected;
    };
    // In the expected pairs the first value tells whether the computer has a battery of its own,
    // the second whether it counts as on mains. A mains supply decides the second by its online
    // value, even against a full battery; without one, only a discharging battery makes it false
    // here.
    const Case cases[] = {
        {"no supplies: a desktop", {}, {false, true}},
        {"a peripheral's battery is not the computer's",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
         {false, true}},
        {"battery discharging, no mains supply",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         {true, false}},
        {"battery with no status and no mains supply", {{"BAT0", {{"type", "Battery"}}}}, {true, true}},
        {"battery and mains online",
         {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}},
          {"AC", {{"type", "Mains"}, {"online", "1"}}}},
         {true, true}},
        {"battery and mains offline (a full battery reads not discharging)",
         {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}, {"AC", {{"type", "Mains"}, {"online", "0"}}}},
         {true, false}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so supplies of an earlier one cannot leak in.
        testing::TempDir folder;
        for (const auto& supply : c.supplies) {
            std::filesystem::create_directories(folder.path / supply.name);
            // Each stream is a temporary that closes at the end of its statement, so the values
            // are on disk before the read. They end in a newline, which the reader has to
            // tolerate.
            for (const auto& [attribute, value] : supply.attributes)
                std::ofstream(folder.path / supply.name / attribute) << value << "\n";
        }
        EXPECT_EQ(PowerSource::read(folder.path), c.expected) << c.name;
    }
}

} // namespace
} // namespace morvane
