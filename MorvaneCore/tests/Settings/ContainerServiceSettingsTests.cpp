/*
 * Checks how container settings are read from a store: the key names, the defaults, and the
 * reading rules for Booleans, integers, text and choices. Most tests run a table of stored values
 * against one or more getters, with a fresh store per row so that rows cannot affect each other.
 * Some Booleans are gated by the service switch, so their tests first open or shut that gate. The
 * last part pins the memory management levels and the arithmetic by which their balloon policies
 * turn a working set and a ceiling into a target size.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "SettingValues.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace CSS = ContainerServiceSettings;
using testing::integerSetting;
using testing::SettingValue;
using testing::textSetting;

// Typed as 64-bit because products such as 64 * bytesPerGiB do not fit in 32 bits.
constexpr std::uint64_t bytesPerGiB = std::uint64_t(1) << 30;
constexpr std::uint64_t bytesPerMiB = std::uint64_t(1) << 20;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// A store that notes every key read, to show which keys a getter looks at.
class RecordingStore final : public SettingsStore {
public:
    // The key is noted before the lookup, so a read of an absent key counts too. Writes are not
    // noted, which lets a test fill the store without disturbing the list.
    std::optional<SettingValue> value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        reads_.emplace_back(key);
        return inner_.value(key);
    }
    void set(std::string_view key, SettingValue value) override { inner_.set(key, std::move(value)); }
    void remove(std::string_view key) override { inner_.remove(key); }
    // Hands over the list and leaves it empty, so a second call reports just the reads made since
    // the first.
    std::vector<std::string> takeReads() {
        std::lock_guard lock(mutex_);
        return std::exchange(reads_, {});
    }

private:
    InMemorySettingsStore inner_;
    // The mutex and the list are mutable because value() is const yet has to lock and append.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> reads_;
};

// ---------------------------------------------------------------------------------------------
// Keys and constants

TEST(ContainerServiceSettings, KeysAreTheOnesTheSettingsWindowBindsTo) {
    // The names are written out as literals, so an edit to a constant fails here instead of
    // silently leaving saved settings behind under the old name. Note that the token proxy and
    // first launch keys lie outside the "morvane.container." prefix.
    const std::pair<std::string_view, const char*> keys[] = {
        {CSS::serviceEnabledKey, "morvane.container.serviceEnabled"},
        {CSS::sandboxByDefaultKey, "morvane.container.sandboxByDefault"},
        {CSS::controlByDefaultKey, "morvane.container.controlByDefault"},
        {CSS::skerrowByDefaultKey, "morvane.container.skerrowByDefault"},
        {CSS::controlContainerCPUsKey, "morvane.container.control.cpus"},
        {CSS::controlContainerMemoryGiBKey, "morvane.container.control.memoryGiB"},
        {CSS::controlPerSessionMemoryGiBKey, "morvane.container.control.perSessionMemoryGiB"},
        {CSS::sessionContainerCPUsKey, "morvane.container.session.cpus"},
        {CSS::sessionContainerMemoryGiBKey, "morvane.container.session.memoryGiB"},
        {CSS::registryUsernameKey, "morvane.container.registry.username"},
        {CSS::controlAuthModeKey, "morvane.container.control.authMode"},
        {CSS::codexControlAuthModeKey, "morvane.container.control.codex.authMode"},
        {CSS::splitControlContainersByBackendKey, "morvane.container.control.splitByBackend"},
        {CSS::commandTracingEnabledKey, "morvane.container.commandTracing"},
        {CSS::legacyShellKey, "morvane.container.legacyShell"},
        {CSS::claudeTokenProxyEnabledKey, "morvane.claude.tokenProxy"},
        {CSS::autoCheckImageUpdatesKey, "morvane.container.autoCheckImageUpdates"},
        {CSS::memoryManagementKey, "morvane.container.memoryManagement"},
        {CSS::agentContainersEnabledKey, "morvane.container.agentContainersEnabled"},
        {CSS::hostExecEnabledKey, "morvane.container.hostExecEnabled"},
        {CSS::didCompleteFirstLaunchKey, "morvane.firstLaunchCompleted"},
    };
    for (const auto& [key, expected] : keys)
        EXPECT_EQ(key, expected);
    EXPECT_EQ(CSS::defaultContainerCPUs, 4);
    EXPECT_EQ(CSS::defaultContainerMemoryGiB, 4);
    EXPECT_EQ(CSS::defaultControlContainerCPUs, 8);
    EXPECT_EQ(CSS::defaultControlContainerMemoryGiB, 8);
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(ContainerServiceSettings, NothingStoredGivesTheDefaults) {
    InMemorySettingsStore store;
    EXPECT_FALSE(CSS::serviceEnabled(store));
    EXPECT_FALSE(CSS::sandboxByDefault(store));
    EXPECT_FALSE(CSS::controlByDefault(store));
    EXPECT_FALSE(CSS::skerrowByDefault(store));
    // This one and hostExecEnabled are false because the service is off, not because of their own
    // default: once the service is on, an empty store gives true for both.
    EXPECT_FALSE(CSS::agentContainersEnabled(store));
    EXPECT_FALSE(CSS::hostExecEnabled(store));
    EXPECT_EQ(CSS::controlContainerCPUs(store), 8);
    // The machine's memory is passed in, so the result does not depend on the host running the
    // test. The default follows that size, hence 64 and not the constant 8.
    EXPECT_EQ(CSS::controlContainerMemoryGiB(store, 64 * bytesPerGiB), 64);
    EXPECT_EQ(CSS::controlPerSessionMemoryGiB(store), 0);
    EXPECT_EQ(CSS::sessionContainerCPUs(store), 4);
    EXPECT_EQ(CSS::sessionContainerMemoryGiB(store), 4);
    EXPECT_EQ(CSS::registryUsername(store), std::nullopt);
    EXPECT_EQ(CSS::controlAuthMode(store), ControlAuthMode::oauth);
    EXPECT_EQ(CSS::codexControlAuthMode(store), ControlAuthMode::oauth);
    EXPECT_FALSE(CSS::splitControlContainersByBackend(store));
    EXPECT_FALSE(CSS::commandTracingEnabled(store));
    EXPECT_FALSE(CSS::legacyShell(store));
    EXPECT_FALSE(CSS::claudeTokenProxyEnabled(store));
    EXPECT_TRUE(CSS::autoCheckImageUpdates(store));
    EXPECT_EQ(CSS::memoryManagement(store), MemoryManagementLevel::conservative);
}

TEST(ContainerServiceSettings, EnablingTheServiceTurnsOnOnlyTheStoredOrTrueSettings) {
    InMemorySettingsStore store;
    CSS::enableService(store);
    // Reads the raw key first, to show that enabling is a stored value and not a state held
    // elsewhere.
    EXPECT_EQ(store.boolValue(CSS::serviceEnabledKey), true);
    EXPECT_TRUE(CSS::serviceEnabled(store));
    // Nothing is stored for these two, so opening the gate is enough to make them true. The three
    // below also have no value, but for them a missing value means false.
    EXPECT_TRUE(CSS::agentContainersEnabled(store));
    EXPECT_TRUE(CSS::hostExecEnabled(store));
    EXPECT_FALSE(CSS::sandboxByDefault(store));
    EXPECT_FALSE(CSS::controlByDefault(store));
    EXPECT_FALSE(CSS::skerrowByDefault(store));
}

// Guards against caching: a remembered value would still give 4 after the set, or 6 after the
// remove.
TEST(ContainerServiceSettings, EveryReadGoesToTheStore) {
    InMemorySettingsStore store;
    EXPECT_EQ(CSS::sessionContainerCPUs(store), 4);
    store.set(CSS::sessionContainerCPUsKey, integerSetting(6));
    EXPECT_EQ(CSS::sessionContainerCPUs(store), 6);
    store.remove(CSS::sessionContainerCPUsKey);
    EXPECT_EQ(CSS::sessionContainerCPUs(store), 4);
}

// ---------------------------------------------------------------------------------------------
// Boolean families

using BoolGetter = std::function<bool(const SettingsStore&)>;
// Ties a getter to the key it should read, so one table of values can serve many settings. The two
// must match, or the stored value would go to a key the getter does not look at.
struct BoolSetting {
    const char* name;
    std::string_view key;
    BoolGetter get;
};

// An empty stored means that the key is left unset, which is different from storing false.
struct StoredBool {
    const char* what;
    std::optional<SettingValue> stored;
    bool expected;
};

// Runs each setting against each case. serviceOn decides whether the service is enabled first,
// which matters to the gated settings.
void checkBooleans(const std::vector<BoolSetting>& settings, const std::vector<StoredBool>& cases,
                   bool serviceOn) {
    for (const auto& s : settings)
        for (const auto& c : cases) {
            // The assertion is shared by the whole table, so the trace is what tells which setting
            // and value failed.
            SCOPED_TRACE(std::string(s.name) + " holding " + c.what);
            InMemorySettingsStore store;
            // The gate is opened before the case's value is written, so that value is the last
            // word on its key.
            if (serviceOn) CSS::enableService(store);
            if (c.stored) store.set(s.key, *c.stored);
            EXPECT_EQ(s.get(store), c.expected);
        }
}

// The Boolean reading: a number counts by being non-zero; text is not a Boolean.
const std::vector<StoredBool> booleanReading = {
    {"nothing", std::nullopt, false},          {"true", SettingValue(true), true},
    {"false", SettingValue(false), false},     {"1", integerSetting(1), true},
    {"0", integerSetting(0), false},           {"-2", integerSetting(-2), true},
    {"0.5", SettingValue(0.5), true},          {"0.0", SettingValue(0.0), false},
    {"text true", textSetting("true"), false}, {"text YES", textSetting("YES"), false},
    {"text 1", textSetting("1"), false},       {"a list", SettingValue(JSONValue::array({true})), false},
};

TEST(ContainerServiceSettings, PlainBooleansFollowTheBooleanReading) {
    const std::vector<BoolSetting> settings = {
        {"serviceEnabled", CSS::serviceEnabledKey, CSS::serviceEnabled},
        {"splitControlContainersByBackend", CSS::splitControlContainersByBackendKey,
         CSS::splitControlContainersByBackend},
        {"commandTracingEnabled", CSS::commandTracingEnabledKey, CSS::commandTracingEnabled},
        {"legacyShell", CSS::legacyShellKey, CSS::legacyShell},
        {"claudeTokenProxyEnabled", CSS::claudeTokenProxyEnabledKey, CSS::claudeTokenProxyEnabled},
    };
    // The service is left off on purpose: apart from serviceEnabled itself, these getters must
    // answer true for a stored true even with the gate shut.
    checkBooleans(settings, booleanReading, false);
}

TEST(ContainerServiceSettings, AutoCheckImageUpdatesIsTrueOnlyWhileNothingIsStored) {
    // Works on a copy, since the shared table serves other tests. The change below goes by
    // position, so the "nothing" row has to stay first in booleanReading. The remaining rows are
    // unchanged: stored text "true" still reads as false here, although the default is true.
    std::vector<StoredBool> cases = booleanReading;
    cases.front().expected = true; // nothing stored
    checkBooleans({{"autoCheckImageUpdates", CSS::autoCheckImageUpdatesKey, CSS::autoCheckImageUpdates}},
                  cases, false);
}

TEST(ContainerServiceSettings, GatedBooleansReadTheirKeyOnlyWhileTheServiceIsOn) {
    const std::vector<BoolSetting> booleans = {
        {"sandboxByDefault", CSS::sandboxByDefaultKey, CSS::sandboxByDefault},
        {"controlByDefault", CSS::controlByDefaultKey, CSS::controlByDefault},
        {"skerrowByDefault", CSS::skerrowByDefaultKey, CSS::skerrowByDefault},
    };
    // These differ from the group above in what an unreadable value means. Text "false" leaves
    // hostExecEnabled true, whereas even text "true" leaves sandboxByDefault false.
    const std::vector<BoolSetting> storedOrTrue = {
        {"agentContainersEnabled", CSS::agentContainersEnabledKey, CSS::agentContainersEnabled},
        {"hostExecEnabled", CSS::hostExecEnabledKey, CSS::hostExecEnabled},
    };
    // Stored or true: only a Boolean (or a number 0 or 1) says no; any other value says yes.
    const std::vector<StoredBool> storedOrTrueCases = {
        {"nothing", std::nullopt, true},
        {"true", SettingValue(true), true},
        {"false", SettingValue(false), false},
        {"1", integerSetting(1), true},
        {"0", integerSetting(0), false},
        {"0.0", SettingValue(0.0), false},
        {"1.0", SettingValue(1.0), true},
        {"2", integerSetting(2), true},
        {"-1", integerSetting(-1), true},
        {"0.5", SettingValue(0.5), true},
        {"text false", textSetting("false"), true},
        {"text 0", textSetting("0"), true},
        {"an object", SettingValue(JSONValue::object({{"enabled", false}})), true},
    };
    checkBooleans(booleans, booleanReading, true);
    checkBooleans(storedOrTrue, storedOrTrueCases, true);

    // With the gate shut the stored value must not matter, so the same rows are reused with false
    // expected throughout, including the row that stores true.
    std::vector<StoredBool> serviceOff = storedOrTrueCases;
    for (auto& c : serviceOff)
        c.expected = false;
    checkBooleans(booleans, serviceOff, false);
    checkBooleans(storedOrTrue, serviceOff, false);

    // The gate is read first, and alone while it is shut.
    for (const auto& s : booleans) {
        RecordingStore store;
        // The setting itself holds true, so the false expected below can come from nothing but the
        // gate.
        store.set(s.key, true);
        store.set(CSS::serviceEnabledKey, textSetting("true")); // text is no Boolean: the service is off
        EXPECT_FALSE(s.get(store)) << s.name;
        EXPECT_EQ(store.takeReads(), std::vector<std::string>{std::string(CSS::serviceEnabledKey)}) << s.name;
        // The number 1 opens the gate as true would, since the gate follows the ordinary Boolean
        // reading.
        store.set(CSS::serviceEnabledKey, integerSetting(1));
        EXPECT_TRUE(s.get(store)) << s.name;
        // The earlier takeReads emptied the list, so this one covers the second get alone.
        // Comparing the full list pins the order, gate before setting, and also fails if a key is
        // read twice.
        EXPECT_EQ(store.takeReads(),
                  (std::vector<std::string>{std::string(CSS::serviceEnabledKey), std::string(s.key)}))
            << s.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Integer family

TEST(ContainerServiceSettings, IntegersApplyTheirDefaultAndClamp) {
    using IntGetter = std::function<std::int64_t(const SettingsStore&)>;
    // fallback and lowest together describe the clamp. For controlPerSessionMemoryGiB both are 0,
    // so a stored 0 is a legitimate value there, while for the others 0 is too small and gives the
    // fallback.
    struct Setting {
        const char* name;
        std::string_view key;
        IntGetter get;
        std::int64_t fallback; // for nothing stored, and for anything the clamp sends there
        std::int64_t lowest;   // smallest stored value kept as it is
    };
    // The control memory getter is wrapped in a lambda because its fallback depends on the
    // machine's size. Fixing that at 64 GiB makes 64 the expected fallback on any host.
    const Setting settings[] = {
        {"controlContainerCPUs", CSS::controlContainerCPUsKey, CSS::controlContainerCPUs, 8, 1},
        {"sessionContainerCPUs", CSS::sessionContainerCPUsKey, CSS::sessionContainerCPUs, 4, 1},
        {"sessionContainerMemoryGiB", CSS::sessionContainerMemoryGiBKey, CSS::sessionContainerMemoryGiB, 4,
         1},
        {"controlPerSessionMemoryGiB", CSS::controlPerSessionMemoryGiBKey, CSS::controlPerSessionMemoryGiB, 0,
         0},
        {"controlContainerMemoryGiB on 64 GiB", CSS::controlContainerMemoryGiBKey,
         [](const SettingsStore& s) { return CSS::controlContainerMemoryGiB(s, 64 * bytesPerGiB); }, 64, 1},
    };
    struct Stored {
        const char* what;
        std::optional<SettingValue> value;
        // The integer reading of the value; fallback when it falls below the setting's lowest.
        std::int64_t reading;
    };
    // There is a lower clamp but no upper one: the largest int64 is kept, and 1e300, which does
    // not fit, becomes that same maximum. Fractions are cut towards zero before the clamp applies,
    // so 0.5 counts as 0 and not as 1.
    const Stored cases[] = {
        {"nothing", std::nullopt, 0},
        {"0", integerSetting(0), 0},
        {"-1", integerSetting(-1), -1},
        {"-3", integerSetting(-3), -3},
        {"lowest int64", integerSetting(std::numeric_limits<std::int64_t>::min()),
         std::numeric_limits<std::int64_t>::min()},
        {"1", integerSetting(1), 1},
        {"12", integerSetting(12), 12},
        {"largest int64", integerSetting(int64Max), int64Max},
        {"2.9 truncates", SettingValue(2.9), 2},
        {"-2.9 truncates", SettingValue(-2.9), -2},
        {"0.5 truncates to 0", SettingValue(0.5), 0},
        {"1e300 saturates", SettingValue(1e300), int64Max},
        {"nan", SettingValue(std::numeric_limits<double>::quiet_NaN()), 0},
        {"true", SettingValue(true), 1},
        {"false", SettingValue(false), 0},
        // A number stored as text is no number.
        {"text 12", textSetting("12"), 0},
        {"text abc", textSetting("abc"), 0},
        {"a list", SettingValue(JSONValue::array({12})), 0},
    };
    for (const auto& s : settings)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(s.name) + " holding " + c.what);
            InMemorySettingsStore store;
            if (c.value) store.set(s.key, *c.value);
            // For sessionContainerCPUs, 2.9 reads as 2 and stays 2, while 0.5 reads as 0, falls
            // below 1 and becomes 4. For controlPerSessionMemoryGiB the same 0.5 gives 0. Nothing
            // stored takes the same path, as a reading of 0.
            EXPECT_EQ(s.get(store), c.reading < s.lowest ? s.fallback : c.reading);
        }
}

TEST(ContainerServiceSettings, ControlMemoryFallsBackToWhatTheMachineHolds) {
    InMemorySettingsStore store;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which the cast below would turn into a huge unsigned size, so
    // the test stops here first.
    ASSERT_GT(pages, 0);
    // Both factors are widened before multiplying, because the product can exceed a 32-bit long.
    const std::uint64_t physical = std::uint64_t(pages) * std::uint64_t(pageSize);
    // The expected value is worked out from the same physical size, so this holds on machines of
    // different memory. The rounding itself is pinned in the next test.
    EXPECT_EQ(CSS::controlContainerMemoryGiB(store), CSS::recommendedControlContainerMemoryGiB(physical));
    store.set(CSS::controlContainerMemoryGiBKey, integerSetting(12));
    // A stored amount wins over the machine's size, whether larger or smaller than it.
    EXPECT_EQ(CSS::controlContainerMemoryGiB(store), 12);
}

TEST(ContainerServiceSettings, RecommendedControlMemoryIsTheWholeGiBOrEight) {
    // Bytes are divided down to whole GiB, and a result of 0 is replaced by 8. So one byte under 1
    // GiB gives 8, exactly 1 GiB gives 1, and one byte short of 17 GiB gives 16. The largest
    // 64-bit count gives 2^34 - 1, with no overflow on the way.
    const std::pair<std::uint64_t, std::int64_t> cases[] = {
        {0, 8},
        {1073741823, 8},
        {1073741824, 1},
        {17179869184ull, 16},
        {17179869184ull + bytesPerGiB - 1, 16},
        {64 * bytesPerGiB, 64},
        {std::numeric_limits<std::uint64_t>::max(), 17179869183ll},
    };
    for (const auto& [bytes, gib] : cases)
        EXPECT_EQ(CSS::recommendedControlContainerMemoryGiB(bytes), gib) << bytes;
}

// ---------------------------------------------------------------------------------------------
// String and choice families

TEST(ContainerServiceSettings, RegistryUsernameIsTrimmedTextOrNone) {
    // Trimming comes before the test for emptiness, so a name made of white space alone counts as
    // none and not as an empty string. It takes off multi-byte UTF-8 spaces as well as ASCII ones.
    const struct {
        const char* what;
        std::optional<SettingValue> stored;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt},
        {"plain", textSetting("robot"), "robot"},
        {"padded", textSetting(" \t robot\r\n"), "robot"},
        {"inner spaces kept", textSetting(" ro bot "), "ro bot"},
        {"unicode spaces", textSetting("\xC2\xA0robot\xE2\x80\x83"), "robot"},
        {"empty", textSetting(""), std::nullopt},
        {"only white space", textSetting(" \n\t "), std::nullopt},
        {"a number", integerSetting(42), std::nullopt},
        {"a Boolean", SettingValue(true), std::nullopt},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore store;
        if (c.stored) store.set(CSS::registryUsernameKey, *c.stored);
        // A stored 42 is not turned into the text "42": a value that is not text gives no user
        // name.
        EXPECT_EQ(CSS::registryUsername(store), c.expected) << c.what;
    }
}

TEST(ContainerServiceSettings, AuthModesMatchTheirRawValuesExactly) {
    // Matching allows for neither case nor padding: "apikey" and " apiKey" both fall back to
    // oauth. An integer is not taken as a position in the list of modes either.
    const struct {
        std::optional<SettingValue> stored;
        ControlAuthMode expected;
    } cases[] = {
        {std::nullopt, ControlAuthMode::oauth},           {textSetting("oauth"), ControlAuthMode::oauth},
        {textSetting("apiKey"), ControlAuthMode::apiKey}, {textSetting("apikey"), ControlAuthMode::oauth},
        {textSetting("APIKEY"), ControlAuthMode::oauth},  {textSetting(" apiKey"), ControlAuthMode::oauth},
        {textSetting(""), ControlAuthMode::oauth},        {integerSetting(1), ControlAuthMode::oauth},
    };
    // The key travels with a pointer to its getter, so both modes go through the same cases.
    for (auto [key, get] : {std::pair{CSS::controlAuthModeKey, &CSS::controlAuthMode},
                            std::pair{CSS::codexControlAuthModeKey, &CSS::codexControlAuthMode}})
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            InMemorySettingsStore store;
            if (cases[i].stored) store.set(key, *cases[i].stored);
            EXPECT_EQ(get(store), cases[i].expected) << key << " case " << i;
        }
    // Each mode has a key of its own.
    InMemorySettingsStore store;
    store.set(CSS::codexControlAuthModeKey, textSetting("apiKey"));
    EXPECT_EQ(CSS::controlAuthMode(store), ControlAuthMode::oauth);
    EXPECT_EQ(CSS::codexControlAuthMode(store), ControlAuthMode::apiKey);
}

TEST(ContainerServiceSettings, MemoryManagementMatchesItsRawValuesExactly) {
    // The raw values are lower case, so a label such as "Balanced" is not accepted in their place.
    // Whatever does not match gives conservative, including the integer 2, which is not used as an
    // index to aggressive.
    const struct {
        std::optional<SettingValue> stored;
        MemoryManagementLevel expected;
    } cases[] = {
        {std::nullopt, MemoryManagementLevel::conservative},
        {textSetting("conservative"), MemoryManagementLevel::conservative},
        {textSetting("balanced"), MemoryManagementLevel::balanced},
        {textSetting("Balanced"), MemoryManagementLevel::conservative},
        {textSetting("aggressive"), MemoryManagementLevel::aggressive},
        {textSetting("aggressive "), MemoryManagementLevel::conservative},
        {textSetting("Aggressive"), MemoryManagementLevel::conservative},
        {integerSetting(2), MemoryManagementLevel::conservative},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        InMemorySettingsStore store;
        if (cases[i].stored) store.set(CSS::memoryManagementKey, *cases[i].stored);
        EXPECT_EQ(CSS::memoryManagement(store), cases[i].expected) << "case " << i;
    }
}

// The rules hold for values as the settings file keeps them, not only for values set in memory.
TEST(ContainerServiceSettings, ValuesFromTheSettingsFileKeepTheirReadingRules) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char templ[] = "/tmp/morvane-css-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    const fs::path file = dir / "settings.json";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the store opens the file.
    std::ofstream(file) << R"({
      "morvane.container.serviceEnabled": 1,
      "morvane.container.session.cpus": "6",
      "morvane.container.session.memoryGiB": 6.0,
      "morvane.container.control.cpus": 12,
      "morvane.container.hostExecEnabled": "no",
      "morvane.container.agentContainersEnabled": 0,
      "morvane.container.memoryManagement": "aggressive"
    })";
    JSONFileSettingsStore store(file);
    EXPECT_TRUE(CSS::serviceEnabled(store));
    // The file holds "6" in quotes, which is text and not a number, so the default 4 applies. The
    // memory size 6.0 below is a number and reads as 6.
    EXPECT_EQ(CSS::sessionContainerCPUs(store), 4);
    EXPECT_EQ(CSS::sessionContainerMemoryGiB(store), 6);
    EXPECT_EQ(CSS::controlContainerCPUs(store), 12);
    // "no" is text, so it does not switch this setting off, while the number 0 does switch off
    // agentContainersEnabled. Both results depend on the service being on, which the file's 1
    // provides.
    EXPECT_TRUE(CSS::hostExecEnabled(store));
    EXPECT_FALSE(CSS::agentContainersEnabled(store));
    EXPECT_EQ(CSS::memoryManagement(store), MemoryManagementLevel::aggressive);
    // The checks above use EXPECT, which records a failure and carries on, so a failed one does
    // not keep the directory from being removed.
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Memory management levels and balloon policies

TEST(MemoryManagementLevel, CasesLabelsAndPolicies) {
    // Comparing with whole arrays pins the order of the cases as well as their number.
    EXPECT_EQ(allCases<MemoryManagementLevel>(),
              (std::array{MemoryManagementLevel::conservative, MemoryManagementLevel::balanced,
                          MemoryManagementLevel::aggressive}));
    EXPECT_EQ(allCases<ControlAuthMode>(), (std::array{ControlAuthMode::oauth, ControlAuthMode::apiKey}));
    EXPECT_EQ(rawValue(ControlAuthMode::apiKey), "apiKey");

    // For conservative the byte counts are a reserve of 1.5 GiB, a floor of 2 GiB and a hysteresis
    // of 256 MiB. From one level to the next, headroom, reserve, floor, cadence and hysteresis all
    // get smaller.
    const struct {
        MemoryManagementLevel level;
        std::string_view raw;
        std::string_view label;
        BalloonPolicy policy;
    } cases[] = {
        {MemoryManagementLevel::conservative,
         "conservative",
         "Conservative",
         {true, 2.0, 1610612736, 2147483648, 30, 268435456}},
        {MemoryManagementLevel::balanced,
         "balanced",
         "Balanced",
         {true, 1.5, 1073741824, 1073741824, 10, 134217728}},
        {MemoryManagementLevel::aggressive,
         "aggressive",
         "Aggressive",
         {true, 1.25, 805306368, 536870912, 5, 67108864}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.level), c.raw);
        EXPECT_EQ(label(c.level), c.label);
        const BalloonPolicy p = policy(c.level);
        // The fields are compared one at a time, so a failure names the field that differs. Exact
        // comparison suits the headroom, since 2.0, 1.5 and 1.25 have exact binary forms.
        EXPECT_EQ(p.enabled, c.policy.enabled);
        EXPECT_EQ(p.headroom, c.policy.headroom);
        EXPECT_EQ(p.reserveBytes, c.policy.reserveBytes);
        EXPECT_EQ(p.floorBytes, c.policy.floorBytes);
        EXPECT_EQ(p.cadenceSeconds, c.policy.cadenceSeconds);
        EXPECT_EQ(p.hysteresisBytes, c.policy.hysteresisBytes);
    }
}

TEST(BalloonPolicy, TargetIsTheLargerOfScaledPaddedAndFloorWithinTheCeiling) {
    // Used as a ceiling, the largest 64-bit value amounts to no limit.
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const BalloonPolicy conservative = policy(MemoryManagementLevel::conservative);
    const BalloonPolicy balanced = policy(MemoryManagementLevel::balanced);
    const BalloonPolicy aggressive = policy(MemoryManagementLevel::aggressive);
    // Balanced at 4 GiB compares 6 GiB scaled, 5 GiB padded and a 1 GiB floor, and takes 6; at 1
    // GiB it compares 1.5, 2 and 1, and takes 2. The ceiling is applied last, so it overrides even
    // the floor, and a ceiling of 0 gives 0. Aggressive at 4 GiB plus one byte scales to 5 GiB
    // plus 1.25 bytes, cut to 1.
    const struct {
        const char* what;
        BalloonPolicy policy;
        std::uint64_t workingSet;
        std::uint64_t ceiling;
        std::uint64_t expected;
    } cases[] = {
        {"balanced: scaled wins", balanced, 4 * bytesPerGiB, 8 * bytesPerGiB, 6 * bytesPerGiB},
        {"balanced: padded wins", balanced, 1 * bytesPerGiB, 8 * bytesPerGiB, 2 * bytesPerGiB},
        {"balanced: at the ceiling", balanced, 8 * bytesPerGiB, 8 * bytesPerGiB, 8 * bytesPerGiB},
        {"working set above the ceiling", balanced, 16 * bytesPerGiB, 8 * bytesPerGiB, 8 * bytesPerGiB},
        {"conservative: empty guest gets the floor", conservative, 0, 8 * bytesPerGiB, 2 * bytesPerGiB},
        {"conservative: floor cut by a small ceiling", conservative, 0, 1 * bytesPerGiB, 1 * bytesPerGiB},
        {"conservative: padded beats floor", conservative, 1 * bytesPerGiB, 8 * bytesPerGiB,
         2 * bytesPerGiB + 512 * bytesPerMiB},
        {"conservative: scaled", conservative, 3 * bytesPerGiB, 16 * bytesPerGiB, 6 * bytesPerGiB},
        {"aggressive: a tiny guest is padded past the floor", aggressive, 3, top, 768 * bytesPerMiB + 3},
        {"aggressive: scaled truncates", aggressive, 4 * bytesPerGiB + 1, top, 5 * bytesPerGiB + 1},
        {"aggressive: padded", aggressive, 1 * bytesPerGiB, 8 * bytesPerGiB,
         1 * bytesPerGiB + 768 * bytesPerMiB},
        {"aggressive: scaled", aggressive, 4 * bytesPerGiB, 8 * bytesPerGiB, 5 * bytesPerGiB},
        {"near the top: saturates to the ceiling", conservative, top - 10, 64 * bytesPerGiB,
         64 * bytesPerGiB},
        {"near the top, no ceiling: saturates", balanced, top - 10, top, top},
        {"padding alone saturates", BalloonPolicy{true, 1.0, 1024, 0, 1, 0}, top - 10, top, top},
        {"zero ceiling", balanced, 4 * bytesPerGiB, 0, 0},
    };
    // The rows near the top guard the overflow rule. In plain 64-bit arithmetic, top - 10 plus a
    // reserve of 1024 would wrap round to 1013; the target has to stay at the maximum instead and
    // then be cut to the ceiling.
    for (const auto& c : cases)
        EXPECT_EQ(c.policy.target(c.workingSet, c.ceiling), c.expected) << c.what;
}

} // namespace
} // namespace morvane
