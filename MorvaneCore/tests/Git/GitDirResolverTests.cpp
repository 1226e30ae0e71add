#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

using gittest::readFile;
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

TEST_F(GitDirResolverRepoTest, ProtectedMountsKeepWhatTheHostsGitReadsReadOnly) {
    const std::vector<Mount> expected = gittest::protectedGitFolder(common);
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);

    // What git has not made is made, so that each read-only mount has something to lie over and
    // the sandbox cannot make the entry itself.
    for (const char* name : {"hooks", "info", "objects/info", "config.worktree", "morvane-ship"})
        fs::remove_all(repo / ".git" / name);
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);
    for (const char* name : {"hooks", "info", "objects/info", "morvane-ship"})
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo / ".git" / name))) << name;
    const fs::path configWorktree = repo / ".git" / "config.worktree";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(configWorktree)));
    EXPECT_EQ(fs::file_size(configWorktree), 0u);
    struct stat info {};
    ASSERT_EQ(::lstat(configWorktree.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // Git reads the empty file as no settings at all.
    git(repo, {"config", "extensions.worktreeConfig", "true"});
    EXPECT_EQ(gitResult(repo, {"config", "--worktree", "--list"}).stdout, "");

    // A "config" that is not there is not made: git would read it.
    fs::remove(repo / ".git" / "config");
    for (const Mount& mount : GitDirResolver::protectedCommonDirMounts(worktree.string()))
        EXPECT_NE(mount.host, common + "/config");
    EXPECT_FALSE(fs::exists(repo / ".git" / "config"));
}

// What stands where a protected entry belongs may be the sandbox's from before it was protected:
// an entry of the wrong kind, which is replaced, never followed nor mounted. A link there is the
// user's (no sandbox can make one where a read-only mount lies): it stays a link, what it names is
// left as it was, nothing is mounted there, and no container may be given the folder, since it
// could replace the link.
TEST_F(GitDirResolverRepoTest, AWrongEntryWhereAProtectedOneBelongsIsReplacedAndALinkStays) {
    const fs::path users = tmp / "users";
    writeFile(users / "notes.txt", "the user's\n");
    writeFile(users / "folder" / "kept.txt", "kept\n");
    struct Case {
        const char* entry;
        const char* what;
        std::function<void(const fs::path&)> plant;
        bool link;
    };
    const auto linkTo = [](const fs::path& target) {
        return [target](const fs::path& at) { fs::create_symlink(target, at); };
    };
    const auto file = [](const fs::path& at) { writeFile(at, "[core]\n\tfsmonitor = /agent/run\n"); };
    const auto tree = [&](const fs::path& at) {
        writeFile(at / "exclude", "x\n");
        fs::create_directories(at / "deep" / "er");
        fs::create_symlink(users / "notes.txt", at / "deep" / "er" / "link");
        fs::create_directory_symlink(users / "folder", at / "deep" / "folder-link");
    };
    const std::vector<Case> cases = {
        {"info", "a link to a folder of the user's", linkTo(users / "folder"), true},
        {"info", "a file", file, false},
        {"modules", "a link to a folder of the user's", linkTo(users / "folder"), true},
        {"morvane-ship", "a dangling link", linkTo(users / "not-there"), true},
        {"objects/info", "a link to a folder of the user's", linkTo(users / "folder"), true},
        {"config.worktree", "a link to a file of the user's", linkTo(users / "notes.txt"), true},
        {"config.worktree", "a folder holding links to the user's files", tree, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + ", " + c.what);
        const fs::path at = repo / ".git" / c.entry;
        fs::remove_all(at);
        c.plant(at);
        CapturedLog log;
        std::vector<Mount> expected = gittest::protectedGitFolder(common);
        // A link at "objects/info" leaves "objects" without its own mount too.
        const std::string unmounted =
            std::string_view(c.entry) == "objects/info" ? common + "/objects" : at.string();
        if (c.link) std::erase_if(expected, [&](const Mount& m) { return m.host.starts_with(unmounted); });
        EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);
        const fs::file_status status = fs::symlink_status(at);
        const std::optional<std::string> refusal = GitDirResolver::linkStoppingContainer(worktree.string());
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(status));
            ASSERT_TRUE(refusal);
            EXPECT_THAT(*refusal,
                        ::testing::StartsWith("The container cannot start: " + at.string() + " is a link"));
        } else if (std::string_view(c.entry) == "config.worktree") {
            EXPECT_TRUE(fs::is_regular_file(status));
            EXPECT_EQ(fs::file_size(at), 0u);
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            EXPECT_TRUE(fs::is_directory(status));
            EXPECT_TRUE(fs::is_empty(at));
            EXPECT_FALSE(refusal) << *refusal;
        }
        EXPECT_EQ(readFile(users / "notes.txt"), "the user's\n");
        EXPECT_EQ(readFile(users / "folder" / "kept.txt"), "kept\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(users / "folder"), fs::directory_iterator()), 1);
        const std::vector<LogRecord> records = log.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.message.find(c.link ? "it is a link, which stays" : "Replaced") != std::string::npos &&
                   r.message.find(at.string()) != std::string::npos;
        })) << "what was done is logged";
        fs::remove_all(at);
    }

    // A hooks folder the user linked elsewhere is theirs, and stays.
    fs::remove_all(repo / ".git" / "hooks");
    fs::create_directory_symlink(users / "folder", repo / ".git" / "hooks");
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()),
              gittest::protectedGitFolder(common));
    EXPECT_TRUE(fs::is_symlink(repo / ".git" / "hooks"));
}

// Nothing is made through a link above the entry either: "objects" made a link leaves its
// "info" unprotected and unmounted rather than made in the folder the link names.
TEST_F(GitDirResolverRepoTest, NothingIsMadeThroughALinkAboveAProtectedEntry) {
    const fs::path elsewhere = tmp / "elsewhere";
    fs::rename(repo / ".git" / "objects", elsewhere);
    fs::remove_all(elsewhere / "info");
    fs::create_directory_symlink(elsewhere, repo / ".git" / "objects");
    std::vector<Mount> expected = gittest::protectedGitFolder(common);
    std::erase_if(expected, [&](const Mount& m) { return m.host.starts_with(common + "/objects"); });
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);
    EXPECT_FALSE(fs::exists(elsewhere / "info"));
    EXPECT_FALSE(GitDirResolver::makeMountTarget(common, "objects/info", GitDirResolver::Entry::folder));
    EXPECT_FALSE(fs::exists(elsewhere / "info"));
}

// A folder deeper than git nests its own is not chased to its end: the entry is left unprotected,
// and the caller told so.
TEST_F(GitDirResolverRepoTest, AnEntryThatCannotBeReplacedIsNotMade) {
    fs::path deep = repo / ".git" / "config.worktree";
    for (int i = 0; i < 70; ++i)
        deep /= "d";
    fs::create_directories(deep);
    EXPECT_FALSE(
        GitDirResolver::makeMountTarget(common, "config.worktree", GitDirResolver::Entry::emptyFile));
    std::vector<Mount> expected = gittest::protectedGitFolder(common);
    std::erase_if(expected, [&](const Mount& m) { return m.host == common + "/config.worktree"; });
    EXPECT_EQ(GitDirResolver::protectedCommonDirMounts(worktree.string()), expected);
}

// Of the repository's records of its worktrees, a container gets its own worktree's folder
// writable, its settings read-only; the shared container, which chats made after it started use
// too, keeps the records writable, with the settings of every worktree recorded then read-only.
TEST_F(GitDirResolverRepoTest, WorktreeMountsLeaveOnlyTheWorktreesOwnRecordsWritable) {
    const fs::path other = tmp / "wt2";
    git(repo, {"worktree", "add", "-q", "-b", "wt2", other.string()});
    // A ship under way: its scratch worktree is no chat's.
    git(repo, {"worktree", "add", "-q", "--detach", common + "/morvane-ship/main"});
    fs::create_directories(tmp / "users");
    fs::create_directory_symlink(tmp / "users", repo / ".git" / "worktrees" / "linked");
    const std::string records = common + "/worktrees";
    const auto writableRecords = [&](std::vector<std::string> names) {
        std::vector<Mount> mounts = gittest::protectedGitFolder(common);
        mounts.push_back({records, records, true});
        for (const std::string& name : names) {
            const std::string folder = records + "/" + name;
            mounts.push_back({folder, folder, false});
            mounts.push_back({folder + "/config.worktree", folder + "/config.worktree", true});
        }
        return mounts;
    };
    // A chat's own container also keeps read-only what git in the user's checkout writes by name in
    // the common folder, but the reflog of the chat's own branch.
    const auto ownContainer = [&](std::vector<Mount> mounts) {
        for (const char* name : {"COMMIT_EDITMSG", "TAG_EDITMSG", "FETCH_HEAD", "logs"})
            mounts.push_back({common + "/" + name, common + "/" + name, true});
        mounts.push_back({common + "/logs/refs/heads/wt1", common + "/logs/refs/heads/wt1", false});
        return mounts;
    };
    const auto sharedRecords = [&](std::vector<std::string> names) {
        std::vector<Mount> mounts = gittest::protectedGitFolder(common);
        for (const std::string& name : names) {
            const std::string config = records + "/" + name + "/config.worktree";
            mounts.push_back({config, config, true});
        }
        return mounts;
    };
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(worktree.string(), false),
              ownContainer(writableRecords({"wt1"})));
    EXPECT_FALSE(fs::exists(records + "/wt2/config.worktree")) << "no other worktree's is made";
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(worktree.string(), true), sharedRecords({"wt1", "wt2"}));
    EXPECT_EQ(fs::file_size(records + "/wt2/config.worktree"), 0u);
    EXPECT_TRUE(fs::is_empty(tmp / "users")) << "nothing made through the link";

    // The main checkout's own git folder is protected the same way, with no worktree's own.
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(repo.string(), false), writableRecords({}));

    // A folder whose settings cannot be protected stays read-only: the agent's git fails inside
    // rather than set what the host's git runs in its worktree.
    fs::path deep = records + "/wt1/config.worktree";
    fs::remove(deep);
    for (int i = 0; i < 70; ++i)
        deep /= "d";
    fs::create_directories(deep);
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(worktree.string(), false), ownContainer(writableRecords({})));
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(worktree.string(), true), sharedRecords({"wt2"}));

    // Where git reads worktrees' own settings, a later chat of the shared container could rewrite
    // its settings while the host's git runs: the records are read-only there too.
    git(repo, {"config", "core.repositoryformatversion", "1"});
    git(repo, {"config", "extensions.worktreeConfig", "true"});
    EXPECT_EQ(GitDirResolver::worktreeGitMounts(worktree.string(), true), writableRecords({"wt2"}));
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
