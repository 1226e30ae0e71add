/*
 * Runs the worktree manager on real git repositories and checks what is left on disk, in git's
 * worktree list and on the branches. The reclaim tests share one pattern: create a worktree, bring
 * it into some state, note the branch tips, reclaim, then compare. The rule they pin down is that
 * left-over work ends up in a commit on the worktree's branch or stays in its folder. The
 * reconcile tests compare stored records with git's list in both directions. The parser tests at
 * the end need no repository and feed in listings built field by field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::ProjectRepoTest;
using gittest::readFile;
using gittest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// The subject of the commit that reclaim makes from left-over work; the tests recognise that
// commit by it.
constexpr std::string_view wipMessage = "WIP (archived worktree cleanup)";

// The helpers ask git from the main repository at root, so they still work when the worktree's
// folder is gone or its .git file is broken.
class OrphanedWorktrees : public ProjectRepoTest {
protected:
    std::string listing() const { return git(root, {"worktree", "list", "--porcelain"}); }
    // The full refs/heads/ name keeps a tag or a remote branch of the same name from counting, and
    // the exit status alone is the answer.
    bool branchKept(const std::string& branch) const {
        return gitResult(root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
    }
    std::string tipMessage(const std::string& branch) const {
        return git(root, {"log", "-1", "--format=%s", branch});
    }
};

TEST_F(OrphanedWorktrees, ReclaimCommitsLeftOverWorkKeepsTheBranchAndRestoreBringsItBack) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    // The new branch starts at main, so this one commit serves twice below: as the parent of the
    // WIP commit and as the tip main must still have.
    const std::string before = git(root, {"rev-parse", worktree.branch});
    writeFile(fs::path(worktree.path) / "README", "changed\n");
    writeFile(fs::path(worktree.path) / "new dir" / "notes.txt", "untracked\n");
    // Ignored build output makes git's plain removal refuse; the forced one takes it.
    writeFile(root / ".git" / "info" / "exclude", readFile(root / ".git" / "info" / "exclude") + "build/\n");
    // The exclude file belongs to the shared repository and therefore applies to the linked
    // worktree too.
    writeFile(fs::path(worktree.path) / "build" / "out.o", "binary");

    manager.reclaim(worktree, project);

    EXPECT_FALSE(fs::exists(worktree.path));
    EXPECT_THAT(listing(), Not(HasSubstr(worktree.path)));
    ASSERT_TRUE(branchKept(worktree.branch));
    EXPECT_EQ(tipMessage(worktree.branch), wipMessage);
    // The parent is the old tip, so the tracked change and the untracked file went into a single
    // commit.
    EXPECT_EQ(git(root, {"rev-parse", worktree.branch + "~1"}), before);
    // The helper's result comes without the final line feed, hence "changed" here and "changed\n"
    // where the file itself is read.
    EXPECT_EQ(git(root, {"show", worktree.branch + ":README"}), "changed");
    EXPECT_EQ(git(root, {"show", worktree.branch + ":new dir/notes.txt"}), "untracked");
    EXPECT_EQ(git(root, {"rev-parse", "main"}), before) << "the project's own branch is untouched";

    // The same record that was reclaimed is enough to bring the folder back at its old path, with
    // its branch checked out.
    manager.restore(worktree, project);
    EXPECT_EQ(readFile(fs::path(worktree.path) / "README"), "changed\n");
    EXPECT_EQ(git(worktree.path, {"branch", "--show-current"}), worktree.branch);
}

TEST_F(OrphanedWorktrees, ReclaimOfACleanWorktreeAddsNoCommit) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    const std::string work = commitFile(worktree.path, "work.txt", "done\n", "the chat's work");

    manager.reclaim(worktree, project);

    EXPECT_FALSE(fs::exists(worktree.path));
    // The tip is still the chat's own commit: a worktree without left-over changes must not gain
    // an empty WIP commit on top.
    EXPECT_EQ(git(root, {"rev-parse", worktree.branch}), work);
}

TEST_F(OrphanedWorktrees, ReclaimOfAGoneFolderOnlyPrunesGitsRecord) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    const std::string tip = git(root, {"rev-parse", worktree.branch});
    fs::remove_all(worktree.path);
    // Confirms the starting state: git still has a record of the worktree but has noticed that its
    // folder is gone. Without this the check after reclaim could pass for no reason.
    ASSERT_THAT(listing(), HasSubstr("prunable"));

    manager.reclaim(worktree, project);

    EXPECT_THAT(listing(), Not(HasSubstr(worktree.path)));
    EXPECT_EQ(git(root, {"rev-parse", worktree.branch}), tip) << "no commit was attempted";
}

TEST_F(OrphanedWorktrees, ReclaimLeavesFolderAndBranchWhenTheWorkCannotBeCommitted) {
    // A worktree the repository's own records no longer lead to cannot be committed in; the
    // folder is the only copy of its work, so it must stay, and nothing may land in the
    // repository around it.
    for (const char* record : {"gitdir", "commondir"}) {
        SCOPED_TRACE(record);
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
        writeFile(fs::path(worktree.path) / "work.txt", "only copy\n");
        // Of these two records, gitdir leads from the repository to the worktree's .git file and
        // commondir leads back to the shared repository. Either one pointing nowhere has to stop
        // the commit.
        writeFile(root / ".git" / "worktrees" / "chat" / record, "/nowhere\n");
        const std::string mainTip = git(root, {"rev-parse", "main"});
        const std::string tip = git(root, {"rev-parse", worktree.branch});

        EXPECT_THROW(manager.reclaim(worktree, project), GitError);

        EXPECT_EQ(readFile(fs::path(worktree.path) / "work.txt"), "only copy\n");
        EXPECT_TRUE(branchKept(worktree.branch));
        EXPECT_EQ(git(root, {"rev-parse", worktree.branch}), tip);
        EXPECT_EQ(git(root, {"rev-parse", "main"}), mainTip);
        // An empty status of the main worktree shows that work.txt was neither staged nor dropped
        // there.
        EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
        // The next round creates "chat" again, so folder, record and branch must all go. The
        // branch comes last, because git refuses to delete one that a recorded worktree has
        // checked out.
        fs::remove_all(worktree.path);
        fs::remove_all(root / ".git" / "worktrees" / "chat");
        git(root, {"branch", "-D", worktree.branch});
    }
}

TEST_F(OrphanedWorktrees, ReclaimSavesTheWorkWhateverTheWorktreesDotGitSays) {
    // The worktree's .git is the sandbox's to rewrite; the commit goes by the repository's
    // records, so the work is on the branch even where git then refuses to remove the folder.
    for (const char* gitFile : {"garbage\n", "gitdir: /nowhere\n", ""}) {
        SCOPED_TRACE(gitFile);
        const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
        writeFile(fs::path(worktree.path) / "work.txt", "only copy\n");
        writeFile(fs::path(worktree.path) / ".git", gitFile);
        const std::string mainTip = git(root, {"rev-parse", "main"});

        // An exception here would fail the test, so reclaim has to succeed for all three contents.
        // Whether the folder is still there afterwards is left unchecked.
        manager.reclaim(worktree, project);

        EXPECT_EQ(git(root, {"show", worktree.branch + ":work.txt"}), "only copy");
        EXPECT_EQ(tipMessage(worktree.branch), "WIP (archived worktree cleanup)");
        EXPECT_EQ(git(root, {"rev-parse", "main"}), mainTip);
        EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
        // Deleting the folder makes git's record stale, prune then drops the record, and after
        // that the branch is free to be deleted.
        fs::remove_all(worktree.path);
        git(root, {"worktree", "prune"});
        git(root, {"branch", "-D", worktree.branch});
    }
}

TEST_F(OrphanedWorktrees, ReclaimOfALockedWorktreeCommitsAndEndsWithoutError) {
    const Worktree worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    writeFile(fs::path(worktree.path) / "work.txt", "wip\n");
    git(root, {"worktree", "lock", "--reason", "on a removable disk", worktree.path});

    // Once the work is committed, a folder that git will not remove is no error for the caller.
    EXPECT_NO_THROW(manager.reclaim(worktree, project));

    // Git refuses a locked worktree even by force: the work is safe on the branch and the
    // folder stays where it is.
    EXPECT_EQ(tipMessage(worktree.branch), wipMessage);
    EXPECT_TRUE(fs::exists(worktree.path));
    EXPECT_THAT(listing(), HasSubstr(worktree.path));
}

TEST_F(OrphanedWorktrees, ReconcileFindsHandMadeWorktreesAndStoredOnesGitLacks) {
    const Worktree kept = manager.create(SessionID("s1"), project, GitRef("main"), "kept");
    const Worktree deleted = manager.create(SessionID("s2"), project, GitRef("main"), "deleted");
    fs::remove_all(deleted.path);
    // Made by hand, outside the store, with a name git's line format would quote.
    const fs::path handMade = tmp / "by hand\nwith a line feed";
    git(root, {"worktree", "add", "-q", "-b", "by-hand", handMade.string()});
    // Reached through a link, the stored path is still git's folder.
    fs::create_symlink(fs::path(kept.path).parent_path(), tmp / "link");
    Worktree viaLink = kept;
    // Compared as plain text, this path would make one worktree two orphans: git's folder without
    // a record, and a record without a folder.
    viaLink.path = (tmp / "link" / fs::path(kept.path).filename()).string();
    // The root is the main worktree, never a linked one.
    Worktree atRoot{SessionID("s3"), root.string() + "/", "main", "", Date()};

    // viaLink matches kept once links are resolved, handMade has no record, and deleted has no
    // folder. atRoot names the main worktree, which does not count as a match even with its
    // trailing slash. The order is checked too: git's unknown folder first, then the stored
    // records in the order given.
    const auto orphans = manager.reconcile(project, {viaLink, deleted, atRoot});

    EXPECT_THAT(orphans,
                ::testing::ElementsAre(Orphan{Orphan::Kind::inGitNotDB, handMade.string(), std::nullopt},
                                       Orphan{Orphan::Kind::inDBNotGit, deleted.path, deleted.branch},
                                       Orphan{Orphan::Kind::inDBNotGit, atRoot.path, "main"}));
    // Only git's stale record went: the branches and the other folders stay.
    EXPECT_THAT(listing(), Not(HasSubstr(deleted.path)));
    EXPECT_TRUE(branchKept(deleted.branch));
    EXPECT_TRUE(fs::exists(handMade));
    EXPECT_TRUE(branchKept("by-hand"));
}

TEST_F(OrphanedWorktrees, ReconcileEdges) {
    // Git lists the main worktree even here, and it must not be reported as an orphan.
    EXPECT_THAT(manager.reconcile(project, {}), ::testing::IsEmpty());

    // Two stored records of one folder: neither is an orphan.
    const Worktree chat = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    EXPECT_THAT(manager.reconcile(project, {chat, chat}), ::testing::IsEmpty());

    // A worktree folder whose .git file is broken is still one git knows.
    writeFile(fs::path(chat.path) / ".git", "garbage\n");
    EXPECT_THAT(manager.reconcile(project, {chat}), ::testing::IsEmpty());

    Project notARepository = project;
    notARepository.rootPath = (tmp / "plain").string();
    fs::create_directories(notARepository.rootPath);
    // The failure has to reach the caller. Treated as an empty list, it would make the stored chat
    // look like a worktree git has lost.
    try {
        manager.reconcile(notARepository, {chat});
        ADD_FAILURE() << "expected commandFailed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        EXPECT_EQ(failed->command, "git worktree list --porcelain");
        EXPECT_NE(failed->status, 0);
    }
}

// Builds a listing in which a NUL ends each field and an empty field ends a record: {"worktree
// /w", ""} becomes the text, a NUL and one more NUL. Line feeds are therefore free to appear
// inside a path.
std::string z(std::initializer_list<std::string_view> fields) {
    std::string out;
    for (const auto field : fields) {
        out.append(field);
        out.push_back('\0');
    }
    return out;
}

TEST(WorktreeListParsing, BranchesOfOddListings) {
    using Map = std::map<std::string, std::string>;
    // A branch counts when its field stands between a worktree field and the empty field that
    // closes the record. The start of the field decides: "locked branch refs/heads/fake" is a lock
    // reason, so the words after "locked" are not read as a branch.
    const struct {
        const char* what;
        // A std::string because the listings contain NULs. The case written without z needs its s
        // suffix: converted from a plain literal, the text would stop after "worktree /w".
        std::string output;
        Map expected;
    } cases[] = {
        {"empty", "", {}},
        {"main and a nested branch",
         z({"worktree /r", "HEAD 1", "branch refs/heads/main", "", "worktree /w/x", "HEAD 2",
            "branch refs/heads/feature/x", ""}),
         {{"main", "/r"}, {"feature/x", "/w/x"}}},
        {"detached and bare records give nothing",
         z({"worktree /r", "bare", "", "worktree /w", "HEAD 1", "detached", ""}),
         {}},
        {"a branch outside any record is ignored",
         z({"branch refs/heads/early", "worktree /r", "branch refs/heads/main", "", "branch refs/heads/late",
            "worktree /w", "HEAD 1", "detached", ""}),
         {{"main", "/r"}}},
        {"paths kept as printed, line feeds and spaces too",
         z({"worktree /w/a b\nc/", "branch refs/heads/x", ""}),
         {{"x", "/w/a b\nc/"}}},
        {"other fields, a lock reason among them, change nothing",
         z({"worktree /w", "locked branch refs/heads/fake", "prunable gone", "branch refs/heads/x", ""}),
         {{"x", "/w"}}},
        {"an unterminated last record still counts", "worktree /w\0branch refs/heads/x"s, {{"x", "/w"}}},
        {"a reference outside refs/heads is kept whole",
         z({"worktree /w", "branch refs/remotes/o/x", ""}),
         {{"refs/remotes/o/x", "/w"}}},
        {"the later record of a branch wins",
         z({"worktree /a", "branch refs/heads/x", "", "worktree /b", "branch refs/heads/x", ""}),
         {{"x", "/b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseWorktreeBranches(c.output), c.expected) << c.what;
}

TEST(WorktreeListParsing, PathsAreCanonicalAndTheRootDropsOut) {
    // mkdtemp writes the generated name over the X characters, so it needs this writable string.
    std::string pattern = (fs::temp_directory_path() / "morvane-list-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The system's temporary folder may itself be reached through a link; the expected paths must
    // be canonical to equal the parser's results.
    const fs::path tmp = fs::canonical(pattern);
    fs::create_directories(tmp / "real" / "w");
    fs::create_symlink(tmp / "real", tmp / "link");
    const std::string rootPath = (tmp / "real").string();

    // Traced by record: "link" resolves to the root and drops out; "link/w/" becomes real/w
    // without its slash; "link/gone/../missing" becomes real/missing although neither folder
    // exists; an empty path gives nothing; the last field starts with HEAD, so its "worktree" is
    // ignored.
    const auto paths =
        parseWorktreeList(z({"worktree " + (tmp / "link").string(), "branch refs/heads/main", "",
                             "worktree " + (tmp / "link" / "w").string() + "/", "detached", "",
                             "worktree " + (tmp / "link" / "gone" / ".." / "missing").string(), "",
                             "worktree ", "", "HEAD worktree /not/a/path", ""}),
                          canonicalWorktreePath(rootPath));

    EXPECT_EQ(paths,
              (std::set<std::string>{(tmp / "real" / "w").string(), (tmp / "real" / "missing").string()}));
    EXPECT_THAT(parseWorktreeList("", "/r"), ::testing::IsEmpty());
    fs::remove_all(tmp);
}

} // namespace
} // namespace morvane
