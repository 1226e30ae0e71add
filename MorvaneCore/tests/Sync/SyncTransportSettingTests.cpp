// Which transports the host listens on, from the environment and the stored settings, and the
// embedded tailnet node's configuration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

using Hint = SyncTransportHint;
using Set = SyncTransportSetting::EnabledSet;

// An empty optional leaves that variable or key out altogether, while "" sets it to an empty
// value. The table relies on the difference.
struct TransportSettingCase {
    const char* name;
    std::optional<std::string> envSet;       // MORVANE_SYNC_TRANSPORTS
    std::optional<std::string> envSingle;    // MORVANE_SYNC_TRANSPORT
    std::optional<std::string> storedSet;    // morvane.sync.transports
    std::optional<std::string> storedSingle; // morvane.sync.transport
    Set expected;
};

TEST(SyncTransportSetting, ResolvesTheEnabledSetFromEnvironmentAndSettings) {
    // The rows pin the precedence: the environment set, then the stored set, then the older single
    // environment value, then the older stored one, with lan as the fallback. A set that is
    // present but names nothing valid hides the stored set yet still lets the older values decide:
    // "bogus" over a stored "lan,tailnet" gives lan alone, or lan and tailnet if the older setting
    // is "tailnet". An older "tailnet" brings lan along, whereas a set naming only tailnet does
    // not. In " relay ,, LAN,\tlan " the spaces and tab are trimmed, then the empty entry and
    // "LAN" drop out, leaving relay and lan.
    const TransportSettingCase cases[] = {
        {"nothing set", {}, {}, {}, {}, {Hint::lan}},
        {"older setting tailnet", {}, {}, {}, "tailnet", {Hint::lan, Hint::tailnet}},
        {"older setting relay", {}, {}, {}, "relay", {Hint::lan}},
        {"older setting is case-sensitive", {}, {}, {}, "Tailnet", {Hint::lan}},
        {"older setting naming nothing", {}, {}, {}, "carrier pigeon", {Hint::lan}},
        {"older environment beats older stored", {}, "tailnet", {}, "relay", {Hint::lan, Hint::tailnet}},
        {"older environment naming nothing is lan", {}, "bogus", {}, "tailnet", {Hint::lan}},
        {"environment set beats stored set", "relay", {}, "lan,tailnet", {}, {Hint::relay}},
        {"environment set naming nothing hides the stored set", "bogus", {}, "lan,tailnet", {}, {Hint::lan}},
        {"then the older setting decides", "bogus", {}, "lan,tailnet", "tailnet", {Hint::lan, Hint::tailnet}},
        {"empty environment set hides the stored set too", "", {}, "relay", {}, {Hint::lan}},
        {"stored set beats the older setting", {}, "tailnet", "relay", {}, {Hint::relay}},
        {"stored set trimmed, empty entries and wrong case skipped",
         {},
         {},
         " relay ,, LAN,\tlan ",
         {},
         {Hint::lan, Hint::relay}},
        {"line breaks are not trimmed", {}, {}, "relay\n", {}, {Hint::lan}},
        {"direct is kept like the others", {}, {}, "direct", {}, {Hint::direct}},
        {"duplicates collapse", "tailnet,tailnet, tailnet", {}, {}, {}, {Hint::tailnet}},
    };
    // Environment and store are built anew for each row, so no value carries over, and the real
    // process environment is not touched.
    for (const auto& row : cases) {
        SyncTransportSetting::Environment environment;
        // Tests for presence, not content, so a row with "" still adds the variable.
        if (row.envSet) environment["MORVANE_SYNC_TRANSPORTS"] = *row.envSet;
        if (row.envSingle) environment["MORVANE_SYNC_TRANSPORT"] = *row.envSingle;
        InMemorySettingsStore defaults;
        if (row.storedSet) defaults.set("morvane.sync.transports", *row.storedSet);
        if (row.storedSingle) defaults.set("morvane.sync.transport", *row.storedSingle);
        // The row name is printed on failure, and EXPECT lets the remaining rows run.
        EXPECT_EQ(SyncTransportSetting::resolveEnabled(environment, defaults), row.expected) << row.name;
    }
}

// An integer under the set's key and a boolean under the older key are both passed over without an
// error, leaving the lan default.
TEST(SyncTransportSetting, StoredValueOfAnotherTypeCountsAsUnset) {
    InMemorySettingsStore defaults;
    defaults.set("morvane.sync.transports", std::int64_t{3});
    defaults.set("morvane.sync.transport", true);
    EXPECT_EQ(SyncTransportSetting::resolveEnabled({}, defaults), Set{Hint::lan});
}

TEST(SyncTransportSetting, WritesNamesInTransportOrderWithoutSpaces) {
    // The sets are listed out of order on purpose: the output follows lan, tailnet, relay, direct
    // however the set was written.
    EXPECT_EQ(SyncTransportSetting::serializeEnabled({Hint::direct, Hint::lan}), "lan,direct");
    EXPECT_EQ(SyncTransportSetting::serializeEnabled({Hint::relay, Hint::lan}), "lan,relay");
    EXPECT_EQ(SyncTransportSetting::serializeEnabled({}), "");
    EXPECT_EQ(SyncTransportSetting::serializeEnabled({Hint::direct, Hint::relay, Hint::tailnet, Hint::lan}),
              "lan,tailnet,relay,direct");

    InMemorySettingsStore defaults;
    SyncTransportSetting::saveEnabled({Hint::relay, Hint::lan}, defaults);
    EXPECT_EQ(defaults.stringValue("morvane.sync.transports"), "lan,relay");
    // What was saved reads back as the same set.
    EXPECT_EQ(SyncTransportSetting::resolveEnabled({}, defaults), (Set{Hint::lan, Hint::relay}));

    // The store still holds "lan,relay" from the save above, so this also shows that saving an
    // empty set overwrites the old value.
    SyncTransportSetting::saveEnabled({}, defaults);
    EXPECT_EQ(defaults.stringValue("morvane.sync.transports"), "");
}

TEST(SyncTransportSetting, TailnetNodeLivesInTheDataFolderOnTheCanaryChannel) {
    TempDir data("morvane-tailnet-setting");
    const char* oldValue = std::getenv("XDG_DATA_HOME");
    // Copied into a string because setenv may invalidate the pointer getenv returned. A null
    // pointer becomes nullopt, which keeps "unset" apart from "set but empty" for the restore.
    const std::optional<std::string> old = oldValue ? std::optional<std::string>(oldValue) : std::nullopt;
    // Must come before nodeConfig, whose state directory is expected under this folder. The final
    // 1 replaces any value already there.
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);

    const TailnetConfig config = SyncTransportSetting::nodeConfig("Ada's Laptop");
    // The given name is lower-cased, and its apostrophe and space each become a hyphen, after the
    // "morvane-canary-" prefix.
    EXPECT_EQ(config.hostName, "morvane-canary-ada-s-laptop");
    EXPECT_EQ(config.stateDirectory, data.path / "Morvane" / "tailnet-canary");
    EXPECT_FALSE(config.authKey.has_value());
    EXPECT_FALSE(config.controlURL.has_value());
    EXPECT_FALSE(config.ephemeral);
    // Making the folder is the node's business when it starts.
    EXPECT_FALSE(std::filesystem::exists(config.stateDirectory));
    EXPECT_EQ(SyncTransportSetting::tailnetPort, 43753);

    // The variable belongs to the whole process, so later tests would otherwise see the temporary
    // folder. The checks above are EXPECTs, which do not return on failure, so a failed one still
    // reaches this restore.
    if (old)
        setenv("XDG_DATA_HOME", old->c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace morvane::testing
