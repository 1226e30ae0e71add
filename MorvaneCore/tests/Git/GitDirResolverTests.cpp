#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitDirResolver.h"

namespace morvane {
namespace {

using gittest::writeFile;
using Mount = ContainerSpec::Mount;
namespace fs = std::filesystem;

TEST(GitDirResolver, PointerParsing) {
    struct Case {
        std::string text;
        std::optional<std::string> gitdir;
    };
    const std::vector<Case> cases = {
        {"gitdir: /repo/.git/worktrees/wt1\n", "/repo/.git/worktrees/wt1"},
        {"\r\n  \tgitdir: /repo/.git/worktrees/wt1 \r\n", "/repo/.git/worktrees/wt1"},
        {"gitdir:/repo/.git//worktrees/./wt1/", "/repo/.git/worktrees/wt1"},
        {"gitdir: ../repo/.git/worktrees/wt1", "/base/repo/.git/worktrees/wt1"}, // relative climbs
        {"gitdir: ../../x/../y", "/y"},
        {"gitdir:   \ngitdir: /valid", std::nullopt}, // the first gitdir line decides
        {"GITDIR: /repo/.git", std::nullopt},
        {"# note\u2028gitdir: /after-line-separator", "/after-line-separator"},
        {"other\x0bgitdir: /after-vertical-tab", "/after-vertical-tab"},
        {"gitdirx /repo", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GitDirResolver::parseGitdirPointer(c.text, "/base/wt"), c.gitdir) << c.text;

    gittest::ScopedEnvironment env;
    env.set("HOME", "/home/someone");
    EXPECT_EQ(GitDirResolver::parseGitdirPointer("gitdir: ~/r/.git", "/base"), "/home/someone/r/.git");
}

TEST(GitDirResolver, StandardisedPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b/", "/a/b"}, {"/a/./b//c", "/a/b/c"}, {"/a/../../b", "/b"}, {"/", "/"}, {"a/../../b", "../b"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(GitDirResolver::standardised(path), expected) << path;
}

class GitDirResolverRepoTest : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        repo = makeRepo(tmp / "repo");
        worktree = tmp / "wt1";
        git(repo, {"worktree", "add", "-q", "-b", "wt1", worktree.string()});
        common = (repo / ".git").string();
    }

    fs::path repo;
    fs::path worktree;
    std::string common;
};

TEST_F(GitDirResolverRepoTest, MainRepositoryIsItsOwnCommonFolderAndNeedsNoMount) {
    EXPECT_EQ(GitDirResolver::commonDir(repo.string()), common);
    EXPECT_EQ(GitDirResolver::commonDirMount(repo.string(), false), std::nullopt);
    EXPECT_TRUE(GitDirResolver::protectedCommonDirMounts(repo.string()).empty());
    EXPECT_EQ(GitDirResolver::commonDir((tmp / "nothing-here").string()), std::nullopt);
}

TEST_F(GitDirResolverRepoTest, LinkedWorktreeMountsTheRepositorysGitFolderAtItsOwnPath) {
    EXPECT_EQ(GitDirResolver::commonDir(worktree.string()), common);
    const Mount expected{.host = common, .container = common, .readOnly = false};
    // Trailing "/" and "." components do not hide the worktree's own folder.
    for (const std::string& spelling :
         {worktree.string(), worktree.string() + "/", (tmp / "." / "wt1" / ".").string()})
        EXPECT_EQ(GitDirResolver::commonDirMount(spelling, false), expected) << spelling;
    EXPECT_EQ(GitDirResolver::commonDirMount(worktree.string(), true),
              (Mount{.host = common, .container = common, .readOnly = true}));
}

TEST_F(GitDirResolverRepoTest, CommonFolderFromCommondirFile) {
    const fs::path gitdir = repo / ".git" / "worktrees" / "wt1";
    struct Case {
        std::optional<std::string> commondir; // nothing: the file removed
        std::string common;
    };
    const std::vector<Case> cases = {
        {"../..\n", common},
        {(repo / ".git").string() + "/./\n", common}, // absolute, standardised
        {"  \n", gitdir.string()},                    // blank: the private folder itself
        {std::nullopt, gitdir.string()},
    };
    for (const Case& c : cases) {
        if (c.commondir)
            writeFile(gitdir / "commondir", *c.commondir);
        else
            fs::remove(gitdir / "commondir");
        EXPECT_EQ(GitDirResolver::commonDir(worktree.string()), c.common) << c.commondir.value_or("(none)");
    }
}

TEST_F(GitDirResolverRepoTest, PointerFilesThatDoNotParseGiveNothing) {
    for (const std::string& text : {std::string("no pointer here\n"), std::string("gitdir:  \n"),
                                    std::string("gitdir: /x\xff\xfe\n")}) {
        writeFile(worktree / ".git", text);
        EXPECT_EQ(GitDirResolver::commonDir(worktree.string()), std::nullopt) << text;
        EXPECT_EQ(GitDirResolver::commonDirMount(worktree.string(), false), std::nullopt);
    }
}

// The worktree is the agent's: a ".git" or "commondir" that is no regular file, or one far too
// long for a pointer, is read as nothing rather than waited on or read without end.
TEST_F(GitDirResolverRepoTest, PointersThatAreNoPlainFilesGiveNothing) {
    const fs::path pointer = worktree / ".git";
    const std::string text = gittest::readFile(pointer);
    const fs::path commondir = repo / ".git" / "worktrees" / "wt1" / "commondir";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", pointer); }},
        {"longer than git would read",
         [&] { writeFile(pointer, text + std::string(std::size_t{1} << 20, '\n')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pointer);
        c.make();
        EXPECT_EQ(GitDirResolver::commonDir(worktree.string()), std::nullopt);
        EXPECT_EQ(GitDirResolver::commonDirMount(worktree.string(), false), std::nullopt);
    }
    fs::remove(pointer);
    writeFile(pointer, text);

    // A "commondir" that is a pipe counts as missing: the private folder is the answer.
    fs::remove(commondir);
    ASSERT_EQ(::mkfifo(commondir.c_str(), 0600), 0);
    EXPECT_EQ(GitDirResolver::commonDir(worktree.string()), (repo / ".git" / "worktrees" / "wt1").string());
}

// Whoever can write the worktree can rewrite its ".git"; only the repository's own record of
// the worktree earns a mount.
TEST_F(GitDirResolverRepoTest, RewrittenPointerEarnsNoMount) {
    const fs::path other = tmp / "wt2";
    git(repo, {"worktree", "add", "-q", "-b", "wt2", other.string()});
    // A repository-like layout the agent can make inside its worktree, naming a host folder as
    // its common folder and this worktree as its owner.
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "worktrees");
    const fs::path fake = worktree / "evil" / "worktrees" / "fake";
    fs::create_directories(fake);
    writeFile(fake / "commondir", outside.string() + "\n");
    writeFile(fake / "gitdir", (worktree / ".git").string() + "\n");

    struct Case {
        std::string pointer;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"gitdir: " + (repo / ".git" / "worktrees" / "wt2").string(), "another worktree's private folder"},
        {"gitdir: evil/worktrees/fake", "a made-up private folder naming a host folder"},
        {"gitdir: " + (repo / ".git").string(), "the common folder itself"},
    };
    for (const Case& c : cases) {
        writeFile(worktree / ".git", c.pointer + "\n");
        EXPECT_NE(GitDirResolver::commonDir(worktree.string()), std::nullopt) << c.fault;
        EXPECT_EQ(GitDirResolver::commonDirMount(worktree.string(), false), std::nullopt) << c.fault;
        EXPECT_TRUE(GitDirResolver::protectedCommonDirMounts(worktree.string()).empty()) << c.fault;
    }
    // The other worktree keeps its own mount.
    EXPECT_NE(GitDirResolver::commonDirMount(other.string(), false), std::nullopt);
}

TEST_F(GitDirResolverRepoTest, ProtectedMountsKeepHooksAndConfigReadOnly) {
    fs::create_directories(repo / ".git" / "hooks");
    const std::vector<Mount> expected = {
        {.host = common, .container = common, .readOnly = false},
        {.host = common + "/hooks", .container = common + "/hooks", .readOnly = true},
        {.host = common + "/config", .container = common + "/config", .readOnly = true},
    };
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);

    // A repository without a hooks folder gets one, so that the read-only mount has something
    // to lie over and the sandbox cannot make the folder itself.
    fs::remove_all(repo / ".git" / "hooks");
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);
    EXPECT_TRUE(fs::is_directory(repo / ".git" / "hooks"));
}

TEST_F(GitDirResolverRepoTest, CommonFolderInsideTheWorktreeNeedsNoMount) {
    // A worktree whose pointer leads into itself is already visible through its own mount.
    const fs::path nested = tmp / "nested";
    fs::create_directories(nested / "inner" / "worktrees" / "n");
    writeFile(nested / "inner" / "worktrees" / "n" / "commondir", "../..\n");
    writeFile(nested / "inner" / "worktrees" / "n" / "gitdir", (nested / ".git").string() + "\n");
    writeFile(nested / ".git", "gitdir: inner/worktrees/n\n");
    EXPECT_EQ(GitDirResolver::commonDir(nested.string()), (nested / "inner").string());
    EXPECT_EQ(GitDirResolver::commonDirMount(nested.string(), false), std::nullopt);
}

} // namespace
} // namespace morvane
