/*
 * Runs the worktree manager on real repositories in temporary folders and reads the resulting
 * branches, folders, exclude entries and errors back, largely with plain git commands. The
 * creation tests share one fixture with a fixed clock; each lays out its own starting state below
 * the root before it creates a worktree. Where a test must hold an add open, fail it or notice
 * when it runs, a small shell script takes git's place and passes other commands on to real git.
 * The ship tests record git runs through an observer that has to be removed again, and the name
 * tests set the validity check beside git's own verdict.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::HasSubstr;

// The half second gives the date a fractional part, so a date cut to whole seconds on its way
// through creation or JSON would no longer compare equal. One half is exact in binary floating
// point, so the comparisons need no tolerance.
const Date fixedDate = Date::fromUnixSeconds(1714564800.5);

class WorktreeCreation : public GitTest {
protected:
    // The root is only named here, not made: a test may turn it into a repository, clone into it,
    // leave it a plain folder or use another path. The base set-up has to run first, because tmp
    // is empty until then.
    void SetUp() override {
        GitTest::SetUp();
        root = tmp / "repo";
    }

    // Builds the record without touching the disk, so the path may be a link or a folder that does
    // not exist. The default branch stays "main" whatever base a test later asks for. Without a
    // worktree base, the tests expect worktrees below the root's own private folder.
    Project project(const fs::path& rootPath, std::optional<std::string> worktreeBase = std::nullopt) const {
        Project p;
        p.id = ProjectID("p1");
        p.name = "Repo";
        p.rootPath = rootPath.string();
        p.defaultBranch = GitRef("main");
        p.worktreeBase = std::move(worktreeBase);
        return p;
    }

    // An empty `at` stands for the fixture's root. Repeated calls use the same session id, so it
    // is the slug and its suffix that keep several worktrees of one test apart.
    Worktree create(const std::string& base, const std::string& slug, const fs::path& at = {}) {
        return manager.create(SessionID("s1"), project(at.empty() ? root : at), GitRef(base), slug);
    }

    fs::path worktrees() const { return root / ".morvane" / "worktrees"; }
    // Needs a checkout whose ".git" is a folder; in a linked worktree it is a file, so callers
    // pass the main checkout there. A missing file reads as an empty string, the same as an empty
    // one.
    std::string exclude(const fs::path& repo) const { return readFile(repo / ".git" / "info" / "exclude"); }

    // Expects the creation to fail with baseResolutionFailed for `base`; returns its stderr.
    std::string expectBaseResolutionFailure(const std::string& base) {
        // Failures are added without leaving the function, since googletest's fatal assertions
        // need a function that returns void. Each wrong outcome returns an empty string, so a
        // caller that looks for text in the result fails as well.
        try {
            create(base, "chat");
            ADD_FAILURE() << "expected baseResolutionFailed for " << base;
        } catch (const GitError& e) {
            // Gives null when the error is of another kind; its own message is then reported,
            // which tells more than a bare mismatch.
            const auto* failed = e.as<GitError::BaseResolutionFailed>();
            if (!failed) {
                ADD_FAILURE() << e.what();
                return {};
            }
            EXPECT_EQ(failed->ref, base);
            return failed->stderr;
        }
        return {};
    }

    // The second argument is the manager's clock. Fixing it lets a test compare createdAt exactly
    // instead of within a range.
    GitWorktreeManager manager{GitRunner(), [] { return fixedDate; }};
    fs::path root;
};

// ---------------------------------------------------------------------------------------------
// A worktree and its branch

TEST_F(WorktreeCreation, CutsABranchFromTheBaseCommitInTheWorktreeBase) {
    makeRepo(root);
    const std::string mainHead = git(root, {"rev-parse", "main"});
    // Moves HEAD to another branch with one more commit. A worktree cut from HEAD instead of from
    // the named base would then show a different base commit.
    git(root, {"checkout", "-q", "-b", "elsewhere"});
    commitFile(root, "other", "x\n", "not on main");

    // The slug is lowercased, its blanks become hyphens and the final "!" leaves no hyphen behind,
    // which gives "fix-the-login-bug" for the folder and the same after "morvane/" for the branch.
    const Worktree wt = create("main", "Fix the Login Bug!");
    EXPECT_EQ(wt.sessionID, SessionID("s1"));
    EXPECT_EQ(wt.path, (worktrees() / "fix-the-login-bug").string());
    EXPECT_EQ(wt.branch, "morvane/fix-the-login-bug");
    EXPECT_EQ(wt.baseSHA, mainHead);
    EXPECT_EQ(wt.createdAt, fixedDate);

    EXPECT_EQ(git(wt.path, {"rev-parse", "HEAD"}), mainHead);
    EXPECT_EQ(git(wt.path, {"rev-parse", "--abbrev-ref", "HEAD"}), wt.branch);
    // The line feed ends the match at the full path; without it, a folder with a suffix such as
    // "-2" would match too.
    EXPECT_THAT(git(root, {"worktree", "list", "--porcelain"}), HasSubstr("worktree " + wt.path + "\n"));
    // The private folder stays out of the user's own checkout.
    EXPECT_EQ(exclude(root).find(".morvane/\n") != std::string::npos, true);
    // The new worktree lies inside the root, so git would list ".morvane/" as untracked if the
    // exclude entry were missing or had no effect.
    EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
}

TEST_F(WorktreeCreation, RecordCodesWithItsFieldNamesAndTheSessionAsBareText) {
    const Worktree wt{SessionID("s1"), "/r/.morvane/worktrees/x", "morvane/x", "abc", fixedDate};
    const std::string json = toJSONText(wt);
    for (const char* key :
         {"\"sessionID\":\"s1\"", "\"path\":", "\"branch\":", "\"baseSHA\":", "\"createdAt\":"})
        EXPECT_THAT(json, HasSubstr(key));
    EXPECT_EQ(fromJSONText<Worktree>(json), wt);
    // This text lacks baseSHA. Decoding must throw rather than hand back a record with an empty
    // base.
    EXPECT_THROW(fromJSONText<Worktree>(R"({"sessionID":"s1","path":"p","branch":"b","createdAt":0})"),
                 CodingError);
}

TEST_F(WorktreeCreation, SlugsAreSanitizedWithSessionAsFallback) {
    makeRepo(root);
    // The cases run in order in one repository, so earlier names stay taken. In the second, the
    // outer blanks go, the capital becomes small and the accented letters stay; " / " shrinks to
    // one hyphen and the dot becomes another, so "v2.0" ends as "v2-0".
    const std::pair<std::string, std::string> cases[] = {
        {"Hello, World", "hello-world"},
        {"  Déjà vu / v2.0 ", "déjà-vu-v2-0"},
        {"", "session"},
        {"!!!", "session-2"}, // the second fallback collides with the first
    };
    for (const auto& [slug, candidate] : cases) {
        const Worktree wt = create("main", slug);
        EXPECT_EQ(wt.branch, "morvane/" + candidate) << slug;
        EXPECT_EQ(wt.path, (worktrees() / candidate).string()) << slug;
    }
}

TEST_F(WorktreeCreation, TakenBranchesOrFoldersMoveToTheNextFreeSuffixForBoth) {
    makeRepo(root);
    // "chat" is taken by a branch alone and "chat-2" by a folder alone. A candidate needs both
    // free, so the first call gets "chat-3" for both, and the second, finding that one used, gets
    // "chat-4".
    git(root, {"branch", "morvane/chat"});
    fs::create_directories(worktrees() / "chat-2");
    const Worktree third = create("main", "chat");
    EXPECT_EQ(third.branch, "morvane/chat-3");
    EXPECT_EQ(third.path, (worktrees() / "chat-3").string());
    EXPECT_EQ(create("main", "chat").branch, "morvane/chat-4");
}

TEST_F(WorktreeCreation, WhenEveryCandidateIsTakenTheErrorNamesThePlainSlugsFolder) {
    makeRepo(root);
    fs::create_directories(worktrees() / "busy");
    // With the plain folder, this takes 1000 names: "busy" and "busy-2" up to "busy-1000". Bare
    // folders are enough, since an existing path counts as taken without any branch. Raising the
    // manager's highest suffix would need a higher bound here too, or the creation would succeed.
    for (int n = 2; n <= 1000; ++n)
        fs::create_directories(worktrees() / ("busy-" + std::to_string(n)));
    try {
        create("main", "busy");
        FAIL() << "expected worktreeExists";
    } catch (const GitError& e) {
        EXPECT_EQ(e, GitError::worktreeExists((worktrees() / "busy").string()));
    }
}

TEST_F(WorktreeCreation, FolderThatIsNotARepositoryIsInitialisedOnTheBase) {
    fs::create_directories(root);
    // The base differs from the project's default "main", so the check shows that the new
    // repository's branch comes from the argument. The fixture's git configuration is empty, so
    // the first commit has to work without a configured name or address.
    const Worktree wt = create("trunk", "first chat");
    EXPECT_EQ(git(root, {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
    EXPECT_EQ(wt.baseSHA, git(root, {"rev-parse", "trunk"}));
    EXPECT_EQ(git(wt.path, {"log", "-1", "--format=%s"}), "Initial commit");
}

// ---------------------------------------------------------------------------------------------
// Resolving the base

TEST_F(WorktreeCreation, BaseKnownOnlyToOriginGetsALocalTrackingBranch) {
    const fs::path upstream = makeRepo(tmp / "upstream");
    const std::string upstreamMain = git(upstream, {"rev-parse", "main"});
    git(tmp, {"clone", "-q", upstream.string(), root.string()});
    // git refuses to delete the branch that is checked out, so HEAD moves away first. After the
    // deletion, "main" is left only as origin/main.
    git(root, {"checkout", "-q", "-b", "work"});
    git(root, {"branch", "-q", "-D", "main"});

    const Worktree wt = create("main", "chat");
    EXPECT_EQ(wt.baseSHA, upstreamMain);
    EXPECT_EQ(git(root, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
}

TEST_F(WorktreeCreation, RemotesAreTriedOriginFirstThenInTheOrderGitListsThem) {
    makeRepo(root);
    const std::string first = git(root, {"rev-parse", "HEAD"});
    const std::string second = commitFile(root, "b", "b\n", "second");
    // Detaching HEAD lets the checked-out main be deleted; the two commits are still reached by
    // the ids kept above.
    git(root, {"checkout", "-q", "--detach"});
    git(root, {"branch", "-q", "-D", "main"});
    for (const char* remote : {"origin", "upstream", "zeta"})
        git(root, {"remote", "add", remote, (tmp / remote).string()});
    // origin lacks the branch; upstream and zeta have it at different commits.
    git(root, {"update-ref", "refs/remotes/origin/other", first});
    // The remotes' folders do not exist, so their references are written by hand and a fetch would
    // fail. The two remotes hold main at different commits, so the base id alone tells which was
    // chosen: `second` means upstream, `first` would mean zeta.
    git(root, {"update-ref", "refs/remotes/upstream/main", second});
    git(root, {"update-ref", "refs/remotes/zeta/main", first});

    const Worktree wt = create("main", "chat");
    EXPECT_EQ(wt.baseSHA, second);
    EXPECT_EQ(git(root, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "upstream/main");
}

TEST_F(WorktreeCreation, BaseWithASlashIsNeverLookedUpOnARemote) {
    makeRepo(root);
    git(root, {"remote", "add", "origin", (tmp / "origin").string()});
    // The branch is there under origin, so a lookup on the remote would find it. The failure below
    // therefore comes from the slash in the name and not from a missing branch.
    git(root, {"update-ref", "refs/remotes/origin/release/1.2", git(root, {"rev-parse", "HEAD"})});
    const std::string stderr = expectBaseResolutionFailure("release/1.2");
    EXPECT_THAT(stderr, HasSubstr("Needed a single revision"));
    // The refused base must not leave a local branch behind, as a successful remote lookup would.
    EXPECT_FALSE(manager.branchExists("release/1.2", project(root)));
}

TEST_F(WorktreeCreation, BaseThatNoRemoteHasFailsWithTheFirstVerifysError) {
    makeRepo(root);
    EXPECT_THAT(expectBaseResolutionFailure("nowhere"), HasSubstr("Needed a single revision"));
}

TEST_F(WorktreeCreation, TagsAndCommitIdsAreUsedDirectly) {
    makeRepo(root);
    const std::string tagged = git(root, {"rev-parse", "HEAD"});
    git(root, {"tag", "-a", "v1.0", "-m", "release"}); // annotated: must peel to the commit
    // Moves main one commit past the tag, so the tag's commit and main's head differ and a
    // fallback to main would be noticed in the first check.
    const std::string later = commitFile(root, "c", "c\n", "later");

    EXPECT_EQ(create("v1.0", "from tag").baseSHA, tagged);
    EXPECT_EQ(create(later, "from id").baseSHA, later);
}

TEST_F(WorktreeCreation, BaseNamesThatAreNotPlainReferencesAreRefusedBeforeAnythingHappens) {
    // A folder that is not yet a repository shows that nothing ran: it is not initialised.
    fs::create_directories(root);
    // Git would read these as options, as expressions relative to a commit, as a tree, a range or
    // a file in a commit, or would refuse them as branch names. All of them use the same folder,
    // so one look after the loop is enough to show that none had an effect.
    for (const char* base : {"-b", "--output=/tmp/x", "main~1", "HEAD^", "main^{tree}", "a..b", "@{-1}",
                             "main:README", " main", "main.lock", "HEAD", ""})
        expectBaseResolutionFailure(base);
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_FALSE(fs::exists(root / ".morvane"));
}

// ---------------------------------------------------------------------------------------------
// The exclude entry

TEST_F(WorktreeCreation, ExcludeEntryIsAddedOnceAfterAFinalLineFeed) {
    makeRepo(root);
    // The last line has no line feed. Appending straight to it would give "*.log.morvane/", which
    // spoils the user's pattern as well as the new one.
    writeFile(root / ".git" / "info" / "exclude", "# mine\n*.log");
    create("main", "one");
    EXPECT_EQ(exclude(root), "# mine\n*.log\n.morvane/\n");
    create("main", "two");
    EXPECT_EQ(exclude(root), "# mine\n*.log\n.morvane/\n");
}

TEST_F(WorktreeCreation, ExistingEntryWithSurroundingBlanksIsLeftAsItIs) {
    makeRepo(root);
    // The line counts as present once its blanks are trimmed. An exact comparison would miss it
    // and append a second entry.
    writeFile(root / ".git" / "info" / "exclude", "*.log\n  .morvane/  \n");
    create("main", "one");
    EXPECT_EQ(exclude(root), "*.log\n  .morvane/  \n");
}

TEST_F(WorktreeCreation, MissingInfoFolderIsMade) {
    makeRepo(root);
    fs::remove_all(root / ".git" / "info");
    create("main", "one");
    EXPECT_EQ(exclude(root), ".morvane/\n");
}

TEST_F(WorktreeCreation, WorktreeBaseOutsideTheRepositoryLeavesTheExcludeFileAlone) {
    makeRepo(root);
    const std::string before = exclude(root);
    const Worktree wt =
        manager.create(SessionID("s1"), project(root, (tmp / "elsewhere").string()), GitRef("main"), "chat");
    // Below an outside base, the worktree gets a folder named after the root's last path
    // component, "repo", and not after the project's name, "Repo". The manager has no entry to
    // add, because nothing is made inside the checkout.
    EXPECT_EQ(wt.path, (tmp / "elsewhere" / "repo" / "chat").string());
    EXPECT_EQ(exclude(root), before);
}

TEST_F(WorktreeCreation, EntryGoesToTheCommonGitFolderOfALinkedWorktree) {
    const fs::path main = makeRepo(tmp / "main-checkout");
    const fs::path linked = tmp / "linked";
    // In a linked worktree ".git" is a file that points to a private folder below the main
    // checkout's ".git", while git reads info/exclude from the shared one.
    git(main, {"worktree", "add", "-q", "-b", "side", linked.string()});

    const Worktree wt = create("main", "chat", linked);
    EXPECT_EQ(wt.path, (linked / ".morvane" / "worktrees" / "chat").string());
    EXPECT_THAT(exclude(main), HasSubstr(".morvane/\n"));
    // An entry in the linked worktree's private folder would be ignored by git. The clean status
    // afterwards shows that the shared entry also works for the linked checkout.
    EXPECT_FALSE(fs::exists(main / ".git" / "worktrees" / "linked" / "info" / "exclude"));
    EXPECT_EQ(git(linked, {"status", "--porcelain"}), "");
}

TEST_F(WorktreeCreation, ExcludeFileThatIsNotUTF8KeepsItsBytes) {
    makeRepo(root);
    // The byte E9 followed by a dot is not valid UTF-8. Reading the file as text and writing it
    // back could replace or drop that byte, so the old contents must pass through as raw bytes.
    const std::string latin1 = "caf\xE9.tmp\n";
    writeFile(root / ".git" / "info" / "exclude", latin1);
    create("main", "one");
    EXPECT_EQ(exclude(root), latin1 + ".morvane/\n");
}

TEST_F(WorktreeCreation, ExcludeFileThatCannotBeReadIsNeverReplaced) {
    // Permission bits do not stop root from reading, so the refused read this test depends on
    // would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    makeRepo(root);
    const fs::path file = root / ".git" / "info" / "exclude";
    writeFile(file, "*.secret\n");
    fs::permissions(file, fs::perms::none);
    // The creation must not throw here. Taking an unreadable file for an empty one and writing it
    // anew would lose the user's patterns.
    create("main", "one"); // the entry is missing, the worktree is made
    // Gives the rights back so that the test itself can read the file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(file), "*.secret\n");
}

// ---------------------------------------------------------------------------------------------
// A failed add

TEST_F(WorktreeCreation, FailedAddRemovesItsFolderAndBranchAndNamesTheFolder) {
    makeRepo(root);
    // git runs this hook at the end of `worktree add`, when the folder and the branch already
    // exist, and passes on its exit status. The failed add therefore leaves something behind that
    // the manager has to clear.
    writeScript(root / ".git" / "hooks" / "post-checkout", "echo hook refused >&2\nexit 1\n");
    const std::string path = (worktrees() / "chat").string();
    try {
        create("main", "chat");
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        const auto* failed = e.as<GitError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << e.what();
        // The reported command is a short form with the folder alone, without the branch, the base
        // or options. The folder is gone by then, so this is where a user learns which one it was.
        EXPECT_EQ(failed->command, "git worktree add " + path);
        EXPECT_EQ(failed->status, 1);
        EXPECT_THAT(failed->stderr, HasSubstr("hook refused"));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(manager.branchExists("morvane/chat", project(root)));
    // A folder deleted by hand would still be listed by git, so its own record of the worktree
    // must be gone too.
    EXPECT_THAT(git(root, {"worktree", "list"}), ::testing::Not(HasSubstr("chat")));
}

// ---------------------------------------------------------------------------------------------
// Concurrent creations

TEST_F(WorktreeCreation, ConcurrentCreationsWithOneSlugAllGetTheirOwnName) {
    makeRepo(root);
    constexpr int count = 6;
    // Both vectors get their full size before the threads start and each thread writes to its own
    // index, so no lock is needed. The main thread reads them after the joins.
    std::vector<std::optional<Worktree>> made(count);
    std::vector<std::string> errors(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole process, so its text is
            // kept and shown with the failed assertion later.
            try {
                made[i] =
                    manager.create(SessionID("s" + std::to_string(i)), project(root), GitRef("main"), "same");
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();

    std::set<std::string> paths, branches;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(made[i].has_value()) << errors[i];
        paths.insert(made[i]->path);
        branches.insert(made[i]->branch);
        EXPECT_EQ(git(made[i]->path, {"rev-parse", "--abbrev-ref", "HEAD"}), made[i]->branch);
    }
    // A set drops duplicates, so six entries mean six different names.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(branches.size(), static_cast<std::size_t>(count));
}

TEST_F(WorktreeCreation, AddsOfOneRepositoryNeverOverlapWhateverPathReachesIt) {
    makeRepo(root);
    fs::create_directory_symlink(root, tmp / "same-repo");
    // Each `worktree add` holds a marker folder for a moment; finding it taken means two adds
    // of the repository ran at once.
    const fs::path busy = tmp / "add-running";
    const fs::path overlap = tmp / "add-overlapped";
    // mkdir either makes the folder or fails, in one step, so it both tests and takes the marker.
    // The pause widens the time in which a second add would be caught, and git's status is saved
    // before rmdir can replace it. A caller that finds the marker taken notes the overlap and
    // still runs git, so its creation can finish. The script recognises an add by its first two
    // arguments, so options put before them would go unnoticed.
    writeScript(tmp / "watching-git", "if [ \"$1\" = worktree ] && [ \"$2\" = add ]; then\n"
                                      "  if mkdir '" +
                                          busy.string() +
                                          "' 2>/dev/null; then\n"
                                          "    sleep 0.2; git \"$@\"; status=$?; rmdir '" +
                                          busy.string() +
                                          "'; exit $status\n"
                                          "  fi\n"
                                          "  : > '" +
                                          overlap.string() +
                                          "'\n"
                                          "fi\n"
                                          "exec git \"$@\"\n");
    // One manager serves all the threads, but they reach the repository by two spellings of its
    // path. Turns kept by the unresolved path would let an add through the link run beside one
    // through the root.
    GitWorktreeManager watched(GitRunner((tmp / "watching-git").string()));
    constexpr int count = 6;
    std::vector<std::string> errors(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            try {
                // Half by the repository's own path, half through a link to it.
                const fs::path at = i % 2 ? tmp / "same-repo" : root;
                watched.create(SessionID("s" + std::to_string(i)), project(at), GitRef("main"), "chat");
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    // Must come with the marker check: creations that failed early would not overlap either.
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(overlap));
    const std::string listed = git(root, {"worktree", "list", "--porcelain"});
    int made = 0;
    // The search text is a prefix, so it finds "chat" as well as "chat-2" to "chat-6", one for
    // each worktree. Each search starts one character after the last hit, so none is counted
    // twice.
    for (auto at = listed.find("branch refs/heads/morvane/chat"); at != std::string::npos;
         at = listed.find("branch refs/heads/morvane/chat", at + 1))
        ++made;
    EXPECT_EQ(made, count);
}

TEST_F(WorktreeCreation, CleanUpOfAFailedCreationNeverTouchesAConcurrentOnesWorktree) {
    makeRepo(root);
    // The failing creation's git holds its `worktree add` until the other creation has
    // reserved its name, then fails; the other's add waits for its turn meanwhile and runs
    // after the failed one's clean-up.
    const fs::path reached = tmp / "add-reached";
    const fs::path release = tmp / "add-release";
    const fs::path allocated = tmp / "second-allocated";
    writeScript(tmp / "failing-git", "if [ \"$1\" = worktree ] && [ \"$2\" = add ]; then\n"
                                     "  : > '" +
                                         reached.string() +
                                         "'\n"
                                         "  i=0; while [ ! -e '" +
                                         release.string() +
                                         "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                         "  echo 'fatal: simulated failure' >&2; exit 128\n"
                                         "fi\n"
                                         "exec git \"$@\"\n");
    // Marks the second creation's check of the name it then reserves.
    writeScript(tmp / "marking-git", "if [ \"$4\" = refs/heads/morvane/shared-2 ]; then : > '" +
                                         allocated.string() +
                                         "'; fi\n"
                                         "exec git \"$@\"\n");
    // Two separate managers work on one repository, so the waiting for turns has to hold between
    // objects. The marking script looks for the full reference as the fourth argument of the
    // branch check; if that command's arguments change, the marker never appears and the test
    // stops at its own assertion.
    GitWorktreeManager failing(GitRunner((tmp / "failing-git").string()));
    GitWorktreeManager marking(GitRunner((tmp / "marking-git").string()));
    // Waits at most 3000 times 10 milliseconds, about 30 seconds. The failing script waits 1200
    // times 0.05 seconds, about 60, so this side gives up first and can still release it.
    const auto waitFor = [](const fs::path& marker) {
        for (int i = 0; i < 3000 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(marker);
    };

    std::optional<GitError> failure;
    std::thread first([&] {
        try {
            failing.create(SessionID("a"), project(root), GitRef("main"), "shared");
        } catch (const GitError& e) {
            failure = e;
        }
    });
    // The second creation starts after the first has reached its add and so holds the plain name.
    // That forces the second to "shared-2", the name the marking script watches for.
    const bool firstReachedItsAdd = waitFor(reached);
    std::optional<Worktree> survivor;
    std::string survivorError;
    std::thread second([&] {
        try {
            survivor = marking.create(SessionID("b"), project(root), GitRef("main"), "shared");
        } catch (const std::exception& e) {
            survivorError = e.what();
        }
    });
    // Skips the second wait when the first marker never came, which saves another 30 seconds.
    const bool secondReservedItsName = firstReachedItsAdd && waitFor(allocated);
    // Written whatever the waits returned, so that the held script goes on. The assertions follow
    // the joins, because leaving the test with a running thread object would end the process.
    writeFile(release, "");
    first.join();
    second.join();
    ASSERT_TRUE(firstReachedItsAdd);
    ASSERT_TRUE(secondReservedItsName);

    ASSERT_TRUE(failure.has_value());
    ASSERT_NE(failure->as<GitError::CommandFailed>(), nullptr) << failure->what();
    ASSERT_TRUE(survivor.has_value()) << survivorError;
    // The failed add and the surviving worktree must have different folders, or the clean-up would
    // have had the survivor's own path to remove.
    EXPECT_NE(failure->as<GitError::CommandFailed>()->command, "git worktree add " + survivor->path);
    // A file from the base commit shows that the checkout still has its contents, not just an
    // empty folder.
    EXPECT_TRUE(fs::exists(fs::path(survivor->path) / "README"));
    EXPECT_TRUE(manager.branchExists(survivor->branch, project(root)));
    EXPECT_THAT(git(root, {"worktree", "list", "--porcelain"}),
                HasSubstr("worktree " + survivor->path + "\n"));
}

// ---------------------------------------------------------------------------------------------
// Branch test

TEST_F(WorktreeCreation, BranchExistsOnlyForLocalBranchesWithValidNames) {
    makeRepo(root);
    git(root, {"remote", "add", "origin", (tmp / "origin").string()});
    git(root, {"update-ref", "refs/remotes/origin/remote-only", git(root, {"rev-parse", "HEAD"})});
    git(root, {"tag", "v1"});
    // Covers names that resolve in git without being local branches: remote references, a tag and
    // revision expressions. "-q" would be read as an option if it reached the command line
    // unchecked.
    const std::pair<std::string, bool> cases[] = {
        {"main", true},
        {"origin/main", false},
        {"remote-only", false},
        {"origin/remote-only", false},
        {"v1", false},
        {"main^{commit}", false}, // would resolve as a revision
        {"main~0", false},
        {"-q", false},
        {"", false},
    };
    for (const auto& [branch, expected] : cases)
        EXPECT_EQ(manager.branchExists(branch, project(root)), expected) << branch;
}

TEST_F(WorktreeCreation, BranchTestPassesRunnerErrorsOn) {
    // A root that does not exist must raise an error. Answering false would tell the caller that
    // the branch name is free when nothing was looked up.
    EXPECT_THROW(manager.branchExists("main", project(tmp / "no-such-folder")), GitError);
}

// ---------------------------------------------------------------------------------------------
// A ship's git runs

// The commands a ship runs on its plainest road: work committed on the chat's branch, nothing
// left uncommitted, squashed into main, which the project's root has checked out with nothing
// uncommitted, every note callback given. The queue's check of what differs from main (4), the
// finalising (3), the squash onto main (13) and the resync of the chat's branch (3), and the one
// look at where the user keeps hooks.
constexpr std::size_t shipRoadRuns = 4 + 3 + 13 + 3 + 1;

// Records one ship as a list of command lines. The observer sees the manager's runs and would see
// the test's own as well, so the order of calls in the helper decides what is counted.
class ShipGitRuns : public gittest::ProjectRepoTest {
protected:
    // The commands of the manager's ship of `worktree`, whose branch adds `file`, the queue's
    // check included, in order.
    std::vector<std::string> shipCommands(const Worktree& worktree, const std::string& file) {
        std::vector<std::string> commands;
        // The observer writes to a local vector through a reference, so it must be gone before the
        // function returns. Arguments are joined by single blanks without quotes, which suits
        // comparing whole lines but not running them again.
        setGitRunObserver([&](std::uint64_t, const GitRunRecord& run) {
            std::string line = "git";
            for (const std::string& argument : run.arguments)
                line += " " + argument;
            commands.push_back(std::move(line));
        });
        // Runs with the observer already set, because the expected number includes this check's
        // four commands.
        EXPECT_THAT(manager.unmergedFiles(worktree, project, GitRef("main")), ::testing::Contains(file));
        const IntegrationResult shipped = manager.finalizeAndIntegrate(
            worktree, project, CommitOption::autoCommit("Morvane: chat"), [] {}, GitRef("main"),
            IntegrationStrategy::squash, std::nullopt,
            {.onStash = [] {}, .onSync = [] {}, .onSigned = [](const std::string&) {}});
        // Removed before the `git show` below, which would otherwise be counted as part of the
        // ship.
        setGitRunObserver({});
        EXPECT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
        EXPECT_EQ(git(root, {"show", "main:" + file}), "work");
        return commands;
    }
};

// Where the user keeps hooks is read once a ship, whether in git's own folder or in the work
// tree, where the ship also copies them and notes what it brought.
TEST_F(ShipGitRuns, AShipRunsItsRoadsCommandsAndLooksForTheHooksOnce) {
    // Both rounds share one repository, and the hooks setting made in the second stays in place,
    // so the round without it has to come first. Each round's slug names its own branch and file,
    // which keeps the two ships apart.
    for (const bool hooksInTheTree : {false, true}) {
        SCOPED_TRACE(hooksInTheTree ? "hooks in the work tree" : "hooks in git's own folder");
        const std::string slug = hooksInTheTree ? "tree-hooks" : "git-hooks";
        if (hooksInTheTree) {
            writeScript(root / ".githooks" / "post-commit", "exit 0\n");
            git(root, {"add", "-A"});
            // Committed so that the root has nothing uncommitted when the ship starts, which is
            // the state the expected number of commands is for.
            git(root, {"commit", "-q", "-m", "the user's hooks"});
            git(root, {"config", "core.hooksPath", ".githooks"});
        }
        const Worktree worktree = manager.create(SessionID(slug), project, GitRef("main"), slug);
        commitFile(worktree.path, slug + ".txt", "work\n", "the chat's work");
        const std::vector<std::string> commands = shipCommands(worktree, slug + ".txt");
        // Holds the recorded commands for the failure message, since a wrong total alone would not
        // show which run was added or lost.
        std::string listed;
        for (const std::string& command : commands)
            listed += "\n  " + command;
        // The parts add up to 24 in both rounds, so copying hooks out of the work tree must not
        // cost a further git command.
        EXPECT_EQ(commands.size(), shipRoadRuns) << listed;
        // Compares whole lines, so a lookup with other options is not counted here. In the first
        // round the key is not set, and the one lookup that finds nothing still counts.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "git config --get core.hooksPath"), 1)
            << listed;
        // The copy keeps the hook's path relative to the work tree, below "morvane-hooks" in the
        // git folder.
        if (hooksInTheTree)
            EXPECT_TRUE(fs::exists(root / ".git" / "morvane-hooks" / ".githooks" / "post-commit"));
    }
}

// ---------------------------------------------------------------------------------------------
// Reference names

class GitRefNameTest : public GitTest {};

TEST_F(GitRefNameTest, AgreesWithGitsOwnBranchNameCheck) {
    const char* names[] = {
        "main",         "release/1.2", "origin/main", "v1.0", "a.lock.b",
        "x-",           "ä/ö",         "a@b",         "a+b",  "e83c5163316f89bfbde7d9ab23ca2e25604af290",
        "refs/heads/x", "a.lock",      "a/b.lock/c",  ".a",   "a/.b",
        "a..b",         "a@{b",        "@{-1}",       "foo/", "/foo",
        "a//b",         "a.",          "a b",         "a\tb", "a~1",
        "a^",           "a:b",         "a?",          "a*",   "a[b",
        "a\\b",         "a\x7f",       "HEAD",        "-x",   "--force"};
    for (const char* name : names) {
        // git runs in a folder that is not a repository, so "@{-1}" has no earlier branch to stand
        // for and is refused. In a repository with such a branch, git would expand it and accept
        // the name.
        const bool gitAccepts = GitRunner().run({"check-ref-format", "--branch", name}, tmp.string()).ok();
        EXPECT_EQ(GitRefName::isValid(name), gitAccepts) << name;
    }
    // git reads a lone "@" as HEAD; as a name of ours it is refused.
    EXPECT_FALSE(GitRefName::isValid("@"));
    EXPECT_FALSE(GitRefName::isValid(""));
    // The length is given so that the zero byte is part of the name; built from the bare literal,
    // the view would end at "a", which is valid. It cannot join the table above, because a
    // command-line argument also ends at a zero byte.
    EXPECT_FALSE(GitRefName::isValid(std::string_view("a\0b", 3)));
}

} // namespace
} // namespace morvane
