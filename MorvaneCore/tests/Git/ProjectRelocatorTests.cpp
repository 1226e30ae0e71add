/*
 * Carries out the steps of moving a git project with linked worktrees on real repositories in a
 * temporary directory, and checks each step alone and all of them in sequence. The sequence is to
 * list the worktrees of the old root, rewrite their paths to the new root, copy the tree, repair
 * the links in the copy, verify them and only then remove the old tree. The fixture builds the
 * same project for each test. Further tests cover path rewriting, the refusals of the copy, what
 * it preserves, and allocated sizes measured against `du`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/ProjectRelocator.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The failure `action` ends with, when it is a failed git step.
std::optional<GitError::CommandFailed> commandFailure(const std::function<void()>& action) {
    // Gives nullopt both when the action succeeds and when it ends in another kind of git error,
    // which is also recorded as a test failure. Callers therefore assert that there is a value
    // before they read it. Exceptions that are not git errors pass through.
    try {
        action();
    } catch (const GitError& e) {
        if (const auto* failed = e.as<GitError::CommandFailed>()) return *failed;
        ADD_FAILURE() << "another git error: " << e.what();
    }
    return std::nullopt;
}

// What `action` raises as a file-system error, as text; empty when it raises none.
std::string fileSystemFailure(const std::function<void()>& action) {
    // Other exception types are not caught and fail the test themselves.
    try {
        action();
    } catch (const fs::filesystem_error& e) {
        return e.what();
    }
    return {};
}

// `du -sB1` of the path: the allocated bytes as the system's tool counts them.
std::int64_t duBytes(const fs::path& path) {
    // The quotes carry paths with spaces, such as "moved project", through the shell.
    const std::string command = "du -sB1 '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    // Stays -1 when the output cannot be read, a value no real size can equal.
    long long bytes = -1;
    if (std::fscanf(pipe, "%lld", &bytes) != 1) bytes = -1;
    ::pclose(pipe);
    return bytes;
}

// A project at "src/project" with two chat worktrees inside it, one of whose names has a space;
// the first has uncommitted work, tracked and untracked.
class ProjectRelocatorTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        oldRoot = makeRepo(tmp / "src" / "project");
        commitFile(oldRoot, "shared.txt", "1\n2\n3\n", "base");
        // Keeps the worktrees, which lie inside the project, out of its own `git status`. The copy
        // test relies on that when it expects an empty status from the old root.
        writeFile(oldRoot / ".git" / "info" / "exclude", ".morvane/\n");
        dirty = oldRoot / ".morvane" / "worktrees" / "dirty-chat";
        spaced = oldRoot / ".morvane" / "worktrees" / "chat with space";
        git(oldRoot, {"worktree", "add", "-q", "-b", "morvane/dirty-chat", dirty.string()});
        // The folder name has spaces, but git names its record "chat-with-space", the name
        // `oldLinks` uses under ".git/worktrees".
        git(oldRoot, {"worktree", "add", "-q", "-b", "morvane/chat-with-space", spaced.string()});
        // Written after the worktrees were added and never committed, so these changes can reach
        // the new place only by being copied.
        writeFile(dirty / "shared.txt", "1\nchanged\n3\n");
        writeFile(dirty / "notes" / "idea.txt", "not committed yet\n");
        fs::create_directories(tmp / "dest");
        // Only the parent is created, because the copy refuses a destination that exists.
        newRoot = tmp / "dest" / "moved project";
    }

    std::vector<std::string> newWorktreePaths() const {
        std::vector<std::string> paths;
        // Asks the old repository, so it has to be called while the old tree is still there. The
        // results name places that do not exist before the copy, in the order of the listing:
        // "chat with space" at index 0 and "dirty-chat" at index 1.
        for (const auto& path : relocator.linkedWorktrees(oldRoot.string()))
            paths.push_back(ProjectRelocator::rewrite(path, oldRoot.string(), newRoot.string()));
        return paths;
    }

    // What the old tree's git links read: compared before and after a move that must not touch it.
    std::string oldLinks() const {
        // A worktree is linked in both directions: its ".git" file names the record in the
        // repository, and the record's "gitdir" names the worktree. Both are read here, together
        // with git's own listing, so a change to either side shows.
        return readFile(dirty / ".git") + readFile(spaced / ".git") +
               readFile(oldRoot / ".git" / "worktrees" / "dirty-chat" / "gitdir") +
               readFile(oldRoot / ".git" / "worktrees" / "chat-with-space" / "gitdir") +
               git(oldRoot, {"worktree", "list", "--porcelain"});
    }

    fs::path oldRoot;
    fs::path dirty;
    fs::path spaced;
    fs::path newRoot;
    ProjectRelocator relocator{GitRunner()};
};

// ---------------------------------------------------------------------------------------------
// The move itself

TEST_F(ProjectRelocatorTest,
       CopiedTreeIsUnlinkedUntilRepairedThenWorksWithTheDirtyChangeAndWithoutTheOldTree) {
    // "chat with space" is listed first although it was added second; the indices used below
    // depend on this.
    EXPECT_THAT(relocator.linkedWorktrees(oldRoot.string()), ElementsAre(spaced.string(), dirty.string()));
    const auto paths = newWorktreePaths();
    ASSERT_THAT(paths, ElementsAre((newRoot / ".morvane/worktrees/chat with space").string(),
                                   (newRoot / ".morvane/worktrees/dirty-chat").string()));
    const std::string linksBefore = oldLinks();

    relocator.copyTree(oldRoot.string(), newRoot.string());

    // The copied ".git" files are still the old ones and lead to the old repository, so the copy
    // must not pass as linked yet.
    const auto unlinked = commandFailure([&] { relocator.verify(newRoot.string(), paths); });
    ASSERT_TRUE(unlinked);
    // The label is the relocator's own, as git has no such subcommand. The first path that fails
    // is the one named.
    EXPECT_EQ(*unlinked, (GitError::CommandFailed{"git worktree verify", 1,
                                                  "worktree not linked after move: " + paths[0]}));

    relocator.repairGit(newRoot.string(), paths);
    EXPECT_NO_THROW(relocator.verify(newRoot.string(), paths));
    EXPECT_EQ(oldLinks(), linksBefore) << "the old tree is still a working repository of its own";

    EXPECT_EQ(ProjectRelocator::directoryAllocatedSize(newRoot.string()), duBytes(newRoot));

    relocator.remove(oldRoot.string());
    EXPECT_FALSE(fs::exists(oldRoot));
    // Verified again with the old tree gone, which would expose a link in the copy that still
    // leads there.
    EXPECT_NO_THROW(relocator.verify(newRoot.string(), paths));
    const fs::path movedDirty = paths[1];
    EXPECT_EQ(readFile(movedDirty / "shared.txt"), "1\nchanged\n3\n");
    // "shared.txt" is a change to a tracked file, and the untracked folder is shown as a single
    // entry. Both survived the move uncommitted.
    EXPECT_EQ(git(movedDirty, {"status", "--porcelain"}), "M shared.txt\n?? notes/");
    EXPECT_EQ(git(movedDirty, {"branch", "--show-current"}), "morvane/dirty-chat");
    EXPECT_EQ(git(paths[0], {"branch", "--show-current"}), "morvane/chat-with-space");
    EXPECT_EQ(relocator.linkedWorktrees(newRoot.string()), paths);
}

TEST_F(ProjectRelocatorTest, RepairIsRunWithThePathsInOrderAndThenPrunes) {
    // A git that writes down its arguments before doing its work.
    const fs::path record = tmp / "git-calls";
    // `$*` joins the arguments into one line for the record, while `"$@"` passes them on one by
    // one, so the path with spaces reaches git whole.
    writeScript(tmp / "recording-git",
                "printf '%s\\n' \"$*\" >> '" + record.string() + "'\nexec git \"$@\"\n");
    // A second relocator, so that the listing and the copy made with the first do not appear in
    // the record.
    const ProjectRelocator recorded{GitRunner((tmp / "recording-git").string())};
    const auto paths = newWorktreePaths();
    relocator.copyTree(oldRoot.string(), newRoot.string());

    recorded.repairGit(newRoot.string(), paths);
    recorded.repairGit(newRoot.string(), {});
    recorded.verify(newRoot.string(), {});

    // With paths, repair first asks for the common git directory, then repairs and prunes. With
    // none, it skips the question and still does the other two. Verify without worktrees only asks
    // for the top level.
    EXPECT_EQ(readFile(record), "rev-parse --path-format=absolute --git-common-dir\n"
                                "worktree repair " +
                                    paths[0] + " " + paths[1] +
                                    "\n"
                                    "worktree prune\n"
                                    "worktree repair\n"
                                    "worktree prune\n"
                                    "rev-parse --show-toplevel\n");
}

TEST_F(ProjectRelocatorTest, RepairRefusesOddDotGitFilesNamingThemAndWritesNothing) {
    const auto paths = newWorktreePaths();
    relocator.copyTree(oldRoot.string(), newRoot.string());
    // Only the second worktree gets damaged. The first stays sound, to show whether a refusal
    // comes before anything is written.
    const fs::path odd = paths[1];
    // The expected label lists the paths separated by plain spaces, without quotes, even though
    // the first contains spaces.
    const std::string label = "git worktree repair " + paths[0] + " " + paths[1];
    // Read before any repair, so it still leads to the old repository; a repair of this worktree
    // would change it.
    const std::string goodPointer = readFile(fs::path(paths[0]) / ".git");

    // Each case damages the ".git" of the second worktree in one way and names a part of the
    // message that must come back.
    const struct {
        std::string name;
        std::function<void()> shape;
        std::string sentence;
    } cases[] = {
        {"missing", [&] { fs::remove(odd / ".git"); }, "The worktree " + odd.string() + " has no .git file."},
        {"a folder",
         [&] {
             // The file has to go before a folder of the same name can be made.
             fs::remove(odd / ".git");
             fs::create_directory(odd / ".git");
         },
         "The .git of " + odd.string() + " is a folder"},
        {"not a pointer", [&] { writeFile(odd / ".git", "ref: refs/heads/main\n"); },
         "does not begin with \"gitdir: \": \"ref: refs/heads/main\""},
        {"empty", [&] { writeFile(odd / ".git", ""); }, "does not begin with \"gitdir: \": \"\""},
        {"pointing at no worktree record", [&] { writeFile(odd / ".git", "gitdir: /somewhere/objects\n"); },
         "points at /somewhere/objects, which is no worktree record"},
        {"pointing at a record the copy lacks",
         [&] { writeFile(odd / ".git", "gitdir: " + (oldRoot / ".git/worktrees/gone").string() + "\n"); },
         "The moved repository has no record of the worktree " + odd.string() + " at " +
             (newRoot / ".git/worktrees/gone").string() + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the damage, since the next case starts from the intact file.
        const std::string saved = readFile(odd / ".git");
        c.shape();
        const auto failed = commandFailure([&] { relocator.repairGit(newRoot.string(), paths); });
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->command, label);
        EXPECT_EQ(failed->status, 1);
        EXPECT_THAT(failed->stderr, HasSubstr(c.sentence));
        // An unchanged pointer means that all paths were checked before the first one was
        // re-linked.
        EXPECT_EQ(readFile(fs::path(paths[0]) / ".git"), goodPointer)
            << "the sound worktree was not re-linked";
        // The case may have left a file, a folder or nothing, and `remove_all` copes with all
        // three.
        fs::remove_all(odd / ".git");
        writeFile(odd / ".git", saved);
    }
    // With the last pointer restored the same call succeeds, so six refusals left the copy in a
    // state that can still be repaired.
    relocator.repairGit(newRoot.string(), paths);
    EXPECT_NO_THROW(relocator.verify(newRoot.string(), paths));
}

TEST_F(ProjectRelocatorTest, GitFailuresCarryTheirStepsLabel) {
    // A folder with no repository, which makes each git step fail at its first command.
    const fs::path plain = tmp / "plain folder";
    fs::create_directories(plain);

    const auto list = commandFailure([&] { relocator.linkedWorktrees(plain.string()); });
    ASSERT_TRUE(list);
    EXPECT_EQ(list->command, "git worktree list --porcelain");
    const auto toplevel = commandFailure([&] { relocator.verify(plain.string(), {}); });
    ASSERT_TRUE(toplevel);
    EXPECT_EQ(toplevel->command, "git rev-parse --show-toplevel");
    // The failure carries the label of the whole repair with its path, although repair starts with
    // a `rev-parse` when it is given paths.
    const auto repair = commandFailure([&] { relocator.repairGit(plain.string(), {"/nowhere/at all"}); });
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->command, "git worktree repair /nowhere/at all");

    // Listed, but git cannot work inside: its index is garbage.
    writeFile(oldRoot / ".git" / "worktrees" / "dirty-chat" / "index", "garbage");
    const auto status = commandFailure([&] { relocator.verify(oldRoot.string(), {dirty.string()}); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, "git status --porcelain");
}

TEST_F(ProjectRelocatorTest, LinkedWorktreesOfARepositoryWithoutAnyIsEmpty) {
    const fs::path lone = makeRepo(tmp / "lone");
    // Git lists the main working tree too, so an empty result shows that it is left out.
    EXPECT_TRUE(relocator.linkedWorktrees(lone.string()).empty());
    EXPECT_NO_THROW(relocator.verify(lone.string(), {}));
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST_F(ProjectRelocatorTest, RewriteMapsPathsInsideTheOldRootOnly) {
    fs::create_directory_symlink(oldRoot, tmp / "link to project");
    const std::string o = oldRoot.string();
    const std::string n = "/new/place";
    // The match goes by whole path components after links and ".." are resolved. "project-2/sub"
    // is thus outside "project" despite the shared beginning, while "link to project/sub" is
    // inside and becomes "/new/place/sub". Neither "sub" nor the new root needs to exist.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {o, n},
        {o + "/", n},
        {(tmp / "link to project").string(), n},                                  // the root through a link
        {o + "/.morvane/worktrees/chat one", n + "/.morvane/worktrees/chat one"}, // a name with a space
        {(tmp / "link to project" / "sub").string(), n + "/sub"},
        {o + "/a/../b", n + "/b"},
        {o + "-2/sub", o + "-2/sub"}, // a sibling whose name begins with the root's
        {(tmp / "elsewhere").string(), (tmp / "elsewhere").string()}, // outside, unchanged
        {"relative/path", "relative/path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProjectRelocator::rewrite(c.path, o, n), c.expected) << c.path;
    EXPECT_EQ(ProjectRelocator::rewrite(o + "/sub", o, "/new/place/"), "/new/place/sub")
        << "one slash between";
}

// ---------------------------------------------------------------------------------------------
// Copy and removal

TEST_F(ProjectRelocatorTest, CopyRefusesADestinationThatExistsAndLeavesBothAlone) {
    // A destination that already holds someone's file: the copy has to stop before it adds or
    // replaces anything.
    fs::create_directories(newRoot);
    writeFile(newRoot / "theirs.txt", "keep me\n");
    const std::string exists =
        fileSystemFailure([&] { relocator.copyTree(oldRoot.string(), newRoot.string()); });
    EXPECT_THAT(exists, HasSubstr("The destination of the copy exists already"));
    EXPECT_THAT(exists, HasSubstr(newRoot.string()));
    EXPECT_EQ(readFile(newRoot / "theirs.txt"), "keep me\n");
    EXPECT_FALSE(fs::exists(newRoot / "shared.txt")) << "nothing was merged in";

    // `fs::exists` follows links and would report this one as missing, so the refusal needs a look
    // at the link itself.
    const fs::path dangling = tmp / "dest" / "dangling";
    fs::create_symlink(tmp / "nowhere", dangling);
    EXPECT_THAT(fileSystemFailure([&] { relocator.copyTree(oldRoot.string(), dangling.string()); }),
                HasSubstr("exists already"));

    // A copy into its own source would keep finding its own output. The refusal also has to come
    // before the folder is created.
    const fs::path inside = oldRoot / "nested copy";
    const std::string nested =
        fileSystemFailure([&] { relocator.copyTree(oldRoot.string(), inside.string()); });
    EXPECT_THAT(nested, HasSubstr("lies inside the folder being copied"));
    EXPECT_FALSE(fs::exists(inside));

    const std::string notFolder = fileSystemFailure(
        [&] { relocator.copyTree((oldRoot / "shared.txt").string(), (tmp / "dest" / "file").string()); });
    EXPECT_THAT(notFolder, HasSubstr("is not a folder"));
    EXPECT_THAT(notFolder, HasSubstr((oldRoot / "shared.txt").string()));
    EXPECT_THAT(
        fileSystemFailure([&] { relocator.copyTree((tmp / "missing").string(), (tmp / "d2").string()); }),
        HasSubstr((tmp / "missing").string()));

    // Would list "nested copy" if the refused copy had left files there.
    EXPECT_EQ(git(oldRoot, {"status", "--porcelain"}), "") << "the source is untouched";
    EXPECT_EQ(readFile(dirty / "shared.txt"), "1\nchanged\n3\n");
}

TEST_F(ProjectRelocatorTest, CopyKeepsLinksAsLinksModesAndTimes) {
    // 65,536 bytes outside the project, enough to show in the size if a copy or a measurement
    // followed the link.
    writeFile(tmp / "outside" / "big.bin", std::string(1 << 16, 'x'));
    fs::create_symlink(tmp / "outside", oldRoot / "link out");
    // A relative target must be kept as written; made absolute, it would lead back into the old
    // tree.
    fs::create_symlink("shared.txt", oldRoot / "relative link");
    writeScript(oldRoot / "tool.sh", "true\n");
    // Thirty days back, so a time set by the copying itself cannot be mistaken for it.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(oldRoot / "shared.txt", old);
    // Set last, because creating an entry directly in a folder changes that folder's time. The
    // copy faces the same order: it can set a folder's time only after filling it.
    fs::last_write_time(oldRoot / ".morvane", old);

    // The source is given through a link. The link lies beside the project and not inside it, so
    // it is not part of what gets copied.
    fs::create_directory_symlink(oldRoot, tmp / "project link");
    relocator.copyTree((tmp / "project link").string(), newRoot.string());

    EXPECT_FALSE(fs::is_symlink(newRoot)) << "the folder the top link names is copied";
    EXPECT_TRUE(fs::is_symlink(newRoot / "link out"));
    EXPECT_EQ(fs::read_symlink(newRoot / "link out"), tmp / "outside");
    EXPECT_EQ(fs::read_symlink(newRoot / "relative link"), "shared.txt");
    EXPECT_EQ(fs::status(newRoot / "tool.sh").permissions(), fs::status(oldRoot / "tool.sh").permissions());
    EXPECT_EQ(fs::last_write_time(newRoot / "shared.txt"), old);
    EXPECT_EQ(fs::last_write_time(newRoot / ".morvane"), old)
        << "folders keep their times after being filled";
    EXPECT_EQ(readFile(newRoot / ".morvane" / "worktrees" / "dirty-chat" / "notes" / "idea.txt"),
              "not committed yet\n");
    EXPECT_EQ(ProjectRelocator::directoryAllocatedSize(newRoot.string()), duBytes(newRoot))
        << "the linked folder outside is not counted";
}

TEST_F(ProjectRelocatorTest, RemoveTakesTheWholeTreeOrOnlyALink) {
    fs::create_directory_symlink(oldRoot, tmp / "project link");
    relocator.remove((tmp / "project link").string());
    // `symlink_status` looks at the link itself. A plain `exists` on the path would follow it, and
    // would also say false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "project link")));
    EXPECT_TRUE(fs::exists(oldRoot / "shared.txt"));

    relocator.remove(oldRoot.string());
    EXPECT_FALSE(fs::exists(oldRoot));
}

// ---------------------------------------------------------------------------------------------
// Allocated size

TEST_F(ProjectRelocatorTest, AllocatedSizeAgreesWithDuAndCountsHardLinksOnce) {
    // A missing path measures 0 and raises no error.
    EXPECT_EQ(ProjectRelocator::directoryAllocatedSize((tmp / "missing").string()), 0);

    writeFile(oldRoot / "data" / "block.bin", std::string(300'000, 'y'));
    // Two names for the same blocks, which `du` counts once. Counting by name would add the
    // 300,000 bytes a second time.
    fs::create_hard_link(oldRoot / "data" / "block.bin", oldRoot / "data" / "same block.bin");
    // The nested folders take up blocks of their own, and these are part of the total as well.
    writeFile(oldRoot / "data" / "deep" / "er" / "still" / "file", "z");
    const std::int64_t measured = ProjectRelocator::directoryAllocatedSize(oldRoot.string());
    EXPECT_EQ(measured, duBytes(oldRoot));
    // A floor beside the comparison, so that two failed measurements could not pass by agreeing
    // with each other.
    EXPECT_GE(measured, 300'000);

    struct stat st {};
    ASSERT_EQ(::stat((oldRoot / "shared.txt").c_str(), &st), 0);
    // A single file can be measured too. `st_blocks` counts units of 512 bytes on Linux, whatever
    // the block size of the file system.
    EXPECT_EQ(ProjectRelocator::directoryAllocatedSize((oldRoot / "shared.txt").string()),
              st.st_blocks * 512);
}

} // namespace
} // namespace morvane
