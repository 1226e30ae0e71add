/*
 * Checks how stored values decide whether the tolm shell is on, which capture mode applies and
 * which external integrations a model may use. The tests put raw values into an
 * InMemorySettingsStore and read them back through free functions, with most weight on absent,
 * misspelt and mistyped values. For an integration the path runs from its key to the stored or
 * default selection, from there to a set of names, and then to a yes or no for one model.
 * enabledIntegrations gathers the integrations that say yes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"
#include "SettingValues.h"

namespace morvane {
namespace {

using testing::SettingValue;
using testing::textSetting;
namespace EAIS = ExternalAgentIntegrationSettings;

TEST(HostShellSettings, AgentShellOnlyWhenAskedForExactlyAndNotOverridden) {
    struct Case {
        std::optional<SettingValue> shell;
        std::optional<SettingValue> legacy;
        bool tolm;
    };
    // The legacy switch matters only when it reads as true: an explicit false has the same effect
    // as no value, so "tolm" still counts.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {textSetting("tolm"), std::nullopt, true},
        {textSetting("tolm"), SettingValue(false), true},
        {textSetting("tolm"), SettingValue(true), false},            // the legacy shell wins
        {textSetting("tolm"), SettingValue(std::int64_t(1)), false}, // a number reads as a Boolean
        {textSetting("TOLM"), std::nullopt, false},                  // letter case counts
        {textSetting(" tolm"), std::nullopt, false},                 // not trimmed
        {textSetting("zsh"), std::nullopt, false},
        {SettingValue(true), std::nullopt, false}, // not text
    };
    for (const Case& c : cases) {
        InMemorySettingsStore store;
        if (c.shell) store.set(HostShellSettings::shellKey, *c.shell);
        if (c.legacy) store.set(HostShellSettings::legacyShellKey, *c.legacy);
        // The message is the row's index, worked out from its address. That needs the loop to bind
        // a reference into the vector; with a copy the subtraction would be meaningless.
        EXPECT_EQ(HostShellSettings::tolmEnabled(store), c.tolm) << &c - cases.data();
    }
}

TEST(HostShellSettings, CaptureModeIsOneOfThreeExactTextsElseMeta) {
    // The text must match as a whole: "tap " with a trailing space is not trimmed to "tap" but
    // gives "meta", just as empty text and values that aren't text do.
    const std::vector<std::pair<std::optional<SettingValue>, std::string>> cases = {
        {std::nullopt, "meta"},      {textSetting("off"), "off"},  {textSetting("meta"), "meta"},
        {textSetting("tap"), "tap"}, {textSetting("TAP"), "meta"}, {textSetting("tap "), "meta"},
        {textSetting(""), "meta"},   {SettingValue(true), "meta"}, {SettingValue(std::int64_t(0)), "meta"},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(HostShellSettings::shellCaptureKey, *stored);
        EXPECT_EQ(HostShellSettings::shellCapture(store), expected) << expected;
    }
}

TEST(ExternalAgentIntegrationSettings, KeysAndDefaults) {
    // The keys are spelt out because values already stored are found by them; under a renamed key
    // they would read as nothing stored.
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::mcp), "morvane.agents.external.mcp.models");
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::skills), "morvane.agents.external.skills.models");
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::plugins), "morvane.agents.external.plugins.models");
    // The defaults are written in the form that models() reads: "*" stands for every model, and
    // the empty text gives no names.
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::skills), "*");
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::mcp), "");
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::plugins), "");
}

TEST(ExternalAgentIntegrationSettings, StoredSelectionReadsAsWildcardOrArrayOfNamesElseNothing) {
    using Names = std::set<std::string>;
    // Whitespace is ignored around the text as a whole but kept inside a name, so " *\n" is the
    // wildcard while [" a "] keeps its spaces. Blank names are dropped one by one, whereas a
    // single element of another type voids the array: ["a", 1] gives no names rather than "a".
    const std::vector<std::pair<std::string, Names>> cases = {
        {"*", {"*"}},
        {" *\n", {"*"}},
        {"**", {}},
        {"", {}},
        {"gpt-5.5", {}}, // a bare name is not a selection
        {R"(["a", " ", "", "b"])", {"a", "b"}},
        {R"([" a "])", {" a "}}, // kept as stored
        {R"(["a", 1])", {}},     // an array of strings or nothing
        {R"({"a": 1})", {}},
        {R"(["*", "a"])", {"*", "a"}},
        {"[", {}},
        {"[]", {}},
    };
    for (const auto& [stored, names] : cases)
        EXPECT_EQ(EAIS::models(stored), names) << stored;
}

TEST(ExternalAgentIntegrationSettings, EncodingDropsNamesBesideTheWildcardAndSorts) {
    // The wildcard already covers "a" and "b", so the plain text "*" is written and not an array.
    EXPECT_EQ(EAIS::encodedModels({"*", "b", "a"}), "*");
    // An empty selection has a text of its own because it differs from an absent key: stored for
    // skills, "[]" closes what the default "*" would leave open.
    EXPECT_EQ(EAIS::encodedModels({}), "[]");
    EXPECT_EQ(EAIS::encodedModels({"o3", "gpt-5.5"}), R"(["gpt-5.5","o3"])");
    EXPECT_EQ(EAIS::encodedModels({"say \"hi\""}), R"(["say \"hi\""])");
    EXPECT_EQ(EAIS::models(EAIS::encodedModels({"o3", "gpt-5.5"})), (std::set<std::string>{"gpt-5.5", "o3"}));
}

TEST(ExternalAgentIntegrationSettings, NothingStoredOpensSkillsAloneAndNoModelGetsNothing) {
    InMemorySettingsStore store;
    for (const char* model : {"gpt-5.5", "claude-x"}) {
        EXPECT_TRUE(EAIS::allows(ExternalAgentIntegration::skills, std::string(model), store));
        EXPECT_FALSE(EAIS::allows(ExternalAgentIntegration::mcp, std::string(model), store));
        EXPECT_FALSE(EAIS::allows(ExternalAgentIntegration::plugins, std::string(model), store));
        EXPECT_EQ(EAIS::enabledIntegrations(std::string(model), store),
                  std::set<ExternalAgentIntegration>{ExternalAgentIntegration::skills});
    }
    // Now mcp holds the wildcard and skills still has it by default, so the refusals below show
    // that even "*" doesn't let in an absent or empty model name.
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::mcp), textSetting("*"));
    for (const std::optional<std::string>& model :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (ExternalAgentIntegration integration : allCases<ExternalAgentIntegration>())
            EXPECT_FALSE(EAIS::allows(integration, model, store));
        EXPECT_TRUE(EAIS::enabledIntegrations(model, store).empty());
    }
}

TEST(ExternalAgentIntegrationSettings, StoredSelectionsDecidePerIntegration) {
    struct Case {
        SettingValue stored;
        std::string model;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {textSetting(R"(["", "gpt-5.5"])"), "gpt-5.5", true},
        {textSetting(R"(["", "gpt-5.5"])"), "o3", false},
        {textSetting(R"(["gpt-5.5"])"), "GPT-5.5", false}, // letter case counts
        {textSetting(" * "), "anything", true},
        {textSetting(""), "gpt-5.5", false},
        {textSetting("not json"), "gpt-5.5", false},
        // A settings file may hold the list itself rather than its text.
        {SettingValue(JSONValue::array({"gpt-5.5"})), "gpt-5.5", true},
        {SettingValue(JSONValue("*")), "o3", true},
        {SettingValue(true), "gpt-5.5", false},
    };
    for (const Case& c : cases) {
        InMemorySettingsStore store;
        store.set(EAIS::defaultsKey(ExternalAgentIntegration::skills), c.stored);
        EXPECT_EQ(EAIS::allows(ExternalAgentIntegration::skills, c.model, store), c.allowed)
            << &c - cases.data();
    }

    // Three integrations in three states: plugins lists "o3", skills holds an empty list that
    // overrides its wildcard default, and mcp has nothing stored and so stays closed. Only plugins
    // is left for "o3".
    InMemorySettingsStore store;
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::plugins), textSetting(R"(["o3"])"));
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::skills), textSetting("[]"));
    EXPECT_EQ(EAIS::enabledIntegrations(std::string("o3"), store),
              std::set<ExternalAgentIntegration>{ExternalAgentIntegration::plugins});
}

} // namespace
} // namespace morvane
