#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Process/HostProcessTable.h"
#include "MorvaneCore/Process/ProcessTreeSampler.h"

extern char** environ;

namespace morvane {
namespace fs = std::filesystem;

namespace {

// A child started in a process group of its own, so that it and everything it forked can be
// killed together however the test ends.
class SpawnedTree {
public:
    explicit SpawnedTree(std::vector<std::string> argv) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid_ = 0;
    }
    static SpawnedTree shell(const std::string& script) { return SpawnedTree({"/bin/sh", "-c", script}); }

    SpawnedTree(SpawnedTree&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    SpawnedTree& operator=(SpawnedTree&&) = delete;
    ~SpawnedTree() { stop(); }

    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// Polls until `done` holds; the bound only keeps a broken build from hanging the suite.
bool pollUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::int32_t parentIn(const std::vector<ProcessTableEntry>& table, std::int32_t pid) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.pid == pid; });
    return it == table.end() ? -1 : it->ppid;
}

// Disk counters only move on file systems backed by storage; tmpfs writes never reach a disk.
fs::path diskBackedScratchFolder() {
    for (const fs::path& base : {fs::temp_directory_path(), fs::current_path()}) {
        struct statfs info {};
        if (::statfs(base.c_str(), &info) == 0 && info.f_type != TMPFS_MAGIC && info.f_type != RAMFS_MAGIC) {
            std::string pattern = (base / "morvane-tree-XXXXXX").string();
            if (::mkdtemp(pattern.data())) return pattern;
        }
    }
    return {};
}

} // namespace

TEST(ProcessTreeTable, FindsAShellAndEveryProcessItForked) {
    // Outer shell → (inner shell → sleep) and sleep: two children and one grandchild.
    auto tree = SpawnedTree::shell("sh -c 'sleep 60 & wait' & sleep 60 & wait");
    ASSERT_GT(tree.pid(), 0);

    std::vector<std::int32_t> found;
    ASSERT_TRUE(pollUntil([&] {
        found = hostDescendantPIDs(tree.pid());
        return found.size() == 3;
    })) << "found "
        << found.size();

    auto table = HostProcessTable::snapshot();
    EXPECT_EQ(parentIn(table, tree.pid()), getpid());
    EXPECT_EQ(std::count(found.begin(), found.end(), tree.pid()), 0);
    // Breadth-first: both children of the outer shell come before the grandchild.
    EXPECT_EQ(parentIn(table, found[0]), tree.pid());
    EXPECT_EQ(parentIn(table, found[1]), tree.pid());
    EXPECT_NE(found[0], found[1]);
    const std::int32_t grandchild = found[2];
    EXPECT_TRUE(parentIn(table, grandchild) == found[0] || parentIn(table, grandchild) == found[1]);
}

TEST(ProcessTreeSampler, ReadsCPUOfAProcessWhoseNameHoldsParentheses) {
    // /proc/<pid>/stat shows the command name in parentheses; a name holding ") " must not shift
    // the fields after it, or the CPU time would be read from a counter that never moves.
    fs::path folder = fs::temp_directory_path() / ("morvane-name-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::path oddName = folder / "x) 1 2 (y";
    fs::create_symlink("/bin/sh", oddName);
    {
        SpawnedTree busy({oddName.string(), "-c", "while :; do :; done"});
        ASSERT_GT(busy.pid(), 0);
        EXPECT_TRUE(pollUntil([&] { return hostProcessCPUNanos(busy.pid()).value_or(0) >= 20'000'000; }));
        EXPECT_EQ(parentIn(HostProcessTable::snapshot(), busy.pid()), getpid());
    }
    fs::remove_all(folder);
}

TEST(ProcessTreeSampler, BusyDescendantMakesTreeCPUGrow) {
    // The shell itself only waits; the CPU is spent by its child.
    auto tree = SpawnedTree::shell("sh -c 'while :; do :; done' & wait");
    ASSERT_GT(tree.pid(), 0);

    std::uint64_t first = 0;
    ASSERT_TRUE(pollUntil([&] {
        first = hostProcessTreeCPUNanos(tree.pid());
        return first > 0;
    }));
    ASSERT_TRUE(pollUntil([&] { return hostProcessTreeCPUNanos(tree.pid()) > first; }));
    EXPECT_GT(hostProcessTreeCPUNanos(tree.pid()), hostProcessCPUNanos(tree.pid()).value_or(0))
        << "the tree total must count the descendants, not only the root";
}

TEST(ProcessTreeSampler, DescendantWritingAFileShowsDiskBytes) {
    fs::path folder = diskBackedScratchFolder();
    if (folder.empty()) GTEST_SKIP() << "no storage-backed folder to write into";
    const std::uint64_t written = 2u << 20;
    // dd runs under an inner shell that then stays alive as sleep, so the bytes stay within the
    // tree: the inner shell takes them over when it reaps dd.
    auto tree = SpawnedTree::shell("sh -c 'dd if=/dev/zero of=" + (folder / "out").string() +
                                   " bs=64k count=32 conv=fsync 2>/dev/null; exec sleep 60' & wait");
    ASSERT_GT(tree.pid(), 0);

    EXPECT_TRUE(pollUntil([&] { return hostProcessTreeIOBytes(tree.pid()) >= written; }))
        << "tree disk bytes " << hostProcessTreeIOBytes(tree.pid());
    EXPECT_LT(hostProcessIOBytes(tree.pid()).value_or(0), written) << "the bytes belong to the descendant";
    tree.stop();
    fs::remove_all(folder);
}

TEST(ProcessTreeSampler, VanishedAndInvalidProcessesReadAsNothing) {
    SpawnedTree gone({"/bin/true"});
    ASSERT_GT(gone.pid(), 0);
    const pid_t pid = gone.pid();
    gone.stop(); // reaped: the id names no process any more

    EXPECT_FALSE(hostProcessCPUNanos(pid).has_value());
    EXPECT_FALSE(hostProcessIOBytes(pid).has_value());
    EXPECT_EQ(hostProcessTreeCPUNanos(pid), 0u);
    EXPECT_EQ(hostProcessTreeIOBytes(pid), 0u);
    EXPECT_TRUE(hostDescendantPIDs(pid).empty());
    EXPECT_EQ(parentIn(HostProcessTable::snapshot(), pid), -1);

    for (std::int32_t invalid : {0, -1, -4242}) {
        EXPECT_EQ(hostProcessTreeCPUNanos(invalid), 0u) << invalid;
        EXPECT_EQ(hostProcessTreeIOBytes(invalid), 0u) << invalid;
        EXPECT_FALSE(hostProcessCPUNanos(invalid).has_value()) << invalid;
    }
}

TEST(ProcessTreeSampler, ClosedDiskCountersAreUnknownNotZero) {
    // A process that made itself undumpable (as credential helpers do) keeps its CPU time
    // readable from /proc/<pid>/stat, while its disk counters are closed to an onlooker without
    // the right to trace it. That must read as unknown, never as a quiet zero.
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::prctl(PR_SET_DUMPABLE, 0);
        for (;;)
            ::pause();
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reapHelper{helper};
    ASSERT_TRUE(pollUntil([&] { return parentIn(HostProcessTable::snapshot(), helper) == getpid(); }));

    // Looks at the helper as an onlooker without capabilities; root's would let it read anything.
    pid_t onlooker = ::fork();
    if (onlooker == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2]{};
        if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
        bool cpuKnown = hostProcessCPUNanos(helper).has_value();
        bool ioUnknown = !hostProcessIOBytes(helper).has_value();
        ::_exit(cpuKnown && ioUnknown ? 0 : 1);
    }
    int status = 0;
    ASSERT_GT(onlooker, 0);
    ASSERT_EQ(::waitpid(onlooker, &status, 0), onlooker);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not drop capabilities";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace morvane
