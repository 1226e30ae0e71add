/*
 * Checks which environment variables may be filled in when a command is displayed.
 * hostDisplayEnvironment picks a small set from the process environment and sets PWD to the
 * command's directory; expand then replaces the references it finds in that set and leaves the
 * others as written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MorvaneAppRules/HostDisplayEnvironment.h"

namespace morvane {
namespace {

namespace HCS = HostCommandSummary;

const HCS::Environment process = {
    {"HOME", "/home/me"},      {"USER", "me"},
    {"LOGNAME", "me"},         {"SHELL", "/bin/bash"},
    {"TMPDIR", "/tmp/me"},     {"PWD", "/home/me/app"},
    {"PATH", "/usr/bin"},      {"ANTHROPIC_API_KEY", "sk-fake"},
    {"GITHUB_TOKEN", "ghp_x"}, {"DB_PASSWORD", "pw"},
    {"LANG", "C.UTF-8"},
};

TEST(HostDisplayEnvironment, OnlyTheDisplayVariablesWithTheGivenWorkingDirectory) {
    const HCS::Environment expectedSubset = {{"HOME", "/home/me"},  {"USER", "me"},
                                             {"LOGNAME", "me"},     {"SHELL", "/bin/bash"},
                                             {"TMPDIR", "/tmp/me"}, {"PWD", "/home/me/app"}};
    // A missing directory and an empty one act alike: both keep the process's own PWD.
    EXPECT_EQ(HCS::hostDisplayEnvironment(std::nullopt, process), expectedSubset);
    EXPECT_EQ(HCS::hostDisplayEnvironment(std::string(), process), expectedSubset);

    HCS::Environment withDirectory = expectedSubset;
    withDirectory["PWD"] = "/work/wt";
    EXPECT_EQ(HCS::hostDisplayEnvironment(std::string("/work/wt"), process), withDirectory);

    // PWD is set even when the process has none.
    EXPECT_EQ(HCS::hostDisplayEnvironment(std::string("/x"), {{"PATH", "/bin"}}),
              (HCS::Environment{{"PWD", "/x"}}));
    EXPECT_TRUE(HCS::hostDisplayEnvironment(std::nullopt, {}).empty());
}

TEST(HostDisplayEnvironment, SecretsStayWrittenAsReferences) {
    const auto env = HCS::hostDisplayEnvironment(std::string("/w"), process);
    // PATH is not secret, yet it stays a reference too, because expansion knows just the variables
    // in the filtered set. The ${} form keeps its braces.
    EXPECT_EQ(HCS::expand("echo $HOME $ANTHROPIC_API_KEY ${GITHUB_TOKEN} $PATH $PWD", env),
              "echo /home/me $ANTHROPIC_API_KEY ${GITHUB_TOKEN} $PATH /w");
    // Names match in either letter case and by part, so x_token and GIT_AUTHOR both count.
    for (std::string_view name : {"API_KEY", "x_token", "MY_SECRET", "PASSWORD", "GIT_AUTHOR", "CREDENTIALS"})
        EXPECT_TRUE(HCS::namesSecret(name)) << name;
    // A display variable whose name also matched as secret would break the separation, so the two
    // sets must stay disjoint.
    for (std::string_view name : HCS::displayVariableNames)
        EXPECT_FALSE(HCS::namesSecret(name)) << name;
}

TEST(HostDisplayEnvironment, ReadsTheProcessEnvironment) {
    ::setenv("MORVANE_TEST_DISPLAY_SECRET_KEY", "hidden", 1);
    ::setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(HCS::processEnvironment().at("MORVANE_TEST_DISPLAY_SECRET_KEY"), "hidden");
    // With the second argument left out, the real process environment is read, which is why HOME
    // is set first.
    const auto env = HCS::hostDisplayEnvironment(std::nullopt);
    EXPECT_EQ(env.at("HOME"), "/home/tester");
    EXPECT_FALSE(env.contains("MORVANE_TEST_DISPLAY_SECRET_KEY"));
    ::unsetenv("MORVANE_TEST_DISPLAY_SECRET_KEY");
}

} // namespace
} // namespace morvane
