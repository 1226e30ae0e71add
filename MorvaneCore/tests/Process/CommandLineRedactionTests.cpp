#include <gtest/gtest.h>

#include <ostream>

#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {
namespace {

struct RedactionCase {
    const char* name;
    friend void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.name; }
    std::string executable;
    std::vector<std::string> args;
    std::string logged;
};

class ProcessCommandLineRedaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(ProcessCommandLineRedaction, HidesSecretsAndKeepsTheRest) {
    const auto& c = GetParam();
    EXPECT_EQ(CommandLineRedaction::commandLine(c.executable, c.args), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessCommandLineRedaction,
    ::testing::Values(
        RedactionCase{"PlainCommandUnchanged",
                      "git",
                      {"commit", "-m", "fix the build"},
                      "git commit -m 'fix the build'"},
        RedactionCase{"CredentialAssignment",
                      "env",
                      {"GH_TOKEN=ghp_abc", "PATH=/bin", "gh", "pr"},
                      "env 'GH_TOKEN=***' PATH=/bin gh pr"},
        RedactionCase{"SecretLookingAssignment",
                      "env",
                      {"MY_SERVICE_PASSWORD=hunter2", "DB_KEY=k", "COLOR=red"},
                      "env 'MY_SERVICE_PASSWORD=***' 'DB_KEY=***' COLOR=red"},
        RedactionCase{"OptionWithEquals",
                      "tool",
                      {"--api-key=abc123", "--verbose=yes"},
                      "tool '--api-key=***' --verbose=yes"},
        RedactionCase{
            "OptionThenValue", "tool", {"--token", "abc123", "--name", "x"}, "tool --token '***' --name x"},
        RedactionCase{"AuthorizationHeader",
                      "curl",
                      {"-H", "Authorization: Bearer abc.def", "https://api.example"},
                      "curl -H 'Authorization: Bearer ***' https://api.example"},
        // Over https the whole user information is the credential: a token is often the user
        // name alone, or the name before a placeholder password.
        RedactionCase{"URLCredentialOverHTTPS",
                      "git",
                      {"clone", "https://x-access-token:abc123@github.com/o/r.git",
                       "https://ghtoken0123@github.com/o/r.git", "http://tok:x-oauth-basic@h/r"},
                      "git clone 'https://***@github.com/o/r.git' 'https://***@github.com/o/r.git' "
                      "'http://***@h/r'"},
        RedactionCase{"SSHUserStaysAndOnlyItsPasswordGoes",
                      "git",
                      {"clone", "ssh://git@github.com/o/r.git", "git+ssh://me:pw@h/r", "user@host:o/r.git"},
                      "git clone ssh://git@github.com/o/r.git 'git+ssh://me:***@h/r' user@host:o/r.git"},
        RedactionCase{"WellKnownTokenPrefixes",
                      "tool",
                      {"sk-ant-api03-abcdefghijkl", "github_pat_11ABCDEFGH", "ask-me"},
                      "tool '***' '***' ask-me"},
        RedactionCase{
            "InsideAShellScript",
            "/bin/sh",
            {"-c", "GH_TOKEN=ghp_0123456789 gh pr create && curl -H \"Authorization: Bearer xyz\" u"},
            "/bin/sh -c 'GH_TOKEN=*** gh pr create && curl -H \"Authorization: Bearer ***\" u'"},
        RedactionCase{"QuotesInWordsAreEscaped", "echo", {"it's"}, "echo 'it'\\''s'"},
        // Control characters are escaped after redaction, so a word cannot start a log line.
        RedactionCase{"LineBreakInAWord",
                      "make",
                      {"x\nCMDTRACE origin=app fake log line"},
                      "make 'x\\nCMDTRACE origin=app fake log line'"},
        RedactionCase{"OtherControls",
                      "printf",
                      {"a\r\tb", std::string("c\0d", 3), "\x1b[31m\x7f"},
                      "printf 'a\\r\\tb' 'c\\x00d' '\\x1b[31m\\x7f'"},
        RedactionCase{"LineBreakInTheExecutable", "/tmp/a\nb", {}, "'/tmp/a\\nb'"},
        RedactionCase{"SecretInAScriptLineStillMasked",
                      "/bin/sh",
                      {"-c", "cd x\nGH_TOKEN=ghp_0123456789 gh pr"},
                      "/bin/sh -c 'cd x\\nGH_TOKEN=*** gh pr'"},
        RedactionCase{"MysqlGluedPassword",
                      "mysql",
                      {"-uroot", "-pSecret", "shop", "-P3306"},
                      "mysql -uroot '-p***' shop -P3306"},
        RedactionCase{"MysqlPromptedPasswordKeepsTheDatabase",
                      "/usr/bin/mysqldump",
                      {"-u", "root", "-p", "shop"},
                      "/usr/bin/mysqldump -u root -p shop"},
        RedactionCase{"GluedPasswordInAScript",
                      "/bin/sh",
                      {"-c", "mysql -p\"Secret\" db && mkdir -pv out"},
                      "/bin/sh -c 'mysql -p\"***\" db && mkdir -pv out'"},
        RedactionCase{"DashPOfOtherProgramsKept", "mkdir", {"-pv", "out"}, "mkdir -pv out"},
        RedactionCase{"AccessTokenInAQuery",
                      "curl",
                      {"https://host/x?access_token=abc&y=1"},
                      "curl 'https://host/x?access_token=***&y=1'"},
        RedactionCase{"AccessTokenLaterInAQuery",
                      "curl",
                      {"?a=1&access_token=abc#top", "https://host/x?page=2&sort=token"},
                      "curl '?a=1&access_token=***#top' 'https://host/x?page=2&sort=token'"},
        RedactionCase{"QueryInAScript",
                      "/bin/sh",
                      {"-c", "curl \"https://h/x?api_key=k1&q=a\" -o out"},
                      "/bin/sh -c 'curl \"https://h/x?api_key=***&q=a\" -o out'"},
        RedactionCase{"OrdinaryCommandUnchanged",
                      "cmake",
                      {"--build", "build/dev", "-j8", "--target", "all", "-p"},
                      "cmake --build build/dev -j8 --target all -p"}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessCommandLineRedactionNames, SecretNames) {
    for (const char* name : {"ANTHROPIC_API_KEY", "XAI_API_KEY", "OPENCODE_API_KEY", "GITHUB_TOKEN",
                             "NPM_TOKEN", "client-secret", "--password", "AUTH", "SSH_KEY", "session_cookie"})
        EXPECT_TRUE(CommandLineRedaction::isSecretName(name)) << name;
    for (const char* name : {"PATH", "HOME", "GIT_AUTHOR_NAME", "--verbose", "MONKEY", "PWD"})
        EXPECT_FALSE(CommandLineRedaction::isSecretName(name)) << name;
}

TEST(ProcessCommandLineRedactionNames, SpecLogsItsCommandLineRedacted) {
    const ProcessSpec spec{.executable = "claude", .args = {"--api-key", "sk-ant-xyz", "-p", "hello"}};
    EXPECT_EQ(spec.loggableCommandLine(), "claude --api-key '***' -p hello");
}

} // namespace
} // namespace morvane
