#include <gtest/gtest.h>

#include <ostream>

#include "MorvaneCore/Process/LoginShellEnv.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace {

std::string between(const std::string& body) {
    return "noise___MORVANE_LOGIN_ENV_BEGIN___" + body + "___MORVANE_LOGIN_ENV_END___more noise";
}

struct ParseCase {
    const char* name;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
    std::string output;
    std::optional<Environment> env;
};

class LoginShellEnvParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LoginShellEnvParse, ReadsNULSeparatedEntries) {
    EXPECT_EQ(LoginShellEnv::parse(GetParam().output), GetParam().env);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    LoginShell, LoginShellEnvParse,
    ::testing::Values(ParseCase{"EqualsInValue", between("A=b=c\0"s), Environment{{"A", "b=c"}}},
                      ParseCase{"EmptyValue", between("A=\0B=1\0"s), Environment{{"A", ""}, {"B", "1"}}},
                      ParseCase{"NoEqualsSkipped", between("junk\0A=1\0"s), Environment{{"A", "1"}}},
                      ParseCase{"NewlineInValue", between("A=line1\nline2\0"s),
                                Environment{{"A", "line1\nline2"}}},
                      ParseCase{"LaterReplacesEarlier", between("A=1\0A=2\0"s), Environment{{"A", "2"}}},
                      ParseCase{"NothingBetween", between(""), std::nullopt},
                      ParseCase{"OnlyJunk", between("junk\0\0"s), std::nullopt},
                      ParseCase{"NoEndMarker", "___MORVANE_LOGIN_ENV_BEGIN___A=1\0"s, std::nullopt},
                      ParseCase{"NoBeginMarker", "A=1\0___MORVANE_LOGIN_ENV_END___"s, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(LoginShellEnv, DeltaKeepsOnlyNewOrChangedAndNeverExcluded) {
    const Environment snapshot{
        {"SAME", "1"},        {"CHANGED", "new"},           {"NEW", "x"},
        {"PATH", "/login"},   {"ANTHROPIC_API_KEY", "k"},   {"__CFBundleIdentifier", "c"},
        {"ZSH_VERSION", "5"}, {"LC_TERMINAL_VERSION", "3"}, {"HOME", "/h"}};
    const Environment app{{"SAME", "1"}, {"CHANGED", "old"}};
    EXPECT_EQ(LoginShellEnv::delta(snapshot, app), (Environment{{"CHANGED", "new"}, {"NEW", "x"}}));
}

TEST(LoginShellEnv, ExclusionLists) {
    EXPECT_EQ(LoginShellEnv::excludedKeys().size(), 17u);
    EXPECT_EQ(LoginShellEnv::credentialKeys().size(), 8u);
    for (const char* name :
         {"PATH", "SHLVL", "_", "XPC_FLAGS", "NPM_TOKEN", "GH_TOKEN", "ZSHX", "__ETC_X", "LC_TERMINAL"})
        EXPECT_TRUE(LoginShellEnv::isExcluded(name)) << name;
    for (const char* name : {"GOPATH", "LC_ALL", "EDITOR", "XZSH"})
        EXPECT_FALSE(LoginShellEnv::isExcluded(name)) << name;
}

TEST(LoginShellEnv, InjectOnlyWhileTheSettingIsOnAndNeverReplaces) {
    InMemorySettingsStore settings;
    int snapshotsTaken = 0;
    const Environment snapshot{{"EDITOR", "vim"}, {"GOPATH", "/go"}};
    auto source = [&]() -> const Environment& {
        ++snapshotsTaken;
        return snapshot;
    };
    const Environment mine{{"EDITOR", "nano"}};

    EXPECT_EQ(LoginShellEnv::inject(mine, settings, source), mine) << "unset reads as off";
    settings.set(LoginShellEnv::snapshotSettingKey, false);
    EXPECT_EQ(LoginShellEnv::inject(mine, settings, source), mine);
    EXPECT_EQ(snapshotsTaken, 0) << "no capture while off";

    settings.set(LoginShellEnv::snapshotSettingKey, true);
    EXPECT_EQ(LoginShellEnv::inject(mine, settings, source),
              (Environment{{"EDITOR", "nano"}, {"GOPATH", "/go"}}));
    EXPECT_EQ(snapshotsTaken, 1);
}

TEST(LoginShellEnv, ResolveRunsTheShellWithTheEnvCommand) {
    std::string program;
    auto runner = [&](const std::string& p,
                      const std::vector<std::string>& args) -> std::optional<LoginShellRun> {
        program = p;
        EXPECT_EQ(args, (std::vector<std::string>{"-ilc", LoginShellEnv::command()}));
        return LoginShellRun{0, between("A=1\0"s)};
    };
    EXPECT_EQ(LoginShellEnv::resolve(std::string(""), runner), (Environment{{"A", "1"}}));
    EXPECT_EQ(program, "/bin/zsh");
    EXPECT_EQ(LoginShellEnv::command(), "printf '%s' '___MORVANE_LOGIN_ENV_BEGIN___'; /usr/bin/env -0; "
                                        "printf '%s' '___MORVANE_LOGIN_ENV_END___'");
    EXPECT_EQ(LoginShellEnv::resolve("/bin/sh",
                                     [](auto&, auto&) {
                                         return LoginShellRun{2, between("A=1\0"s)};
                                     }),
              std::nullopt);
}

} // namespace
} // namespace morvane
