/*
 * Builds power-supply folders in a temporary directory and checks which symbol
 * LocalMachine::resolveSymbol picks for each. "macbook" needs a supply whose type reads Battery
 * and whose scope is not Device; the other cases, unreadable folders included, give
 * "desktopcomputer". The last test compares symbolName with the same lookup on the real /sys
 * folder, so it expects no particular hardware.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Composer/LocalMachine.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A power-supply folder as the kernel lays it out: one link per supply to a folder of
// attributes elsewhere, each attribute a line of text.
using Supply = std::map<std::string, std::string>; // attribute → content
void writeSupplies(const fs::path& folder, const std::map<std::string, Supply>& supplies) {
    fs::create_directories(folder);
    // The attribute folders sit beside the supplies folder, so that it holds nothing but links and
    // a reader has to follow them.
    const fs::path devices = folder.parent_path() / "devices";
    for (const auto& [name, attributes] : supplies) {
        fs::create_directories(devices / name);
        for (const auto& [attribute, content] : attributes) {
            std::ofstream(devices / name / attribute) << content;
        }
        // This throws if the link already exists, so a supply name can be written only once into a
        // folder.
        fs::create_directory_symlink(devices / name, folder / name);
    }
}

TEST(LocalMachine, OnlyABatteryOfTheMachineItselfMakesItAPortable) {
    struct Case {
        const char* name;
        std::map<std::string, Supply> supplies;
        std::string symbol;
    };
    const Case cases[] = {
        {"a laptop on mains",
         {{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}},
          {"BAT0", {{"type", "Battery\n"}, {"scope", "System\n"}}}},
         "macbook"},
        {"a battery without a scope", {{"BAT1", {{"type", "Battery\n"}}}}, "macbook"},
        {"a desktop on mains",
         {{"AC", {{"type", "Mains\n"}}}, {"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}}}},
         "desktopcomputer"},
        {"a desktop with a wireless mouse",
         {{"hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}}}},
         "desktopcomputer"},
        {"a supply with no type", {{"weird", {{"online", "1\n"}}}}, "desktopcomputer"},
        {"a type in another case", {{"BAT0", {{"type", "battery\n"}}}}, "desktopcomputer"},
        {"no supplies at all", {}, "desktopcomputer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so that no supply of one case is still there for the next.
        testing::TempDir dir("morvane-power");
        writeSupplies(dir.path / "power_supply", c.supplies);
        EXPECT_EQ(LocalMachine::resolveSymbol(dir.path / "power_supply"), c.symbol);
    }
}

TEST(LocalMachine, AFolderThatCannotBeReadMeansNoBattery) {
    testing::TempDir dir("morvane-power");
    EXPECT_EQ(LocalMachine::resolveSymbol(dir.path / "missing"), "desktopcomputer");
    // The text says Battery, but a plain file cannot be listed as a folder, so it counts for
    // nothing.
    const fs::path file = dir.write("not-a-folder", "Battery\n");
    EXPECT_EQ(LocalMachine::resolveSymbol(file), "desktopcomputer");
    // A dangling link among the supplies is passed over, not a reason to stop looking.
    writeSupplies(dir.path / "power_supply", {{"BAT0", {{"type", "Battery\n"}}}});
    // The target "gone" is never created. Directory order is unspecified, so the name AAA does not
    // guarantee that this link is met before BAT0.
    fs::create_directory_symlink(dir.path / "gone", dir.path / "power_supply" / "AAA");
    EXPECT_EQ(LocalMachine::resolveSymbol(dir.path / "power_supply"), "macbook");
}

TEST(LocalMachine, ThisMachinesSymbolComesFromItsOwnPowerSupplies) {
    EXPECT_EQ(LocalMachine::symbolName(), LocalMachine::resolveSymbol("/sys/class/power_supply"));
}

} // namespace
} // namespace morvane
