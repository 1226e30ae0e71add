#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

using ACPArgs = std::vector<std::string>;

TEST(ACPAgentCatalogue, BuiltInEntriesAndTheirOrder) {
    const std::vector<ACPAgent>& all = ACPAgent::all();
    ASSERT_EQ(all.size(), 5u);
    std::vector<BackendID> order;
    for (const ACPAgent& entry : all)
        order.push_back(entry.backend);
    EXPECT_EQ(order, (std::vector<BackendID>{BackendID::grok, BackendID::opencode, BackendID::openclaw,
                                             BackendID::hermes, BackendID::cursorAgent}));

    const ACPAgent& grok = ACPAgent::grok();
    EXPECT_EQ(grok, (ACPAgent{.backend = BackendID::grok,
                              .displayName = "Grok Build",
                              .executable = "grok",
                              .launchArgs = {"agent", "stdio"},
                              .sku = "grok-build",
                              .containerHomeDirs = {".grok"},
                              .authEnvVars = {"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"},
                              .credentialFile = ".grok/config.toml",
                              .authenticationIsManagedByAgent = false,
                              .supportsContainerizedRuns = true}));
    EXPECT_EQ(ACPAgent::opencode().containerHomeDirs, (ACPArgs{".config/opencode", ".local/share/opencode"}));
    EXPECT_EQ(ACPAgent::opencode().credentialFile, ".local/share/opencode/auth.json");
    EXPECT_EQ(ACPAgent::hermes().authEnvVars, (ACPArgs{"HERMES_API_KEY", "NOUS_API_KEY"}));
    EXPECT_EQ(ACPAgent::cursorAgent().executable, "cursor-agent");
    EXPECT_EQ(ACPAgent::cursorAgent().sku, "cursor-agent");
    EXPECT_EQ(ACPAgent::openclaw().authEnvVars,
              (ACPArgs{"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}));
    // Only Grok Build may run in a container; the others speak ACP after "acp".
    for (const ACPAgent& entry : all) {
        EXPECT_EQ(entry.supportsContainerizedRuns, entry.backend == BackendID::grok) << entry.displayName;
        if (entry.backend != BackendID::grok) {
            EXPECT_EQ(entry.launchArgs, ACPArgs{"acp"}) << entry.displayName;
        }
        EXPECT_FALSE(entry.authenticationIsManagedByAgent) << entry.displayName;
    }
}

TEST(ACPAgentCatalogue, ForBackendFindsTheEntryOrNothing) {
    InMemorySettingsStore settings;
    for (BackendID none : {BackendID::claudeCode, BackendID::codex, BackendID::codexExec})
        EXPECT_EQ(ACPAgent::forBackend(none, settings, {}), std::nullopt) << rawValue(none);
    EXPECT_EQ(ACPAgent::forBackend(BackendID::hermes, settings, {}), ACPAgent::hermes());
    EXPECT_EQ(ACPAgent::forBackend(BackendID::hermes), ACPAgent::hermes());
    const std::optional<ACPAgent> generic = ACPAgent::forBackend(BackendID::acp, settings, {});
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->executable, "acp-agent");
    EXPECT_TRUE(generic->launchArgs.empty());
    EXPECT_EQ(generic->displayName, "Custom ACP");
    EXPECT_EQ(generic->sku, "acp-agent");
    EXPECT_TRUE(generic->authenticationIsManagedByAgent);
    EXPECT_FALSE(generic->supportsContainerizedRuns);
    EXPECT_EQ(generic->credentialFile, std::nullopt);
    EXPECT_EQ(*generic, ACPAgent::generic(settings, {}));
    EXPECT_NE(*generic, ACPAgent::grok());

    const std::vector<ACPAgent> configured = ACPAgent::configured();
    ASSERT_EQ(configured.size(), 6u);
    EXPECT_EQ(configured.back().backend, BackendID::acp);
    EXPECT_EQ(std::vector<ACPAgent>(configured.begin(), configured.end() - 1), ACPAgent::all());
}

TEST(ACPAgentCatalogue, GenericEntryTakesTheEnvironmentOverTheSettingsForEachHalf) {
    struct Case {
        std::optional<std::string> storedExecutable;
        std::optional<std::string> storedArguments;
        ACPAgent::Environment environment;
        std::string executable;
        ACPArgs arguments;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {}, "acp-agent", {}},
        {"  /opt/agent/bin/run\n", "acp --fast", {}, "/opt/agent/bin/run", {"acp", "--fast"}},
        // A variable that is present hides the setting even when it is empty or blank.
        {"/opt/agent", std::nullopt, {{"MORVANE_ACP_EXECUTABLE", ""}}, "acp-agent", {}},
        {"/opt/agent", std::nullopt, {{"MORVANE_ACP_EXECUTABLE", " \t\n"}}, "acp-agent", {}},
        {"/opt/agent", "acp --fast", {{"MORVANE_ACP_ARGUMENTS", ""}}, "/opt/agent", {}},
        // Only the arguments from the environment: the executable stays the setting's.
        {"/opt/agent", "stored", {{"MORVANE_ACP_ARGUMENTS", "--env 'a b'"}}, "/opt/agent", {"--env", "a b"}},
        {"/opt/agent", std::nullopt, {{"MORVANE_ACP_EXECUTABLE", "/usr/bin/mine"}}, "/usr/bin/mine", {}},
        {"", std::nullopt, {}, "acp-agent", {}},
    };
    for (const Case& c : cases) {
        InMemorySettingsStore settings;
        if (c.storedExecutable) settings.set(ACPAgent::genericExecutableDefaultsKey, *c.storedExecutable);
        if (c.storedArguments) settings.set(ACPAgent::genericArgumentsDefaultsKey, *c.storedArguments);
        const ACPAgent entry = ACPAgent::generic(settings, c.environment);
        EXPECT_EQ(entry.executable, c.executable) << c.storedExecutable.value_or("none");
        EXPECT_EQ(entry.launchArgs, c.arguments) << c.storedArguments.value_or("none");
    }
    // The keys are the settings' own, outside the system's namespace.
    EXPECT_EQ(ACPAgent::genericExecutableDefaultsKey, "agents.acp.executable");
    EXPECT_EQ(ACPAgent::genericArgumentsDefaultsKey, "agents.acp.arguments");
    EXPECT_EQ(ACPAgent::genericExecutableEnvironmentKey, "MORVANE_ACP_EXECUTABLE");
    EXPECT_EQ(ACPAgent::genericArgumentsEnvironmentKey, "MORVANE_ACP_ARGUMENTS");
}

TEST(ACPAgentCatalogue, SplitArgumentsQuotesEscapesAndBlanks) {
    const std::vector<std::pair<std::string, ACPArgs>> cases = {
        {"", {}},
        {"   \t\n ", {}},
        {"acp --model \"big model\"", {"acp", "--model", "big model"}},
        {"a\\ b", {"a b"}},
        {"\"\"", {""}},
        {"x '' y", {"x", "", "y"}},
        {"\"unterminated", {"unterminated"}},
        {"abc\\", {"abc\\"}},
        {"'it\\'s'", {"it's"}},
        {"--x=\"a b\"", {"--x=a b"}},
        {"say\"'\"it", {"say'it"}},
        {"a   b\n\nc", {"a", "b", "c"}},
        // Unicode blanks separate too; other characters pass whole.
        {"caf\xC3\xA9\xE2\x80\x83th\xC3\xA9", {"caf\xC3\xA9", "th\xC3\xA9"}},
        {"\\\xC3\xA9x", {"\xC3\xA9x"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ACPAgent::splitArguments(text), expected) << text;
}

} // namespace
} // namespace morvane
