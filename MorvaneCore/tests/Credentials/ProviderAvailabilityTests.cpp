#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/ProviderAvailability.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

class ProviderProbe : public ::testing::Test {
protected:
    std::string tool(const std::string& name, const std::string& body) {
        const auto path = dir.write(name, "#!/bin/sh\n" + body + "\n", std::filesystem::perms::owner_all);
        return path.string();
    }
    std::vector<ProviderStatus> probe(ProviderAvailability::Probing probing) {
        probing.home = dir.path / "home";
        probing.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        auto future = boost::asio::co_spawn(pool, ProviderAvailability::probeAll(host, std::move(probing)),
                                            boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("the probe did not end");
        return future.get();
    }

    testing::TempDir dir;
    InMemorySettingsStore settings;
    boost::asio::thread_pool pool{2};
    ProcessHost host{pool.get_executor(), settings};
    std::map<std::string, std::string> environment;
};

TEST_F(ProviderProbe, InstalledSignedInAndOrderedAsProbed) {
    std::filesystem::create_directories(dir.path / "home" / ".codex" / "auth.json");
    std::filesystem::create_directories(dir.path / "home" / ".agent");
    std::filesystem::create_directories(dir.path / "home" / ".slow");
    environment["ANTHROPIC_API_KEY"] = " \n\t";
    environment["FAILS_KEY"] = "key";

    ProviderAvailability::Probing probing;
    probing.acpAgents = {
        {BackendID::opencode, "Slow", tool("slow", "sleep 0.3; exit 0"), {}, ".slow", false},
        {BackendID::hermes,
         "Fails",
         tool("fails", "exit 1"),
         {"MISSING_KEY", "FAILS_KEY"},
         std::nullopt,
         false},
        {BackendID::cursorAgent, "Gone", (dir.path / "no-such-tool").string(), {}, std::nullopt, true},
        {BackendID::openclaw, "Cannot run", tool("cannot", "exit 127"), {}, ".absent", false},
    };
    const std::vector<ProviderStatus> statuses = probe(probing);
    std::vector<std::string> names;
    for (const ProviderStatus& status : statuses)
        names.push_back(status.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Claude Code", "Codex", "Slow", "Fails", "Gone", "Cannot run"}))
        << "the slowest probe still comes in its place";
    ASSERT_EQ(statuses.size(), 6u);

    EXPECT_EQ(statuses[0].executable, "claude");
    EXPECT_FALSE(statuses[0].authenticated) << "a key of only white space is absent, and no login is stored";
    EXPECT_TRUE(statuses[1].authenticated) << "an auth.json that is a folder still exists";
    EXPECT_TRUE(statuses[2].isConnected()) << "a tool that ends 0 with its credential file";
    EXPECT_TRUE(statuses[3].installed) << "a --version that exits 1 still means installed";
    EXPECT_TRUE(statuses[3].authenticated) << "the second of its key variables is set";
    EXPECT_FALSE(statuses[4].installed);
    EXPECT_TRUE(statuses[4].authenticated) << "an agent managing its own sign-in is authenticated";
    EXPECT_FALSE(statuses[4].isConnected());
    EXPECT_EQ(statuses[4].detail(), "Not installed");
    EXPECT_FALSE(statuses[5].installed) << "status 127 means the command cannot be found";
    EXPECT_FALSE(statuses[5].authenticated) << "no key and no credential file";
    EXPECT_EQ(statuses[3].detail(), "Installed and authenticated");
    EXPECT_EQ(statuses[4].id(), "cursorAgent");
}

// A sign-in made with the CLI itself in a terminal counts, as the CLI keeps it in its own
// credentials file, expired or not (the CLI refreshes it): a chat given no token of the
// application's runs on it. A key in the CLI's settings file, a file that holds no login, and a
// file reached through a link or too large to be a login do not.
TEST_F(ProviderProbe, TheCLIsOwnLoginCountsAsSignedIn) {
    namespace fs = std::filesystem;
    const auto login = [](const std::string& oauth) { return R"({"claudeAiOauth":{)" + oauth + "}}"; };
    // As the pinned CLI writes it after its own sign-in.
    const std::string written =
        login(R"("accessToken":"sk-ant-oat01-a","refreshToken":"sk-ant-ort01-r",)"
              R"("expiresAt":1767225600000,"scopes":["user:inference","user:profile",)"
              R"("user:sessions:claude_code"],"subscriptionType":"max")");
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> place;
        bool signedIn;
    };
    const std::vector<Case> cases = {
        {"no file", [](const fs::path&) {}, false},
        {"as the CLI writes it",
         [&](const fs::path& folder) { std::ofstream(folder / ".credentials.json") << written; }, true},
        {"a key in its settings only",
         [](const fs::path& folder) {
             std::ofstream(folder / "settings.json") << R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-api03-k"}})";
         },
         false},
        {"no refresh token",
         [&](const fs::path& folder) {
             std::ofstream(folder / ".credentials.json") << login(R"("accessToken":"a","expiresAt":1)");
         },
         false},
        {"not JSON", [](const fs::path& folder) { std::ofstream(folder / ".credentials.json") << "{"; },
         false},
        {"through a link",
         [&](const fs::path& folder) {
             std::ofstream(folder / "elsewhere.json") << written;
             fs::create_symlink(folder / "elsewhere.json", folder / ".credentials.json");
         },
         false},
        {"too large",
         [&](const fs::path& folder) {
             std::ofstream(folder / ".credentials.json")
                 << written.substr(0, written.size() - 2) << R"(,"pad":")"
                 << std::string(ClaudeLoginKeychain::maxFileBytes, 'x') << R"("}})";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path / "home" / ".claude";
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.place(folder);
        const std::vector<ProviderStatus> statuses = probe({});
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses[0].backend, BackendID::claudeCode);
        EXPECT_EQ(statuses[0].authenticated, c.signedIn);
        EXPECT_EQ(statuses[0].onlyCLILogin, c.signedIn) << "no key is set and no login is stored";
        EXPECT_EQ(ClaudeLoginKeychain::cliLogin(dir.path / "home").has_value(), c.signedIn);
    }
    EXPECT_EQ(ClaudeLoginKeychain::cliLogin({}), std::nullopt) << "no home folder";

    // Beside this process's key, which no sandbox gets either, the CLI's login is still the one a
    // sandbox would lack; beside a login of the application's it is not.
    fs::remove_all(dir.path / "home" / ".claude");
    fs::create_directories(dir.path / "home" / ".claude");
    std::ofstream(dir.path / "home" / ".claude" / ".credentials.json") << written;
    environment["ANTHROPIC_API_KEY"] = "sk-ant-api03-k";
    const std::vector<ProviderStatus> withKey = probe({});
    ASSERT_FALSE(withKey.empty());
    EXPECT_TRUE(withKey[0].authenticated);
    EXPECT_TRUE(withKey[0].onlyCLILogin);
    for (const ProviderStatus& status : withKey) {
        if (status.backend != BackendID::claudeCode) {
            EXPECT_FALSE(status.onlyCLILogin) << status.name;
        }
    }
    environment.erase("ANTHROPIC_API_KEY");
    auto keychain = std::make_shared<FileKeychain>(dir.path / "secrets");
    const std::string stored =
        login(R"("accessToken":"sk-ant-oat01-b","refreshToken":"sk-ant-ort01-s","expiresAt":4102444800000,)"
              R"("scopes":["user:inference","user:profile"],"subscriptionType":"max")");
    ASSERT_EQ(keychain->set(ClaudeLoginKeychain::ownedIdentity().withData({stored.begin(), stored.end()}),
                            "Claude"),
              keychainSuccess);
    ProviderAvailability::Probing probing;
    probing.keychain = keychain;
    const std::vector<ProviderStatus> withStored = probe(probing);
    ASSERT_FALSE(withStored.empty());
    EXPECT_TRUE(withStored[0].authenticated);
    EXPECT_FALSE(withStored[0].onlyCLILogin);
}

TEST_F(ProviderProbe, AToolThatNeverEndsIsBoundedAndCountsAsInstalled) {
    ProviderAvailability::Probing probing;
    probing.versionBound = std::chrono::milliseconds(300);
    probing.acpAgents = {{BackendID::acp, "Stuck", tool("stuck", "exec sleep 30"), {}, std::nullopt, false}};
    const std::vector<ProviderStatus> statuses = probe(probing);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_TRUE(statuses[2].installed);
    EXPECT_EQ(statuses[2].detail(), "Installed, but not signed in");
}

// What the application's quit relies on: runs still going when it ends them stop at once, and
// so does any run the probes start after that.
TEST_F(ProviderProbe, EndingTheRunsStopsTheToolsStillRunningAndEveryLaterOne) {
    const auto pidFile = dir.path / "pid";
    ProviderAvailability::Probing probing;
    probing.runs = std::make_shared<ToolProbeRuns>();
    probing.acpAgents = {{BackendID::acp,
                          "Stuck",
                          tool("stuck", "echo $$ > '" + pidFile.string() + "'; exec sleep 60"),
                          {},
                          std::nullopt,
                          false}};
    auto running = std::async(std::launch::async, [&] { return probe(probing); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the tool never started";
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);

    probing.runs->endAll();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the probe still waits for a tool that was ended";
    EXPECT_EQ(running.get().size(), 3u);
    EXPECT_NE(::kill(pid, 0), 0) << "the tool outlived the end of the runs";

    // A probe that starts after the end (the quit came before the window's probe began) has its
    // tool stopped as soon as it runs, instead of waiting out the bound.
    std::filesystem::remove(pidFile);
    probing.versionBound = std::chrono::seconds(60);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(probing).size(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

} // namespace
} // namespace morvane
