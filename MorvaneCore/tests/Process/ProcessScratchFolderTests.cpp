#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "MorvaneCore/Process/ProcessScratchFolder.h"
#include "MorvaneCore/Process/RunRecords.h"
#include "Support/TempDir.h"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::string folderOf(const ProcessIdentity& process) {
    return "scratchtest-" + std::to_string(process.pid) + "-" + std::to_string(process.startTime) + "-Ab3dE9";
}

// A process that ran and was killed outright, as an engine is.
ProcessIdentity killedProcess() {
    pid_t pid = 0;
    char sleep[] = "/bin/sleep";
    char forever[] = "1000";
    char* argv[] = {sleep, forever, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ), 0);
    const std::optional<ProcessIdentity> identity = processIdentity(pid);
    EXPECT_TRUE(identity);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return identity.value_or(ProcessIdentity{pid, 0});
}

TEST(ProcessScratchFolder, OnlyTheFoldersOfProcessesThatNoLongerRunGo) {
    testing::TempDir parent{"scratch-parent"};
    const ProcessIdentity self = *processIdentity(::getpid());
    const ProcessIdentity killed = killedProcess();
    // This process's pid with another start time: a process that had the pid before it.
    const ProcessIdentity earlier{self.pid, self.startTime + 1};
    const fs::path elsewhere = parent.path / "elsewhere";
    fs::create_directories(elsewhere / "keep");

    struct Case {
        std::string name;
        bool link;
        bool stays;
    };
    const std::vector<Case> cases{
        {folderOf(self), false, true},
        {folderOf(killed), false, false},
        {folderOf(earlier), false, false},
        {"otherprefix-" + std::to_string(killed.pid) + "-" + std::to_string(killed.startTime) + "-Ab3dE9",
         false, true},
        {"scratchtest-" + std::to_string(killed.pid) + "-Ab3dE9", false, true}, // no start time: not ours
        {"scratchtest-x-1-Ab3dE9", false, true},
        {"scratchtest-" + std::to_string(killed.pid) + "-" + std::to_string(killed.startTime) + "-Zz9", true,
         true},
    };
    for (const Case& c : cases) {
        if (c.link)
            fs::create_directory_symlink(elsewhere, parent.path / c.name);
        else
            fs::create_directories(parent.path / c.name / "inside");
    }
    removeDeadProcessScratchFolders(parent.path, "scratchtest");
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(parent.path / c.name)), c.stays) << c.name;
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST(ProcessScratchFolder, AFolderIsMadePrivateAndTheDeadOnesGoFirst) {
    testing::TempDir parent{"scratch-parent"};
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", parent.path.c_str(), 1);
    const fs::path left = parent.path / folderOf(killedProcess());
    fs::create_directories(left);
    const fs::path made = makeProcessScratchFolder("scratchtest");
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(made.parent_path(), parent.path);
    EXPECT_TRUE(made.filename().string().starts_with("scratchtest-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(left));
    // Its own folder is not taken for a dead process's by the next one made.
    removeDeadProcessScratchFolders(parent.path, "scratchtest");
    EXPECT_TRUE(fs::exists(made));
}

} // namespace
} // namespace morvane
