#pragma once

// What the tests that kill a program in the middle of its git work share. This process is the
// subreaper of the program's git runs, which go on after the program is killed; each of them has
// ended before the folders are looked at or the program starts again. The kill points are drawn
// from the span of one run to its end. Afterwards no git operation may be left half done, and
// the user's staged, unstaged and untracked work must be whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "Support/ProcessTable.h"

extern char** environ;

namespace morvane::gittest {

using Clock = std::chrono::steady_clock;

class GitKillTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        childrenBefore_ = testing::childProcesses();
    }
    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        GitTest::TearDown();
    }

    // Runs `arguments`, its output added to `output`, until it ends or `deadline` (none: until
    // it ends), and kills it then. True when it ended on its own with status 0.
    bool runUntil(const std::vector<std::string>& arguments, const fs::path& output,
                  std::optional<Clock::time_point> deadline) {
        const pid_t pid = spawn(arguments, output);
        if (pid <= 0) return false;
        // The program's end or the kill point, whichever comes first.
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        EXPECT_GE(exited, 0);
        if (exited >= 0) {
            timespec timeout{};
            if (deadline) {
                const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
                timeout = {static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
            }
            pollfd end{exited, POLLIN, 0};
            while (::ppoll(&end, 1, deadline ? &timeout : nullptr, nullptr) < 0 && errno == EINTR) {
            }
            ::close(exited);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        reapOrphans();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // No merge, squash or rebase stopped half way in the worktree `folder`, and no index lock.
    void expectNoOperationLeftIn(const fs::path& folder) const {
        const fs::path gitDir = git(folder, {"rev-parse", "--absolute-git-dir"});
        for (const char* leftover :
             {"MERGE_HEAD", "SQUASH_MSG", "rebase-merge", "rebase-apply", "index.lock"})
            EXPECT_FALSE(fs::exists(gitDir / leftover)) << folder << ": " << leftover;
    }

    void expectFsckClean(const fs::path& repo) const {
        const GitCommandResult fsck = gitResult(repo, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.status, 0) << fsck.stdout << fsck.stderr;
        EXPECT_EQ(fsck.stderr, "");
    }

    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    static constexpr const char* staged = "README as the user staged it\n";
    static constexpr const char* unstaged = "notes the user has not staged\n";
    static constexpr const char* untracked = "the user's scratch file\n";

    // The user's work in `root`, whose notes.txt is tracked: README staged, notes.txt changed
    // and not staged, scratch.txt untracked.
    void writeUserWork(const fs::path& root) const {
        writeFile(root / "README", staged);
        git(root, {"add", "README"});
        writeFile(root / "notes.txt", unstaged);
        writeFile(root / "scratch.txt", untracked);
    }

    // The user's work, byte for byte: in `root` when nothing failed, or else in the stash that
    // each failure's message names.
    void expectUserWorkKept(const fs::path& root, const std::vector<std::string>& failures) const {
        if (failures.empty()) {
            EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "README");
            EXPECT_EQ(gitResult(root, {"show", ":README"}).stdout, staged);
            EXPECT_EQ(readFile(root / "README"), staged);
            EXPECT_EQ(readFile(root / "notes.txt"), unstaged);
            EXPECT_EQ(readFile(root / "scratch.txt"), untracked);
        }
        for (const std::string& message : failures) {
            std::smatch commit;
            ASSERT_TRUE(std::regex_search(message, commit, std::regex("[0-9a-f]{40}"))) << message;
            const std::string stash = commit.str();
            EXPECT_EQ(gitResult(root, {"show", stash + "^2:README"}).stdout, staged) << message;
            EXPECT_EQ(gitResult(root, {"show", stash + ":notes.txt"}).stdout, unstaged);
            EXPECT_EQ(gitResult(root, {"show", stash + "^3:scratch.txt"}).stdout, untracked);
        }
    }

private:
    pid_t spawn(const std::vector<std::string>& arguments, const fs::path& output) const {
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv;
        for (auto& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << arguments.front();
        return spawned == 0 ? pid : -1;
    }

    void reapOrphans() const {
        for (;;) {
            std::set<pid_t> orphans;
            for (pid_t child : testing::childProcesses())
                if (!childrenBefore_.contains(child)) orphans.insert(child);
            if (orphans.empty()) return;
            for (pid_t orphan : orphans)
                ::waitpid(orphan, nullptr, 0);
        }
    }

    std::set<pid_t> childrenBefore_;
};

// Kill points between the start and `span`, from a seeded generator so that a failing seed
// kills at the same points when it is run again.
class KillPoints {
public:
    KillPoints(Clock::duration span, unsigned seed)
        : random_(seed), point_(0, std::chrono::duration_cast<std::chrono::microseconds>(span).count()) {}
    std::chrono::microseconds next() { return std::chrono::microseconds(point_(random_)); }

private:
    std::mt19937 random_;
    std::uniform_int_distribution<long long> point_;
};

} // namespace morvane::gittest
