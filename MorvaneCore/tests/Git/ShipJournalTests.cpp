#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/ShipJournal.h"
#include "MorvaneCore/Git/WorktreeIntegrator.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane::gittest {
namespace {

const ProjectID projectID("project/1"); // a "/" that must not become a folder

// A repository with a chat worktree, the user's own work in the root (staged, unstaged and
// untracked), and journals in tmp/journals.
class ShipJournalTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        chat = makeChatWorktree("chat", "morvane/chat");
        commitFile(chat.dir, "chat.txt", "chat\n", "chat work");
        project.id = projectID;
        project.rootPath = chat.root.string();
        project.defaultBranch = GitRef("main");
        journals = tmp / "journals";
    }

    void makeUserWork() {
        writeFile(chat.root / "README", "staged by the user\n");
        git(chat.root, {"add", "README"});
        writeFile(chat.root / "shared.txt", "1\n2\n3\nunstaged\n");
        writeFile(chat.root / "scratch.txt", "untracked\n");
    }

    void expectUserWorkBack() {
        EXPECT_EQ(git(chat.root, {"diff", "--cached", "--name-only"}), "README");
        EXPECT_EQ(git(chat.root, {"show", ":README"}), "staged by the user");
        EXPECT_EQ(readFile(chat.root / "shared.txt"), "1\n2\n3\nunstaged\n");
        EXPECT_EQ(readFile(chat.root / "scratch.txt"), "untracked\n");
    }

    std::string stashUserWork() {
        git(chat.root, {"stash", "push", "--include-untracked", "-m",
                        "morvane-autoship: set aside main changes before merge"});
        return git(chat.root, {"rev-parse", "refs/stash"});
    }

    ShipJournal::Entry entry(ShipJournal::Step step) const {
        return ShipJournal::Entry{.folder = chat.root.string(),
                                  .sessionWorktree = chat.dir.string(),
                                  .target = "main",
                                  .step = step};
    }

    bool gitFile(const fs::path& folder, const char* name) const {
        return fs::exists(fs::path(git(folder, {"rev-parse", "--absolute-git-dir"})) / name);
    }

    ChatWorktree chat;
    Project project;
    fs::path journals;
};

TEST_F(ShipJournalTest, RecordsArePrivateReplacedWholeAndClearedAtTheEnd) {
    ShipJournal journal(journals);
    ShipJournal::Entry first = entry(ShipJournal::Step::squash);
    first.stashCommit = "abc";
    journal.record(projectID, first);
    ShipJournal::Entry second = entry(ShipJournal::Step::pop);
    second.headBefore = "def";
    second.undoable = false;
    journal.record(projectID, second);
    EXPECT_EQ(journal.read(projectID), second);

    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(journals))
        files.push_back(item.path());
    ASSERT_EQ(files.size(), 1u) << "one file per project, nothing left beside it";
    EXPECT_EQ(files[0].parent_path(), journals);
    struct stat info {};
    ASSERT_EQ(::stat(journals.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    journal.clear(projectID);
    EXPECT_FALSE(journal.read(projectID));
    EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(ShipJournalTest, AnIntegrationLeavesNoRecordWhateverItsOutcome) {
    auto journal = std::make_shared<const ShipJournal>(journals);
    WorktreeIntegrator integrator(GitRunner(), {}, journal);
    makeUserWork();
    const auto clean = integrator.integrate(chat.worktree, project, GitRef("main"),
                                            IntegrationStrategy::squash, std::nullopt);
    ASSERT_NE(clean.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_FALSE(clean.unrestored);
    EXPECT_TRUE(fs::is_empty(journals));
    expectUserWorkBack(); // staged work comes back staged

    // Both sides add x.txt; the user's work in the root stays as it is meanwhile.
    commitFile(chat.dir, "x.txt", "chat\n", "chat adds x");
    writeFile(chat.root / "x.txt", "main\n");
    git(chat.root, {"add", "--", "x.txt"});
    git(chat.root, {"commit", "-q", "-m", "main adds x", "--", "x.txt"});
    const auto conflicted = integrator.integrate(chat.worktree, project, GitRef("main"),
                                                 IntegrationStrategy::squash, std::nullopt);
    EXPECT_NE(conflicted.as<IntegrationResult::Conflicted>(), nullptr);
    EXPECT_TRUE(fs::is_empty(journals));
    expectUserWorkBack();

    EXPECT_THROW(integrator.integrate(chat.worktree, project, GitRef("no such branch"),
                                      IntegrationStrategy::squash, std::nullopt),
                 GitError);
    EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
}

TEST_F(ShipJournalTest, AJournalThatCannotBeWrittenStopsTheIntegrationBeforeItChangesAnything) {
    writeFile(journals, "a file where the folder should be\n");
    WorktreeIntegrator integrator(GitRunner(), {}, std::make_shared<const ShipJournal>(journals));
    makeUserWork();
    const std::string mainBefore = git(chat.root, {"rev-parse", "main"});
    EXPECT_ANY_THROW(integrator.integrate(chat.worktree, project, GitRef("main"), IntegrationStrategy::squash,
                                          std::nullopt));
    EXPECT_EQ(git(chat.root, {"rev-parse", "main"}), mainBefore);
    expectUserWorkBack();
}

// Folders as a crash leaves them at each step; settling must leave the checkout as the
// integrator would have on its own undo path, with the user's work back.
TEST_F(ShipJournalTest, SettlingUndoesTheCutOffStepAndPutsTheUserWorkBack) {
    struct Row {
        const char* name;
        ShipJournal::Step step;
        // Brings the folders to the state of the crash; answers the entry to record.
        std::function<ShipJournal::Entry()> crash;
    };
    const std::string mainBefore = git(chat.root, {"rev-parse", "main"});
    const Row rows[] = {
        {"cut off inside the stash", ShipJournal::Step::stash,
         [&] {
             ShipJournal::Entry e = entry(ShipJournal::Step::stash);
             stashUserWork(); // the record was written before the stash's commit was known
             return e;
         }},
        {"squash staged", ShipJournal::Step::squash,
         [&] {
             ShipJournal::Entry e = entry(ShipJournal::Step::squash);
             e.stashCommit = stashUserWork();
             e.headBefore = mainBefore;
             git(chat.root, {"merge", "--squash", "morvane/chat"});
             return e;
         }},
        {"merge stopped", ShipJournal::Step::merge,
         [&] {
             ShipJournal::Entry e = entry(ShipJournal::Step::merge);
             e.stashCommit = stashUserWork();
             e.headBefore = mainBefore;
             git(chat.root, {"merge", "--no-ff", "--no-commit", "morvane/chat"});
             return e;
         }},
        {"squash committed, message left", ShipJournal::Step::commit,
         [&] {
             ShipJournal::Entry e = entry(ShipJournal::Step::commit);
             e.stashCommit = stashUserWork();
             e.headBefore = mainBefore;
             git(chat.root, {"merge", "--squash", "morvane/chat"});
             const fs::path squashMessage =
                 fs::path(git(chat.root, {"rev-parse", "--absolute-git-dir"})) / "SQUASH_MSG";
             const std::string message = readFile(squashMessage);
             git(chat.root, {"commit", "-q", "-m", "Merge morvane/chat into main"});
             writeFile(squashMessage, message);
             return e;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        git(chat.root, {"reset", "-q", "--hard", mainBefore});
        git(chat.root, {"clean", "-qfd"});
        makeUserWork();
        const ShipJournal::Entry recorded = row.crash();
        ShipJournal(journals).record(projectID, recorded);

        EXPECT_EQ(ShipJournal::settle(journals, GitRunner()), std::vector<ShipJournal::Failure>{});
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_FALSE(gitFile(chat.root, "MERGE_HEAD"));
        EXPECT_FALSE(gitFile(chat.root, "SQUASH_MSG"));
        EXPECT_EQ(gitResult(chat.root, {"rev-parse", "--verify", "--quiet", "refs/stash"}).status, 1)
            << "the set-aside work was popped";
        expectUserWorkBack();
        const bool committed = row.step == ShipJournal::Step::commit;
        EXPECT_EQ(gitResult(chat.root, {"cat-file", "-e", "main:chat.txt"}).status == 0, committed)
            << "a finished commit stays, anything short of it is undone";
    }
}

// An integration in a detached worktree, cut off at each of its steps: settling removes that
// worktree, never touches the user's work, and brings the checkout of a target that had already
// moved up to it.
TEST_F(ShipJournalTest, SettlingADetachedIntegrationKeepsTheUserWorkAndFinishesAMovedTarget) {
    struct Row {
        const char* name;
        ShipJournal::Step step;
        bool moved; // the target had moved before the cut
    };
    const std::string mainBefore = git(chat.root, {"rev-parse", "main"});
    const fs::path scratch =
        fs::path(git(chat.root, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) /
        "morvane-ship" / "main";
    const Row rows[] = {
        {"merge stopped", ShipJournal::Step::merge, false},
        {"squash staged", ShipJournal::Step::squash, false},
        {"squash committed", ShipJournal::Step::commit, false},
        {"target moved, its checkout not yet", ShipJournal::Step::forward, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        git(chat.root, {"update-ref", "refs/heads/main", mainBefore});
        git(chat.root, {"reset", "-q", "--hard", mainBefore});
        git(chat.root, {"clean", "-qfd"});
        makeUserWork();
        git(chat.root, {"worktree", "add", "-q", "--detach", scratch.string(), mainBefore});
        ShipJournal::Entry e = entry(row.step);
        e.headBefore = mainBefore;
        e.scratch = scratch.string();
        if (row.step == ShipJournal::Step::merge)
            git(scratch, {"merge", "--no-ff", "--no-commit", "morvane/chat"});
        else
            git(scratch, {"merge", "--squash", "morvane/chat"});
        if (row.step == ShipJournal::Step::commit || row.moved)
            git(scratch, {"commit", "-q", "-m", "squashed"});
        if (row.moved) {
            e.advancedTo = git(scratch, {"rev-parse", "HEAD"});
            git(chat.root, {"update-ref", "refs/heads/main", *e.advancedTo, mainBefore});
        }
        ShipJournal(journals).record(projectID, e);

        EXPECT_EQ(ShipJournal::settle(journals, GitRunner()), std::vector<ShipJournal::Failure>{});
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_FALSE(fs::exists(scratch));
        EXPECT_EQ(git(chat.root, {"worktree", "list", "--porcelain"}).find(scratch.string()),
                  std::string::npos);
        EXPECT_EQ(gitResult(chat.root, {"rev-parse", "--verify", "--quiet", "refs/stash"}).status, 1);
        expectUserWorkBack();
        EXPECT_EQ(git(chat.root, {"rev-parse", "main"}), row.moved ? *e.advancedTo : mainBefore);
        // The checkout shows the user's work and nothing else against its branch.
        EXPECT_EQ(git(chat.root, {"status", "--porcelain"}), "M  README\n M shared.txt\n?? scratch.txt");
        EXPECT_EQ(fs::exists(chat.root / "chat.txt"), row.moved);
    }
}

// The chat's worktree is the agent's, its ".git" included: settling a resync cut off there runs
// git with the folders the repository records, so a pointer rewritten to a git folder whose
// fsmonitor runs the agent's command is never followed, and the real merge is still undone.
TEST_F(ShipJournalTest, SettlingInAChatWorktreeNeverFollowsItsRewrittenGitPointer) {
    commitFile(chat.root, "main.txt", "main\n", "main work");
    git(chat.dir, {"merge", "--no-ff", "--no-commit", "main"});
    ASSERT_TRUE(gitFile(chat.dir, "MERGE_HEAD"));

    const fs::path marker = tmp / "agent-ran";
    const fs::path agent = makeRepo(tmp / "agent");
    git(agent, {"config", "core.fsmonitor", "touch " + marker.string() + ";"});
    git(agent, {"config", "core.hooksPath", (agent / "hooks").string()});
    writeFile(agent / ".git" / "MERGE_HEAD", git(agent, {"rev-parse", "HEAD"}) + "\n");
    const std::string pointer = readFile(chat.dir / ".git");
    writeFile(chat.dir / ".git", "gitdir: " + (agent / ".git").string() + "\n");

    ShipJournal(journals).record(projectID, entry(ShipJournal::Step::resync));
    EXPECT_EQ(ShipJournal::settle(journals, GitRunner()), std::vector<ShipJournal::Failure>{});
    EXPECT_FALSE(fs::exists(marker)) << "the agent's fsmonitor ran";

    writeFile(chat.dir / ".git", pointer);
    EXPECT_FALSE(gitFile(chat.dir, "MERGE_HEAD")) << "the real merge was left stopped";
    // A git that discovers its folder through the rewritten pointer would have run it.
    writeFile(chat.dir / ".git", "gitdir: " + (agent / ".git").string() + "\n");
    gitResult(chat.dir, {"status", "--porcelain"});
    EXPECT_TRUE(fs::exists(marker));
    writeFile(chat.dir / ".git", pointer);
}

// A chat's merge of its parent cut off after it stopped on conflicts, before its abort: the next
// start aborts it and the agent's uncommitted work stays. A merge there that is not the recorded
// one (another commit merged, or a HEAD that moved since) is the agent's own and stays.
TEST_F(ShipJournalTest, SettlingAbortsOnlyTheChatsRecordedMergeOfItsParent) {
    struct Case {
        const char* name;
        bool otherParent; // the record names another commit than the one being merged
        bool movedHead;   // the record names the HEAD from before a later commit
        bool aborted;
    };
    const Case cases[] = {
        {"the recorded merge", false, false, true},
        {"a merge of another commit", true, false, false},
        {"a merge over a later commit", false, true, false},
    };
    const SessionID session("chat/1"); // a "/" that must not become a folder
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A worktree of its own for each case, its branch conflicting with main in shared.txt.
        const std::string name = "case-" + std::to_string(++index);
        const fs::path dir = tmp / "worktrees" / name;
        git(chat.root, {"worktree", "add", "-q", "-b", "morvane/" + name, dir.string(), "main"});
        const std::string recordedHead = git(dir, {"rev-parse", "HEAD"});
        commitFile(dir, "shared.txt", "1 by " + name + "\n2\n3\n", "chat edit");
        const std::string otherCommit = git(chat.root, {"rev-parse", "main"});
        const std::string parent =
            commitFile(chat.root, "shared.txt", "1 on main " + name + "\n2\n3\n", "main edit");
        writeFile(dir / "README", "unstaged by the agent\n");
        writeFile(dir / "notes.txt", "untracked\n");
        const std::string head = git(dir, {"rev-parse", "HEAD"});
        ShipJournal(journals).recordParentMerge(session,
                                                {.root = chat.root.string(),
                                                 .worktree = dir.string(),
                                                 .headBefore = c.movedHead ? recordedHead : head,
                                                 .parentCommit = c.otherParent ? otherCommit : parent});
        EXPECT_NE(gitResult(dir, {"merge", "--no-edit", parent}).status, 0);
        ASSERT_TRUE(gitFile(dir, "MERGE_HEAD"));

        EXPECT_TRUE(ShipJournal::settle(journals, GitRunner()).empty());

        EXPECT_EQ(gitFile(dir, "MERGE_HEAD"), !c.aborted);
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(readFile(dir / "README"), "unstaged by the agent\n");
        EXPECT_EQ(readFile(dir / "notes.txt"), "untracked\n");
        if (c.aborted) {
            EXPECT_EQ(readFile(dir / "shared.txt"), "1 by " + name + "\n2\n3\n");
            EXPECT_EQ(git(dir, {"diff", "--cached", "--name-only"}), "");
        }
    }
}

TEST_F(ShipJournalTest, SettlingLeavesOthersMergesAloneAndNamesTheStashItCannotPop) {
    // Someone's own stopped merge in the folder: the record says so, and it stays.
    git(chat.root, {"merge", "--no-ff", "--no-commit", "morvane/chat"});
    ShipJournal::Entry theirs = entry(ShipJournal::Step::merge);
    theirs.undoable = false;
    ShipJournal(journals).record(projectID, theirs);
    EXPECT_TRUE(ShipJournal::settle(journals, GitRunner()).empty());
    EXPECT_TRUE(gitFile(chat.root, "MERGE_HEAD"));
    git(chat.root, {"merge", "--abort"});

    // A pop cut off after it applied: the folder has the work and the entry is still listed.
    makeUserWork();
    const std::string stash = stashUserWork();
    git(chat.root, {"stash", "apply", "-q", "--index"});
    ShipJournal::Entry popping = entry(ShipJournal::Step::pop);
    popping.stashCommit = stash;
    ShipJournal(journals).record(projectID, popping);
    const auto failures = ShipJournal::settle(journals, GitRunner());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].project, projectID);
    EXPECT_NE(failures[0].message.find(stash), std::string::npos) << failures[0].message;
    EXPECT_EQ(git(chat.root, {"rev-parse", "refs/stash"}), stash) << "the entry is kept";
    expectUserWorkBack();
    EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(ShipJournalTest, APopThatFailsForAMomentKeepsTheStagedWorkInTheStash) {
    // Another git holds the index lock while the pop with --index runs: the folder stays clean,
    // and popping again without --index would bring the staged work back unstaged.
    makeUserWork();
    const std::string stash = stashUserWork();
    const fs::path wrapper = tmp / "bin" / "git";
    writeScript(wrapper, "case \"$*\" in *'stash pop --quiet --index'*) "
                         "echo \"fatal: Unable to create 'index.lock': File exists.\" >&2; exit 128;; esac\n"
                         "exec /usr/bin/env git \"$@\"\n");
    ShipJournal::Entry popping = entry(ShipJournal::Step::pop);
    popping.stashCommit = stash;
    ShipJournal(journals).record(projectID, popping);
    const auto failures = ShipJournal::settle(journals, GitRunner(wrapper.string()));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find(stash), std::string::npos) << failures[0].message;
    EXPECT_EQ(git(chat.root, {"rev-parse", "refs/stash"}), stash) << "the entry is kept";
    EXPECT_EQ(git(chat.root, {"show", stash + "^2:README"}), "staged by the user");
    EXPECT_EQ(git(chat.root, {"status", "--porcelain"}), "");
}

TEST_F(ShipJournalTest, UnreadableRecordsAndOnesNamingARemovedFolderAreRemovedAndLogged) {
    fs::create_directories(journals);
    ::chmod(journals.c_str(), 0700);
    writeFile(journals / "garbage.journal", "\xff\xfe not json");
    writeFile(journals / "empty.journal", "");
    writeFile(journals / "half.journal.partial", "{\"project\":");
    ShipJournal::Entry gone = entry(ShipJournal::Step::squash);
    gone.folder = (tmp / "removed").string();
    ShipJournal(journals).record(ProjectID("p2"), gone);
    writeFile(journals / "unrelated.txt", "kept");

    CapturedLog log;
    EXPECT_TRUE(ShipJournal::settle(journals, GitRunner()).empty());
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(journals))
        left.push_back(item.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"unrelated.txt"});
    int removals = 0;
    for (const auto& record : log.records())
        if (record.message.starts_with("Removed the ship journal")) ++removals;
    EXPECT_EQ(removals, 3);
    EXPECT_TRUE(ShipJournal::settle(tmp / "no journals", GitRunner()).empty());
}

} // namespace
} // namespace morvane::gittest
