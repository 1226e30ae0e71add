#include <gtest/gtest.h>

#include <ostream>

#include "MorvaneCore/Process/LoginShellPATH.h"

namespace morvane {
namespace {

const std::string wellKnown =
    "/h/.claude/local:/opt/homebrew/bin:/usr/local/bin:/h/.local/bin:/h/.npm-global/bin:/h/bin";

struct MergeCase {
    const char* name;
    friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> login;
    std::optional<std::string> current;
    std::string merged;
};

class LoginShellPATHMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LoginShellPATHMerge, LoginThenCurrentThenWellKnownEachOnce) {
    EXPECT_EQ(LoginShellPATH::merged(GetParam().login, GetParam().current, "/h"), GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(
    LoginShell, LoginShellPATHMerge,
    ::testing::Values(MergeCase{"NothingButWellKnown", std::nullopt, std::nullopt, wellKnown},
                      MergeCase{"LoginFirstDuplicatesAndEmptiesDropped", "/a:/b",
                                "/b:/c::", "/a:/b:/c:" + wellKnown},
                      MergeCase{"WellKnownAlreadyPresentStaysInPlace", "/usr/local/bin:/a", std::nullopt,
                                "/usr/local/bin:/a:/h/.claude/local:/opt/homebrew/bin:/h/.local/bin:"
                                "/h/.npm-global/bin:/h/bin"},
                      MergeCase{"NoNormalisation", "/a/", "/a:/a/", "/a/:/a:" + wellKnown}),
    [](const auto& info) { return info.param.name; });

TEST(LoginShellPATH, WellKnownDirsFollowTheHome) {
    EXPECT_EQ(LoginShellPATH::wellKnownDirs("/home/u"),
              (std::vector<std::string>{"/home/u/.claude/local", "/opt/homebrew/bin", "/usr/local/bin",
                                        "/home/u/.local/bin", "/home/u/.npm-global/bin", "/home/u/bin"}));
}

TEST(LoginShellPATH, AugmentAlwaysSetsPATH) {
    const Environment env = LoginShellPATH::augment({{"OTHER", "x"}});
    EXPECT_EQ(env.at("OTHER"), "x");
    EXPECT_EQ(env.at("PATH"),
              LoginShellPATH::merged(LoginShellPATH::cached(), std::nullopt, homeDirectory()));
}

struct ExtractCase {
    const char* name;
    friend void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }
    std::string output;
    std::optional<std::string> path;
};

class LoginShellPATHExtract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(LoginShellPATHExtract, TakesTheTextBetweenTheMarkers) {
    EXPECT_EQ(LoginShellPATH::extractPATH(GetParam().output), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    LoginShell, LoginShellPATHExtract,
    ::testing::Values(
        ExtractCase{"Plain", "___MORVANE_LOGIN_PATH_BEGIN___/a:/b___MORVANE_LOGIN_PATH_END___", "/a:/b"},
        ExtractCase{"NoiseAround",
                    "Welcome!\n___MORVANE_LOGIN_PATH_BEGIN___/a___MORVANE_LOGIN_PATH_END___bye", "/a"},
        ExtractCase{"NoEndMarker", "___MORVANE_LOGIN_PATH_BEGIN___/a", std::nullopt},
        ExtractCase{"NoBeginMarker", "/a___MORVANE_LOGIN_PATH_END___", std::nullopt},
        ExtractCase{"EmptyBetween", "___MORVANE_LOGIN_PATH_BEGIN______MORVANE_LOGIN_PATH_END___",
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(LoginShellPATH, ResolveRunsTheChosenShellAsAnInteractiveLoginShell) {
    std::vector<std::string> programs;
    std::vector<std::string> seenArgs;
    auto runner = [&](const std::string& program,
                      const std::vector<std::string>& args) -> std::optional<LoginShellRun> {
        programs.push_back(program);
        seenArgs = args;
        return LoginShellRun{0, "___MORVANE_LOGIN_PATH_BEGIN___/x___MORVANE_LOGIN_PATH_END___"};
    };
    EXPECT_EQ(LoginShellPATH::resolve(std::string("/bin/bash"), runner), "/x");
    EXPECT_EQ(LoginShellPATH::resolve(std::string(""), runner), "/x");
    EXPECT_EQ(LoginShellPATH::resolve(std::nullopt, runner), "/x");
    EXPECT_EQ(programs, (std::vector<std::string>{"/bin/bash", "/bin/zsh", "/bin/zsh"}));
    EXPECT_EQ(seenArgs, (std::vector<std::string>{"-ilc", LoginShellPATH::command()}));
    EXPECT_EQ(LoginShellPATH::command(),
              "printf '%s' '___MORVANE_LOGIN_PATH_BEGIN___'; printf '%s' \"$PATH\"; "
              "printf '%s' '___MORVANE_LOGIN_PATH_END___'");
}

TEST(LoginShellPATH, ResolveGivesNothingForAFailedRun) {
    const std::string good = "___MORVANE_LOGIN_PATH_BEGIN___/x___MORVANE_LOGIN_PATH_END___";
    EXPECT_EQ(LoginShellPATH::resolve("/bin/sh",
                                      [&](auto&, auto&) {
                                          return LoginShellRun{1, good};
                                      }),
              std::nullopt);
    EXPECT_EQ(LoginShellPATH::resolve("/bin/sh", [](auto&, auto&) { return std::optional<LoginShellRun>(); }),
              std::nullopt);
}

} // namespace
} // namespace morvane
