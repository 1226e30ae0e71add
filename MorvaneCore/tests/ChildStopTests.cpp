// The tests' own way of stopping the servers and tools they start: a child that drops or ignores
// the request to end must not hang a test's teardown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Support/ChildStop.h"

extern char** environ;

namespace morvane {
namespace {

// Runs `script` under sh with its standard output on a pipe, and waits for its first line, which
// the script writes once its traps are set.
pid_t startReadyScript(const std::string& script) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c = 0;
    pollfd ready{out[0], POLLIN, 0};
    while (pid > 0 && ::poll(&ready, 1, 60'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
    return c == '\n' ? pid : -1;
}

TEST(ChildStop, EveryChildIsReapedAndOnlyOneThatNeverEndsIsKilled) {
    struct Case {
        const char* what;
        const char* script;
        int signal;
    };
    const Case cases[] = {
        {"ends when asked", "echo ready; exec sleep 1000", SIGTERM},
        // As an X server that is resetting does: the first request is lost.
        {"drops the first request", "trap 'trap - TERM' TERM; echo ready; while :; do sleep 0.05; done",
         SIGTERM},
        {"ignores every request", "trap '' TERM; echo ready; exec sleep 1000", SIGKILL},
    };
    for (const Case& c : cases) {
        const pid_t pid = startReadyScript(c.script);
        ASSERT_GT(pid, 0) << c.what;
        const int status = testing::stopChild(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.what << ": not reaped";
    }
}

} // namespace
} // namespace morvane
