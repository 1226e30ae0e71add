#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

using Value = SettingsStore::Value;
namespace EAIS = ExternalAgentIntegrationSettings;

Value text(const char* s) {
    return Value(std::string(s));
}

TEST(HostShellSettings, AgentShellOnlyWhenAskedForExactlyAndNotOverridden) {
    struct Case {
        std::optional<Value> shell;
        std::optional<Value> legacy;
        bool tolm;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {text("tolm"), std::nullopt, true},
        {text("tolm"), Value(false), true},
        {text("tolm"), Value(true), false},            // the legacy shell wins
        {text("tolm"), Value(std::int64_t(1)), false}, // a number reads as a Boolean
        {text("TOLM"), std::nullopt, false},           // letter case counts
        {text(" tolm"), std::nullopt, false},          // not trimmed
        {text("zsh"), std::nullopt, false},
        {Value(true), std::nullopt, false}, // not text
    };
    for (const Case& c : cases) {
        InMemorySettingsStore store;
        if (c.shell) store.set(HostShellSettings::shellKey, *c.shell);
        if (c.legacy) store.set(HostShellSettings::legacyShellKey, *c.legacy);
        EXPECT_EQ(HostShellSettings::tolmEnabled(store), c.tolm) << &c - cases.data();
    }
}

TEST(HostShellSettings, CaptureModeIsOneOfThreeExactTextsElseMeta) {
    const std::vector<std::pair<std::optional<Value>, std::string>> cases = {
        {std::nullopt, "meta"}, {text("off"), "off"},  {text("meta"), "meta"},
        {text("tap"), "tap"},   {text("TAP"), "meta"}, {text("tap "), "meta"},
        {text(""), "meta"},     {Value(true), "meta"}, {Value(std::int64_t(0)), "meta"},
    };
    for (const auto& [stored, expected] : cases) {
        InMemorySettingsStore store;
        if (stored) store.set(HostShellSettings::shellCaptureKey, *stored);
        EXPECT_EQ(HostShellSettings::shellCapture(store), expected) << expected;
    }
}

TEST(ExternalAgentIntegrationSettings, KeysAndDefaults) {
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::mcp), "morvane.agents.external.mcp.models");
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::skills), "morvane.agents.external.skills.models");
    EXPECT_EQ(EAIS::defaultsKey(ExternalAgentIntegration::plugins), "morvane.agents.external.plugins.models");
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::skills), "*");
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::mcp), "");
    EXPECT_EQ(EAIS::defaultModelSelection(ExternalAgentIntegration::plugins), "");
}

TEST(ExternalAgentIntegrationSettings, StoredSelectionReadsAsWildcardOrArrayOfNamesElseNothing) {
    using Names = std::set<std::string>;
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
    EXPECT_EQ(EAIS::encodedModels({"*", "b", "a"}), "*");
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
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::mcp), text("*"));
    for (const std::optional<std::string>& model :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (ExternalAgentIntegration integration : allCases<ExternalAgentIntegration>())
            EXPECT_FALSE(EAIS::allows(integration, model, store));
        EXPECT_TRUE(EAIS::enabledIntegrations(model, store).empty());
    }
}

TEST(ExternalAgentIntegrationSettings, StoredSelectionsDecidePerIntegration) {
    struct Case {
        Value stored;
        std::string model;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {text(R"(["", "gpt-5.5"])"), "gpt-5.5", true},
        {text(R"(["", "gpt-5.5"])"), "o3", false},
        {text(R"(["gpt-5.5"])"), "GPT-5.5", false}, // letter case counts
        {text(" * "), "anything", true},
        {text(""), "gpt-5.5", false},
        {text("not json"), "gpt-5.5", false},
        // A settings file may hold the list itself rather than its text.
        {Value(JSONValue::array({"gpt-5.5"})), "gpt-5.5", true},
        {Value(JSONValue("*")), "o3", true},
        {Value(true), "gpt-5.5", false},
    };
    for (const Case& c : cases) {
        InMemorySettingsStore store;
        store.set(EAIS::defaultsKey(ExternalAgentIntegration::skills), c.stored);
        EXPECT_EQ(EAIS::allows(ExternalAgentIntegration::skills, c.model, store), c.allowed)
            << &c - cases.data();
    }

    InMemorySettingsStore store;
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::plugins), text(R"(["o3"])"));
    store.set(EAIS::defaultsKey(ExternalAgentIntegration::skills), text("[]"));
    EXPECT_EQ(EAIS::enabledIntegrations(std::string("o3"), store),
              std::set<ExternalAgentIntegration>{ExternalAgentIntegration::plugins});
}

} // namespace
} // namespace morvane
