// How this computer's agent tools are described to the devices of the mesh: the provider of
// each tool, whether a sign-in can be brokered for it, and how the two brokered tools are signed
// in, read from the environment, the keychain and the home folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/ProviderAuthStatusList.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// The name carries the backend's raw value plus " tool", so it is different for each backend and
// from the executable; a list in the wrong order or a swapped field shows up in the comparisons.
ProviderStatus remoteAgentLoginAuthStatusOf(BackendID backend, bool installed, bool authenticated) {
    ProviderStatus status;
    status.backend = backend;
    status.name = std::string(rawValue(backend)) + " tool";
    status.executable = std::string(rawValue(backend));
    status.installed = installed;
    status.authenticated = authenticated;
    return status;
}

// Covers the mapping from probed tool to provider: two backends can share a provider, only the two
// brokered tools get a method, and signed-in tools outside them still report none.
TEST(RemoteAgentLoginAuthStatus, EveryProbedToolIsListedInOrderUnderItsProvider) {
    const std::vector<ProviderStatus> probed = {
        remoteAgentLoginAuthStatusOf(BackendID::claudeCode, true, true),
        remoteAgentLoginAuthStatusOf(BackendID::codex, true, true),
        remoteAgentLoginAuthStatusOf(BackendID::codexExec, true, true),
        remoteAgentLoginAuthStatusOf(BackendID::grok, true, false),
        remoteAgentLoginAuthStatusOf(BackendID::opencode, false, false),
        remoteAgentLoginAuthStatusOf(BackendID::hermes, false, false),
        remoteAgentLoginAuthStatusOf(BackendID::cursorAgent, true, true),
        remoteAgentLoginAuthStatusOf(BackendID::openclaw, false, false),
        remoteAgentLoginAuthStatusOf(BackendID::acp, true, true),
    };
    // The first value is the method for Claude, the second the one for Codex.
    const BrokeredSignInMethods methods{std::string("oauth"), std::string("apiKey")};
    struct Row {
        std::string provider;
        bool canBroker;
        std::optional<std::string> method;
    };
    // Matched with the probed tools by position. The third row is the exec backend: it shares the
    // provider "codex" and is signed in, yet gets no method although the second row reports
    // "apiKey".
    const std::vector<Row> expected = {
        {"claude", true, "oauth"},         {"codex", false, "apiKey"},
        {"codex", false, std::nullopt}, // the exec backend's detail is not recorded
        {"grok", false, std::nullopt},     {"opencode", false, std::nullopt},
        {"hermes", false, std::nullopt},   {"cursorAgent", false, std::nullopt},
        {"openclaw", false, std::nullopt}, {"acp", false, std::nullopt},
    };
    // The third argument says whether a sign-in can be brokered for Claude, the fourth whether it
    // can for Codex; with true and false only the first row is brokerable.
    const auto list = providerAuthStatusList(probed, methods, true, false);
    // An ASSERT, because the loop uses one index for three lists and would read past the end if
    // their lengths differed.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].provider.rawValue(), expected[i].provider) << i;
        EXPECT_EQ(list[i].canBrokerLogin, expected[i].canBroker) << i;
        EXPECT_EQ(list[i].method, expected[i].method) << i;
        EXPECT_EQ(list[i].name, probed[i].name);
        EXPECT_EQ(list[i].installed, probed[i].installed);
        EXPECT_EQ(list[i].authenticated, probed[i].authenticated);
        EXPECT_FALSE(list[i].accountLabel);
    }

    // A tool that is not signed in reports no method, whatever the detail says.
    const auto unsigned_ =
        providerAuthStatusList({remoteAgentLoginAuthStatusOf(BackendID::claudeCode, true, false),
                                remoteAgentLoginAuthStatusOf(BackendID::codex, true, false)},
                               methods, true, true);
    EXPECT_FALSE(unsigned_[0].method);
    EXPECT_FALSE(unsigned_[1].method);
    // Brokering doesn't depend on being signed in: with the fourth argument now true, Codex can be
    // brokered while it has no method. A tool that is signed out is the very one that needs it.
    EXPECT_TRUE(unsigned_[1].canBrokerLogin);
}

// Each case sets up the places a sign-in can be found and names the method expected for both
// tools. The login comes before keys for Claude and the auth file before keys for Codex; a source
// that is blank, incomplete or switched off counts as absent.
TEST(RemoteAgentLoginAuthStatus, TheBrokeredToolsDetailComesFromTheLoginTheKeysOrTheAuthFile) {
    testing::TempDir folder;
    const std::string validLogin =
        R"({"claudeAiOauth":{"accessToken":"tok-A","refreshToken":"tok-R","expiresAt":1900000000000}})";
    // The rows fill these members by position, so the order is part of the table. The four flags
    // in a row are login sync disabled, Claude control key, Codex control key, Codex auth file:
    // "false, true, true, false" stores both control keys and nothing else.
    struct Case {
        std::string what;
        std::map<std::string, std::string> environment;
        std::optional<std::string> claudeLogin;
        bool loginSyncDisabled = false;
        bool claudeControlKey = false;
        bool codexControlKey = false;
        bool codexAuthFile = false;
        std::optional<std::string> claude;
        std::optional<std::string> codex;
    };
    // Rows that test precedence supply the losing source as well. In "the login wins over a key"
    // an environment key and a control key are both present and the result is still "oauth"; with
    // login sync off, the same login is skipped and the environment key gives "apiKey".
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, std::nullopt, false, false, false, false, std::nullopt, std::nullopt},
        {"the stored login", {}, validLogin, false, false, false, false, "oauth", std::nullopt},
        {"the login wins over a key",
         {{"ANTHROPIC_API_KEY", "sk-1"}},
         validLogin,
         false,
         true,
         false,
         false,
         "oauth",
         std::nullopt},
        {"login sync off: the login is not read",
         {},
         validLogin,
         true,
         false,
         false,
         false,
         std::nullopt,
         std::nullopt},
        {"login sync off, a key",
         {{"ANTHROPIC_API_KEY", "sk-1"}},
         validLogin,
         true,
         false,
         false,
         false,
         "apiKey",
         std::nullopt},
        {"a stored item that is no login",
         {},
         std::string(R"({"claudeAiOauth":{}})"),
         false,
         false,
         false,
         false,
         std::nullopt,
         std::nullopt},
        {"a key of spaces is absent",
         {{"ANTHROPIC_API_KEY", "  \n\t "}, {"OPENAI_API_KEY", " "}},
         std::nullopt,
         false,
         false,
         false,
         false,
         std::nullopt,
         std::nullopt},
        {"the environment's keys",
         {{"ANTHROPIC_API_KEY", "sk-1"}, {"OPENAI_API_KEY", "sk-2"}},
         std::nullopt,
         false,
         false,
         false,
         false,
         "apiKey",
         "apiKey"},
        {"the control keys", {}, std::nullopt, false, true, true, false, "apiKey", "apiKey"},
        {"the auth file wins over a key",
         {{"OPENAI_API_KEY", "sk-2"}},
         std::nullopt,
         false,
         false,
         true,
         true,
         std::nullopt,
         "oauth"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a folder of its own, numbered from 1, so a key or login stored by one
        // case can't be found by the next.
        const auto root = folder.path / std::to_string(++n);
        const auto home = root / "home";
        std::filesystem::create_directories(home);
        auto keychain = std::make_shared<FileKeychain>(root / "keychain");
        // The login is stored under the identity that `ClaudeLoginKeychain` itself provides, as
        // raw bytes. Without a login in the case the keychain has no such item at all, which
        // differs from the row that stores an item without tokens.
        if (c.claudeLogin)
            keychain->set(ClaudeLoginKeychain::ownedIdentity().withData(
                              std::vector<std::uint8_t>(c.claudeLogin->begin(), c.claudeLogin->end())),
                          "login");
        // A key that failed to save would make the case look like one without a key, so the test
        // stops here instead of reporting a wrong method later.
        if (c.claudeControlKey) ASSERT_TRUE(ControlAPIKeyStore(keychain).save("sk-control"));
        if (c.codexControlKey) ASSERT_TRUE(CodexControlAPIKeyStore(keychain).save("sk-control"));
        if (c.codexAuthFile) {
            // `ofstream` creates the file but no folders, so the folder has to be there first.
            std::filesystem::create_directories(home / ".codex");
            // The file holds an empty object, so its presence is enough for "oauth". The stream is
            // a temporary that closes at the end of the statement, so the content is written
            // before it is read below.
            std::ofstream(home / ".codex/auth.json") << "{}";
        }
        ProviderSignInSurroundings surroundings;
        // Looks names up in a copy of the case's own map, so keys set in the environment of
        // whoever runs the tests have no effect. A name that is not in the map gives no value, not
        // an empty text.
        surroundings.environment =
            [env = c.environment](const std::string& name) -> std::optional<std::string> {
            const auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        surroundings.home = home;
        surroundings.keychain = keychain;
        surroundings.loginSyncDisabled = c.loginSyncDisabled;
        // Reads everything at this point, so files, keychain items and surroundings must all be in
        // place before it.
        const BrokeredSignInMethods methods = BrokeredSignInMethods::read(surroundings);
        EXPECT_EQ(methods.claude, c.claude) << c.what;
        EXPECT_EQ(methods.codex, c.codex) << c.what;
    }
}

} // namespace
} // namespace morvane
