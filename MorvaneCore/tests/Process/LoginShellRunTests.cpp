#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>

#include "MorvaneCore/Process/LoginShellEnv.h"
#include "MorvaneCore/Process/LoginShellPATH.h"
#include "MorvaneCore/Process/LoginShellRun.h"
#include "ProcessTestSupport.h"

namespace morvane {
namespace {

using testing::TempDir;
using testing::waitUntilGone;

constexpr std::uint64_t seconds = 1'000'000'000;

// A real login shell in a home of its own, whose start-up file the test writes.
class LoginShellRealShell : public ::testing::Test {
protected:
    LoginShellRunner runnerFor(std::uint64_t timeoutNanos = 20 * seconds,
                               std::uint64_t graceNanos = seconds) {
        LoginShellRunOptions options;
        options.environment = Environment{
            {"HOME", home.path.string()}, {"PATH", "/usr/bin:/bin"}, {"USER", "morvane"}, {"TERM", "dumb"}};
        options.timeoutNanos = timeoutNanos;
        options.killGraceNanos = graceNanos;
        return [options](const std::string& program, const std::vector<std::string>& args) {
            return runLoginShell(program, args, options);
        };
    }
    TempDir home;
};

struct ShellCase {
    const char* name;
    friend void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }
    const char* shell;
    const char* startupFile;
};

class LoginShellRealShells : public LoginShellRealShell, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(LoginShellRealShells, CapturesPATHAndVariablesFromTheStartupFile) {
    home.write(GetParam().startupFile, "echo 'a greeting on stdout'\n"
                                       "export PATH=/morvane/login/bin:$PATH\n"
                                       "export MORVANE_LOGIN_PROBE=hello\n"
                                       "export MORVANE_MULTILINE=\"one\ntwo\"\n");
    const auto path = LoginShellPATH::resolve(std::string(GetParam().shell), runnerFor());
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with("/morvane/login/bin:")) << *path;

    const auto env = LoginShellEnv::resolve(std::string(GetParam().shell), runnerFor());
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->at("MORVANE_LOGIN_PROBE"), "hello");
    EXPECT_EQ(env->at("MORVANE_MULTILINE"), "one\ntwo");
    EXPECT_EQ(env->at("HOME"), home.path.string());
}

INSTANTIATE_TEST_SUITE_P(LoginShell, LoginShellRealShells,
                         ::testing::Values(ShellCase{"Bash", "/bin/bash", ".bash_profile"},
                                           ShellCase{"Zsh", "/bin/zsh", ".zprofile"}),
                         [](const auto& info) { return info.param.name; });

// More than a pipe holds before the markers: read while the shell runs, it cannot block.
TEST_F(LoginShellRealShell, StartupFileThatPrintsMoreThanAPipeHolds) {
    home.write(".zprofile", "head -c 1000000 /dev/zero | tr '\\0' x\necho\nexport PATH=/big/output:$PATH\n");
    const auto path = LoginShellPATH::resolve(std::string("/bin/zsh"), runnerFor());
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with("/big/output:")) << *path;
}

// A start-up file that ignores SIGTERM and never finishes: the run gives up within its bound
// and leaves neither the shell nor what it started.
TEST_F(LoginShellRealShell, ShellThatIgnoresSIGTERMAndHangsIsKilled) {
    home.write(".bash_profile", "trap '' TERM\n"
                                "echo $$ > \"$HOME/shell.pid\"\n"
                                "sleep 300 &\n"
                                "echo $! > \"$HOME/child.pid\"\n"
                                "while :; do wait; done\n");
    const auto start = std::chrono::steady_clock::now();
    const auto run = runnerFor(1 * seconds, seconds / 2)("/bin/bash", {"-ilc", LoginShellPATH::command()});
    EXPECT_FALSE(run.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const char* file : {"shell.pid", "child.pid"}) {
        const std::string pid = home.read(file);
        ASSERT_FALSE(pid.empty()) << file;
        EXPECT_TRUE(waitUntilGone(std::stoi(pid))) << file;
    }
}

TEST_F(LoginShellRealShell, FailedRunsGiveNothing) {
    EXPECT_FALSE(runLoginShell("/nonexistent/shell", {"-ilc", "true"}).has_value());
    home.write(".bash_profile", "exit 3\n");
    const auto run = runnerFor()("/bin/bash", {"-ilc", LoginShellPATH::command()});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, 3);
    EXPECT_EQ(LoginShellPATH::resolve(std::string("/bin/bash"), runnerFor()), std::nullopt);
}

} // namespace
} // namespace morvane
