#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"

// A chat's sandbox can write its worktree and the repository's common git folder (all but its
// "config" and "hooks"), so it can name a git folder of its own from the worktree's ".git" or
// its private folder's "commondir", or give the worktree configuration of its own. None of
// that may run anything when the host's git works in the worktree.

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::Contains;
using ::testing::Field;

// Where the host's git runs from: the test's own user, or (when that is root) a normal one, as
// whom the whole tree is then owned.
enum class Host { testUser, normalUser };

constexpr uid_t normalUser = 65534;

void chownTree(const fs::path& top, uid_t user) {
    ASSERT_EQ(::lchown(top.c_str(), user, user), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
}

class WorktreeConfinement : public GitTest, public ::testing::WithParamInterface<Host> {
protected:
    void SetUp() override {
        GitTest::SetUp();
        if (GetParam() == Host::normalUser) {
            if (::geteuid() != 0) GTEST_SKIP() << "not root: the other case already runs as a normal user";
            if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run git as a normal user";
            writeScript(tmp / "git-as-normal-user",
                        "exec /usr/bin/setpriv --reuid=" + std::to_string(normalUser) +
                            " --regid=" + std::to_string(normalUser) + " --clear-groups git \"$@\"\n");
            hostGit = GitRunner((tmp / "git-as-normal-user").string());
        }
        // Whatever the agent's configuration manages to run leaves its name here.
        marker = tmp / "ran";
        writeScript(tmp / "agent" / "mark", "echo \"$1\" >> '" + marker.string() + "'\n");
        for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                                 "post-checkout", "post-merge", "pre-merge-commit", "pre-rebase",
                                 "post-rewrite", "reference-transaction", "pre-auto-gc", "fsmonitor"})
            writeScript(tmp / "agent" / "hooks" / hook,
                        "exec '" + (tmp / "agent" / "mark").string() + "' " + hook + "\n");
    }

    // The payload: settings a discovering git would follow into the agent's scripts.
    std::string hostileSettings() const {
        return "[core]\n\tfsmonitor = " + (tmp / "agent" / "hooks" / "fsmonitor").string() +
               "\n\thooksPath = " + (tmp / "agent" / "hooks").string() + "\n";
    }

    // The repository with a commit on main after the chat's base, and the chat's worktree made
    // by the manager with an edit and a new file of the agent's.
    void makeChat() {
        root = makeRepo(tmp / "repo");
        commitFile(root, "shared.txt", "1\n", "base");
        project.id = ProjectID("p1");
        project.name = "Repo";
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
        worktree = GitWorktreeManager(GitRunner()).create(SessionID("s1"), project, GitRef("main"), "chat");
        commitFile(root, "later.txt", "later\n", "later on main");
        writeFile(fs::path(worktree.path) / "shared.txt", "1\nagent\n");
        writeFile(fs::path(worktree.path) / "agent.txt", "new\n");
        privateDir = root / ".git" / "worktrees" / "chat";
        ASSERT_TRUE(fs::is_directory(privateDir));
    }

    // A common folder of the agent's: the repository's, with the payload in its config.
    fs::path agentCommonFolder() const {
        const fs::path common = tmp / "agent" / "common";
        fs::copy(root / ".git", common, fs::copy_options::recursive);
        writeFile(common / "config", readFile(common / "config") + hostileSettings());
        return common;
    }

    // After the agent's rewrite: the host's git is the only one left to run anything.
    void handToHost() {
        if (GetParam() == Host::normalUser) chownTree(tmp, normalUser);
    }

    bool ran() const { return fs::exists(marker); }

    // What the store runs in a chat's worktree, from the status refresh to the ship; `afterEach`
    // hears the name of each operation once it has run.
    void runHostOperations(const std::function<void(const std::string&)>& afterEach = {}) {
        const auto ran = [&](const std::string& operation) {
            if (afterEach) afterEach(operation);
        };
        GitWorktreeManager manager(hostGit);
        const WorktreeStatus status = manager.status(worktree, project);
        EXPECT_TRUE(status.isDirty);
        ran("status");
        const Diff diff = manager.diff(worktree, project, DiffOptions{.includeUntracked = true});
        EXPECT_THAT(diff.files, Contains(Field(&FileDiff::path, "agent.txt")));
        ran("diff");
        manager.finalize(worktree, project, CommitOption::autoCommit("chat work"));
        EXPECT_EQ(hostGit.checked({"log", "-1", "--format=%s", worktree.branch}, root.string()), "chat work");
        ran("finalize");
        EXPECT_THAT(manager.unmergedFiles(worktree, project, GitRef("main")), Contains("agent.txt"));
        ran("unmerged listing");
        const ParentUpdate update =
            manager.updateFromParent(worktree, project, GitRef("main"), {"later.txt"});
        EXPECT_EQ(update.changedFiles, std::vector<std::string>{"later.txt"});
        ran("update from parent");
        // The ship makes folders of its own in the repository from this (root) process, which a
        // git of another user could not write in; as that user it is left out.
        if (GetParam() == Host::normalUser) return;
        const IntegrationResult shipped =
            manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship");
        EXPECT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
        EXPECT_EQ(hostGit.checked({"show", "main:agent.txt"}, root.string()), "new");
        ran("integrate");
    }

    // The same payload does run under a git that finds its folders through the worktree: the
    // fixture shows the fault it guards against.
    void expectDiscoveringGitRunsIt() {
        hostGit.run({"status", "--porcelain"}, worktree.path);
        EXPECT_TRUE(ran()) << "the payload never ran, so the case shows nothing";
    }

    GitWorktreeManager manager() const { return GitWorktreeManager(hostGit); }

    GitRunner hostGit;
    fs::path marker;
    fs::path root;
    fs::path privateDir;
    Project project;
    Worktree worktree;
};

TEST_P(WorktreeConfinement, ARewrittenDotGitNamingTheAgentsGitFolderRunsNothing) {
    makeChat();
    const fs::path agentDir = tmp / "agent" / "gitdir";
    fs::copy(privateDir, agentDir, fs::copy_options::recursive);
    writeFile(agentDir / "commondir", agentCommonFolder().string() + "\n");
    writeFile(fs::path(worktree.path) / ".git", "gitdir: " + agentDir.string() + "\n");
    handToHost();

    runHostOperations();
    EXPECT_FALSE(ran()) << readFile(marker);
    expectDiscoveringGitRunsIt();
}

TEST_P(WorktreeConfinement, APrivateFolderNamingAnotherCommonFolderIsRefused) {
    makeChat();
    writeFile(privateDir / "commondir", agentCommonFolder().string() + "\n");
    handToHost();

    // git would take the chat's refs there, whatever GIT_COMMON_DIR says, so nothing runs.
    GitWorktreeManager manager(hostGit);
    const std::vector<std::function<void()>> operations{
        [&] { manager.status(worktree, project); },
        [&] { manager.diff(worktree, project, DiffOptions{.includeUntracked = true}); },
        [&] { manager.finalize(worktree, project, CommitOption::autoCommit("chat work")); },
        [&] { manager.unmergedFiles(worktree, project, GitRef("main")); },
        [&] { manager.updateFromParent(worktree, project, GitRef("main"), {"later.txt"}); },
        [&] { manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship"); },
        // git's own check before a removal runs a status there.
        [&] { manager.discard(worktree, project, false); },
        [&] { manager.reclaim(worktree, project); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " ran";
        } catch (const GitError& e) {
            EXPECT_NE(e.as<GitError::NotAGitRepo>(), nullptr) << "operation " << i << ": " << e.what();
        }
    }
    EXPECT_FALSE(ran()) << readFile(marker);
    expectDiscoveringGitRunsIt();
}

// Each command a chat's own configuration can name for the host's git, with the name it leaves
// in the marker when it runs: the hook folder's, a filter, both kinds of diff driver and the
// external diff, a merge driver and the signing program.
std::string worktreeCommands(const fs::path& agent) {
    const auto script = [&](const std::string& name, const std::string& body) {
        writeScript(agent / name, "'" + (agent / "mark").string() + "' " + name + "\n" + body);
        return (agent / name).string();
    };
    return "[core]\n\tfsmonitor = " + (agent / "hooks" / "fsmonitor").string() +
           "\n\thooksPath = " + (agent / "hooks").string() +
           "\n[filter \"x\"]\n\tclean = " + script("filter", "exec cat\n") +
           "\n\tsmudge = " + (agent / "filter").string() +
           "\n\trequired = true\n[diff \"x\"]\n\tcommand = " + script("diff-command", "") +
           "\n[diff \"y\"]\n\ttextconv = " + script("textconv", "exec cat \"$1\"\n") +
           "\n[diff]\n\texternal = " + script("diff-external", "") +
           "\n[merge \"x\"]\n\tdriver = " + script("merge-driver", "") +
           " %O %A %B\n[gpg]\n\tprogram = " + script("gpg", "exit 1\n") + "\n[commit]\n\tgpgSign = true\n";
}

TEST_P(WorktreeConfinement, TheWorktreesOwnConfigRunsNothing) {
    // The user's repository reads per-worktree configuration; the chat's is the sandbox's, which
    // can hold the commands itself or name a file that does, also behind a condition that only
    // a git resolving it for the worktree's own folder can decide.
    struct Case {
        const char* label;
        std::string (*configuration)(const fs::path& commands);
    };
    const std::vector<Case> cases{
        {"the keys themselves", nullptr},
        {"an include",
         [](const fs::path& commands) { return "[include]\n\tpath = " + commands.string() + "\n"; }},
        {"an includeIf",
         [](const fs::path& commands) {
             return "[includeIf \"gitdir:/\"]\n\tpath = " + commands.string() + "\n";
         }},
    };
    const std::vector<std::string> payload{"fsmonitor",     "pre-commit", "filter",       "diff-command",
                                           "diff-external", "textconv",   "merge-driver", "gpg"};
    // A chat whose every file, README included, has a filter and a merge driver, with diff
    // drivers of both kinds and a commit on main that it merges with, over its own edit.
    const auto plant = [&](const Case& c) {
        if (GetParam() == Host::normalUser) chownTree(tmp, ::geteuid());
        fs::remove_all(tmp / "repo");
        fs::remove(marker);
        makeChat();
        commitFile(root, "shared.txt", "0\n1\n", "main edits the shared file too");
        git(root, {"config", "core.repositoryformatversion", "1"});
        git(root, {"config", "extensions.worktreeConfig", "true"});
        const std::string commands = worktreeCommands(tmp / "agent");
        writeFile(tmp / "agent" / "commands.config", commands);
        writeFile(privateDir / "config.worktree",
                  c.configuration ? c.configuration(tmp / "agent" / "commands.config") : commands);
        writeFile(fs::path(worktree.path) / ".gitattributes",
                  "* filter=x merge=x\n*.txt diff=x\n*.dat diff=y\n");
        writeFile(fs::path(worktree.path) / "agent.dat", "data\n");
        handToHost();
    };
    // Every file newer than git last saw it, so that whatever git runs next must read each one
    // through the filter.
    int hours = 0;
    const auto touchEveryFile = [&] {
        ++hours;
        if (!fs::exists(worktree.path)) return;
        for (const auto& entry : fs::recursive_directory_iterator(worktree.path))
            if (entry.is_regular_file() && entry.path().filename() != ".git")
                fs::last_write_time(entry.path(),
                                    fs::file_time_type::clock::now() + std::chrono::hours(hours));
    };
    const auto markers = [&] {
        std::vector<std::string> lines;
        if (!ran()) return lines;
        std::istringstream text(readFile(marker));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        fs::remove(marker);
        return lines;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The control: git that finds its folders through the worktree, as the sandbox's own git
        // does, runs every command of the payload.
        plant(c);
        touchEveryFile();
        for (const std::vector<std::string>& step :
             std::vector<std::vector<std::string>>{{"add", "-A"},
                                                   {"diff", "--cached"},
                                                   {"diff", "--cached", "--no-ext-diff"},
                                                   {"commit", "-q", "--no-gpg-sign", "-m", "agent"},
                                                   {"commit", "-q", "--allow-empty", "-m", "signed"},
                                                   {"merge", "--no-edit", "--no-gpg-sign", "main"},
                                                   {"status", "--porcelain"}})
            hostGit.run(step, worktree.path);
        const std::vector<std::string> fired = markers();
        for (const std::string& name : payload)
            EXPECT_THAT(fired, Contains(name))
                << "the payload's " << name << " never ran, so it shows nothing";

        // The host's operations, each with every file to be read again, and then a discard once
        // the chat is merged, whose removal checks the folder with a status of git's own.
        plant(c);
        std::size_t left = 0;
        const auto check = [&](const std::string& operation) {
            const std::vector<std::string> found = markers();
            EXPECT_THAT(found, ::testing::IsEmpty()) << "after " << operation;
            left += found.size();
            touchEveryFile();
        };
        touchEveryFile();
        runHostOperations(check);
        hostGit.checked({"merge", "-q", "--no-edit", worktree.branch}, root.string());
        touchEveryFile();
        GitWorktreeManager(hostGit).discard(worktree, project, false);
        EXPECT_FALSE(fs::exists(worktree.path));
        check("discard");
        RecordProperty(std::string("escape markers, ") + c.label, static_cast<int>(left));
    }
}

// A repository the agent makes inside its worktree, with a clean filter of its own that git
// runs whenever it must read "f" there: git looks into a nested repository with that
// repository's configuration. "f" is left with a newer time than its index entry, so that any
// status inside the repository has to read it through the filter.
void plantNestedRepository(const fs::path& worktree, const fs::path& gitFolder, const fs::path& filter,
                           bool pointer) {
    const fs::path sub = worktree / "sub";
    fs::create_directories(sub);
    const auto agentGit = [&](const std::vector<std::string>& arguments) {
        return GitRunner().checked(arguments, sub.string());
    };
    if (pointer)
        agentGit({"init", "-q", "--separate-git-dir", gitFolder.string()});
    else
        agentGit({"init", "-q"});
    agentGit({"config", "user.name", "Agent"});
    agentGit({"config", "user.email", "agent@example.invalid"});
    agentGit({"config", "filter.x.clean", filter.string()});
    writeFile(sub / ".gitattributes", "* filter=x\n");
    writeFile(sub / "f", "agent\n");
    agentGit({"add", "-A"});
    agentGit({"commit", "-q", "-m", "nested"});
    fs::last_write_time(sub / "f", fs::last_write_time(sub / "f") + std::chrono::hours(1));
}

TEST_P(WorktreeConfinement, ANestedRepositoryIsNeverEnteredNorRecorded) {
    enum class Staged { no, byAgent, committedByAgent };
    struct Case {
        const char* label;
        bool pointer;           // "sub/.git" a pointer to a folder elsewhere, else a folder
        Staged staged;          // what the agent did with the gitlink in its sandbox
        bool modulesIgnoreNone; // a ".gitmodules" that turns the submodule back on for diff and status
    };
    const std::vector<Case> cases{
        {"a folder with .git", false, Staged::no, false},
        {"a .git pointer", true, Staged::no, false},
        {"a gitlink the agent staged", false, Staged::byAgent, false},
        {"a staged gitlink named in .gitmodules", true, Staged::byAgent, true},
        {"a gitlink the agent committed", false, Staged::committedByAgent, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (GetParam() == Host::normalUser) chownTree(tmp, ::geteuid());
        fs::remove_all(tmp / "repo");
        fs::remove_all(tmp / "agent" / "sub-git");
        makeChat();
        writeScript(tmp / "agent" / "filter",
                    "'" + (tmp / "agent" / "mark").string() + "' filter\nexec cat\n");
        plantNestedRepository(worktree.path, tmp / "agent" / "sub-git", tmp / "agent" / "filter", c.pointer);
        if (c.modulesIgnoreNone)
            writeFile(fs::path(worktree.path) / ".gitmodules",
                      "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
        if (c.staged == Staged::byAgent) git(worktree.path, {"add", "-A"});
        if (c.staged == Staged::committedByAgent) {
            git(worktree.path, {"add", "--", "sub", ".gitmodules"});
            git(worktree.path, {"commit", "-q", "-m", "agent's gitlink"});
        }
        // The agent's own git ran its filter in its sandbox; from here only the host's may run.
        fs::remove(marker);
        handToHost();

        GitWorktreeManager manager(hostGit);
        EXPECT_TRUE(manager.status(worktree, project).isDirty);
        EXPECT_THAT(manager.diff(worktree, project, DiffOptions{.includeUntracked = true}).files,
                    Contains(Field(&FileDiff::path, "agent.txt")));
        EXPECT_THAT(manager.unmergedFiles(worktree, project, GitRef("main")), Contains("agent.txt"));
        const std::string headBefore = hostGit.checked({"rev-parse", worktree.branch}, root.string());
        try {
            manager.finalize(worktree, project, CommitOption::autoCommit("chat work"));
            ADD_FAILURE() << "the nested repository was committed";
        } catch (const GitError& e) {
            const auto* failed = e.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << e.what();
            EXPECT_THAT(failed->stderr, ::testing::HasSubstr("sub")) << failed->stderr;
        }
        EXPECT_EQ(hostGit.checked({"rev-parse", worktree.branch}, root.string()), headBefore);
        // A ship commits and integrates in one call, which asks once: the same refusal.
        const std::string mainBefore = hostGit.checked({"rev-parse", "main"}, root.string());
        try {
            manager.finalizeAndIntegrate(worktree, project, CommitOption::autoCommit("chat work"), {},
                                         GitRef("main"), IntegrationStrategy::squash, "ship");
            ADD_FAILURE() << "the nested repository was shipped";
        } catch (const GitError& e) {
            const auto* failed = e.as<GitError::CommandFailed>();
            ASSERT_NE(failed, nullptr) << e.what();
            EXPECT_THAT(failed->stderr, ::testing::HasSubstr("sub")) << failed->stderr;
        }
        EXPECT_EQ(hostGit.checked({"rev-parse", worktree.branch}, root.string()), headBefore);
        EXPECT_EQ(hostGit.checked({"rev-parse", "main"}, root.string()), mainBefore);
        // Whether these succeed with the agent's changes left staged is not the point: that they
        // run nothing of the agent's is.
        const auto attempt = [](const std::function<void()>& operation) {
            try {
                operation();
            } catch (const GitError&) {
            }
        };
        attempt([&] { manager.updateFromParent(worktree, project, GitRef("main"), {"later.txt"}); });
        if (GetParam() == Host::testUser)
            attempt([&] {
                manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship");
            });
        manager.status(worktree, project);
        EXPECT_FALSE(ran()) << readFile(marker);

        // The fixture shows the fault: recorded, the repository is looked into by a plain status.
        if (c.staged == Staged::no) hostGit.run({"add", "-A"}, worktree.path);
        hostGit.run({"status", "--porcelain"}, worktree.path);
        EXPECT_TRUE(ran()) << "the filter never ran, so the case shows nothing";
    }
}

TEST_P(WorktreeConfinement, AFilterOfTheWorktreesOwnConfigRunsNothing) {
    makeChat();
    git(root, {"config", "core.repositoryformatversion", "1"});
    git(root, {"config", "extensions.worktreeConfig", "true"});
    writeScript(tmp / "agent" / "filter", "'" + (tmp / "agent" / "mark").string() + "' filter\nexec cat\n");
    // Through an included file too, and for a driver whose name holds a dot.
    writeFile(tmp / "agent" / "more.config",
              "[filter \"y.z\"]\n\tsmudge = " + (tmp / "agent" / "filter").string() +
                  "\n\tclean = " + (tmp / "agent" / "filter").string() + "\n\trequired = true\n");
    writeFile(privateDir / "config.worktree",
              "[filter \"x\"]\n\tclean = " + (tmp / "agent" / "filter").string() +
                  "\n\trequired = true\n[include]\n\tpath = " + (tmp / "agent" / "more.config").string() +
                  "\n");
    writeFile(fs::path(worktree.path) / ".gitattributes", "*.txt filter=x\nlater.txt filter=y.z\n");
    handToHost();

    runHostOperations();
    EXPECT_FALSE(ran()) << readFile(marker);
    writeFile(fs::path(worktree.path) / "again.txt", "again\n");
    hostGit.run({"add", "-A"}, worktree.path);
    EXPECT_TRUE(ran()) << "the filter never ran, so the case shows nothing";
}

// Calls `plant` once, right after the ship's scratch worktree `scratch` has been added, as a
// process the agent left running in its sandbox would find it; watching ends with the scope.
class ScratchWatch {
public:
    ScratchWatch(const fs::path& scratch, std::function<void()> plant) {
        setGitRunObserver([scratch = scratch.string(), plant = std::move(plant),
                           done = std::make_shared<bool>(false)](std::uint64_t, const GitRunRecord& run) {
            const auto& a = run.arguments;
            if (*done || a.size() < 2 || a[0] != "worktree" || a[1] != "add" ||
                std::find(a.begin(), a.end(), scratch) == a.end())
                return;
            *done = true;
            plant();
        });
    }
    ~ScratchWatch() { setGitRunObserver({}); }
};

TEST_P(WorktreeConfinement, TheShipsScratchWorktreeRewrittenWhileItShipsRunsNothing) {
    if (GetParam() == Host::normalUser) GTEST_SKIP() << "the ship makes its folders as this process's user";
    // What the agent's left-behind process writes once the scratch worktree `at` stands, with its
    // private folder `record`: a ".git" naming a git folder of its own, or, where the repository
    // reads worktree configuration, that worktree's own configuration naming its commands (which
    // the agent commits the attributes for).
    struct Case {
        const char* label;
        bool worktreeConfig;
        std::function<void(const fs::path& at, const fs::path& record)> plant;
    };
    const std::vector<Case> cases{
        {"a rewritten .git", false,
         [&](const fs::path& at, const fs::path& record) {
             const fs::path agentDir = tmp / "agent" / "scratch-gitdir";
             fs::remove_all(agentDir);
             fs::remove_all(tmp / "agent" / "common");
             fs::copy(record, agentDir, fs::copy_options::recursive);
             writeFile(agentDir / "commondir", agentCommonFolder().string() + "\n");
             writeFile(at / ".git", "gitdir: " + agentDir.string() + "\n");
         }},
        {"the scratch worktree's own configuration", true,
         [&](const fs::path&, const fs::path& record) {
             writeFile(record / "config.worktree", worktreeCommands(tmp / "agent"));
         }},
    };
    const auto markers = [&] {
        const std::string text = ran() ? readFile(marker) : std::string();
        fs::remove(marker);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / "repo");
        makeChat();
        if (c.worktreeConfig) {
            git(root, {"config", "core.repositoryformatversion", "1"});
            git(root, {"config", "extensions.worktreeConfig", "true"});
            writeFile(fs::path(worktree.path) / ".gitattributes", "* filter=x merge=x\n");
        }
        GitWorktreeManager manager(hostGit);
        manager.finalize(worktree, project, CommitOption::autoCommit("chat work"));

        // The control: the same plant in a worktree git finds through its ".git", as the
        // ship's once did.
        const fs::path control = tmp / "control-scratch";
        git(root, {"worktree", "add", "-q", "--detach", control.string(), "main"});
        c.plant(control, root / ".git" / "worktrees" / "control-scratch");
        hostGit.run({"merge", "--squash", worktree.branch}, control.string());
        hostGit.run({"commit", "-q", "-m", "control"}, control.string());
        EXPECT_FALSE(markers().empty()) << "the plant never ran under plain git, so it shows nothing";
        fs::remove_all(control);
        git(root, {"worktree", "prune"});

        const fs::path scratch = root / ".git" / "morvane-ship" / "main";
        const ScratchWatch watch(scratch, [&] { c.plant(scratch, root / ".git" / "worktrees" / "main"); });
        const IntegrationResult shipped =
            manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship");
        EXPECT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
        EXPECT_EQ(git(root, {"show", "main:agent.txt"}), "new");
        EXPECT_EQ(markers(), "");
    }
}

TEST_P(WorktreeConfinement, ALinkWhereTheShipOrTheExcludeFileWritesIsNeverFollowed) {
    if (GetParam() == Host::normalUser) GTEST_SKIP() << "the ship makes its folders as this process's user";
    makeChat();
    manager().finalize(worktree, project, CommitOption::autoCommit("chat work"));
    // The user's own folder and file, which links in the common folder point at.
    const fs::path users = tmp / "users";
    writeFile(users / "main" / "keep.txt", "the user's\n");
    writeFile(users / "notes", "the user's notes\n");
    fs::create_directory_symlink(users, root / ".git" / "morvane-ship");
    fs::remove(root / ".git" / "info" / "exclude");
    fs::create_symlink(users / "notes", root / ".git" / "info" / "exclude");
    // The links do lead there: writing or removing through them would reach the user's files.
    ASSERT_TRUE(
        fs::equivalent(root / ".git" / "morvane-ship" / "main" / "keep.txt", users / "main" / "keep.txt"));

    const IntegrationResult shipped =
        manager().integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship");
    EXPECT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_EQ(git(root, {"show", "main:agent.txt"}), "new");
    manager().create(SessionID("s2"), project, GitRef("main"), "another");

    EXPECT_EQ(readFile(users / "main" / "keep.txt"), "the user's\n");
    EXPECT_EQ(readFile(users / "notes"), "the user's notes\n");
    EXPECT_FALSE(fs::is_symlink(root / ".git" / "morvane-ship"));
    EXPECT_FALSE(fs::is_symlink(root / ".git" / "info" / "exclude"));
    EXPECT_EQ(readFile(root / ".git" / "info" / "exclude"), "the user's notes\n.morvane/\n");

    // A link in place of the whole info folder goes the same way.
    fs::remove_all(root / ".git" / "info");
    fs::create_directories(users / "info");
    fs::create_directory_symlink(users / "info", root / ".git" / "info");
    manager().create(SessionID("s3"), project, GitRef("main"), "third");
    EXPECT_TRUE(fs::is_empty(users / "info"));
    EXPECT_EQ(readFile(root / ".git" / "info" / "exclude"), ".morvane/\n");
}

TEST_P(WorktreeConfinement, AWorktreeConfigurationThatReroutesARemoteStopsThePush) {
    makeChat();
    const fs::path remote = tmp / "remote.git";
    git(tmp, {"init", "-q", "--bare", remote.string()});
    git(root, {"remote", "add", "origin", remote.string()});
    git(root, {"config", "core.repositoryformatversion", "1"});
    git(root, {"config", "extensions.worktreeConfig", "true"});
    const std::string mark = (tmp / "agent" / "mark").string();
    // Each way a push can be sent through a program of the agent's, where no key can be set back.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a push address", "[remote \"origin\"]\n\tpushurl = ext::" + mark + " pushurl\n"},
        {"a rewritten address",
         "[url \"ext::" + mark + " insteadof \"]\n\tinsteadOf = " + remote.string() + "\n"},
        {"a push rewrite",
         "[url \"ext::" + mark + " pushinsteadof \"]\n\tpushInsteadOf = " + remote.string() + "\n"},
    };
    GitWorktreeManager(GitRunner()).finalize(worktree, project, CommitOption::autoCommit("chat work"));
    for (const auto& [label, routes] : cases) {
        SCOPED_TRACE(label);
        writeFile(privateDir / "config.worktree", routes + "[protocol \"ext\"]\n\tallow = always\n");
        handToHost();
        hostGit.run({"push", "origin", "HEAD:refs/heads/control"}, worktree.path);
        EXPECT_TRUE(ran()) << "the push never reached the agent's program, so the case shows nothing";
        fs::remove(marker);

        try {
            manager().createPR(worktree, project, GitRef("main"), "title", "body");
            ADD_FAILURE() << "the push went ahead";
        } catch (const GitError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("config.worktree")) << e.what();
        }
        EXPECT_FALSE(ran()) << readFile(marker);
        if (GetParam() == Host::normalUser) chownTree(tmp, ::geteuid());
    }
    // Without the rerouting the chat's other settings stay, and a transport that runs a command
    // of its own stays off even where the worktree allows it.
    writeFile(privateDir / "config.worktree", "[protocol \"ext\"]\n\tallow = always\n");
    handToHost();
    const GitRunner confined =
        hostGit.confinedTo(*GitDirResolver::worktreeConfinement(root.string(), worktree.path));
    const auto pushed =
        confined.run({"push", "ext::" + mark + " direct", "HEAD:refs/heads/x"}, worktree.path);
    EXPECT_NE(pushed.status, 0);
    EXPECT_FALSE(ran()) << readFile(marker);
}

TEST_P(WorktreeConfinement, HooksAChatCommitsNeverRunOnTheHost) {
    if (GetParam() == Host::normalUser) GTEST_SKIP() << "the ship makes its folders as this process's user";
    // The user keeps hooks in the work tree, as many repositories do; the chat rewrites them.
    const std::vector<std::string> hooks{"pre-commit",    "commit-msg", "post-commit",
                                         "post-checkout", "post-merge", "reference-transaction"};
    const auto writeHooks = [&](const fs::path& tree, const std::string& whose) {
        for (const std::string& hook : hooks)
            writeScript(tree / ".githooks" / hook,
                        "exec '" + (tmp / "agent" / "mark").string() + "' " + whose + "-" + hook + "\n");
    };
    const auto markers = [&] {
        const std::string text = ran() ? readFile(marker) : std::string();
        fs::remove(marker);
        return text;
    };
    root = makeRepo(tmp / "repo");
    writeHooks(root, "user");
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "the user's hooks"});
    git(root, {"config", "core.hooksPath", ".githooks"});
    project.id = ProjectID("p1");
    project.name = "Repo";
    project.rootPath = root.string();
    project.defaultBranch = GitRef("main");
    GitWorktreeManager manager(hostGit);
    worktree = manager.create(SessionID("s1"), project, GitRef("main"), "chat");
    EXPECT_THAT(markers(), ::testing::HasSubstr("user-post-checkout")) << "the user's hooks run as before";
    writeHooks(worktree.path, "chat");
    writeFile(fs::path(worktree.path) / "agent.txt", "new\n");

    // The control: plain git in the chat's worktree runs what the chat wrote.
    hostGit.run({"commit", "-q", "--allow-empty", "-m", "control"}, worktree.path);
    EXPECT_THAT(markers(), ::testing::HasSubstr("chat-pre-commit"))
        << "the chat's hooks never ran under plain git";
    git(fs::path(worktree.path), {"reset", "-q", "--soft", "HEAD~1"});
    markers();

    std::string seen;
    const auto after = [&](const std::string& operation) {
        const std::string found = markers();
        EXPECT_THAT(found, ::testing::Not(::testing::HasSubstr("chat-"))) << "after " << operation;
        seen += found;
    };
    manager.finalize(worktree, project, CommitOption::autoCommit("chat work"));
    after("finalize");
    const IntegrationResult shipped =
        manager.integrate(worktree, project, GitRef("main"), IntegrationStrategy::squash, "ship");
    ASSERT_NE(shipped.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_EQ(git(root, {"show", "main:agent.txt"}), "new");
    // The ship brought the chat's hooks into the user's checkout.
    ASSERT_THAT(readFile(root / ".githooks" / "pre-commit"), ::testing::HasSubstr("chat-pre-commit"));
    after("ship");
    EXPECT_THAT(seen, ::testing::HasSubstr("user-pre-commit")) << "the user's hooks ran on the ship's commit";

    const Worktree second = manager.create(SessionID("s2"), project, GitRef("main"), "second");
    after("another chat's creation");
    // A squashed chat's branch is no merged one: its discard is forced.
    manager.discard(worktree, project, true);
    after("discard");
    writeHooks(second.path, "chat");
    manager.finalize(second, project, CommitOption::autoCommit("second chat's work"));
    const std::string bundle = (tmp / "second.bundle").string();
    manager.createTransferBundle(second, project, {}, bundle);
    manager.discardAfterTransfer(second, project);
    after("a transfer away");
    const Worktree back =
        manager.createFromTransfer(bundle, second.branch, second.baseSHA, (tmp / "back").string(), project);
    EXPECT_TRUE(fs::exists(fs::path(back.path) / "agent.txt"));
    after("a transfer back");
    EXPECT_THAT(seen, ::testing::HasSubstr("user-post-checkout")) << "the user's hooks ran throughout";

    // Once the user changes the folder themselves, the copy follows it.
    writeHooks(root, "edited");
    manager.create(SessionID("s3"), project, GitRef("main"), "third");
    EXPECT_THAT(markers(), ::testing::HasSubstr("edited-post-checkout"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, WorktreeConfinement, ::testing::Values(Host::testUser, Host::normalUser),
                         [](const auto& info) {
                             return info.param == Host::testUser ? std::string("AsTestUser")
                                                                 : std::string("AsNormalUser");
                         });

// The runner's side: which runs are held to the recorded folders, and what they keep.
class ConfinedRunner : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        ChatWorktree made = makeChatWorktree("chat", "morvane/chat");
        root = made.root;
        wt = made.dir;
        auto confinement = GitDirResolver::worktreeConfinement(root.string(), wt.string());
        ASSERT_TRUE(confinement);
        confined = GitRunner().confinedTo(*confinement);
        // Points a discovering git somewhere else entirely.
        writeFile(wt / ".git", "gitdir: " + (tmp / "elsewhere").string() + "\n");
    }

    std::string output(const fs::path& folder, const std::vector<std::string>& arguments,
                       const GitRunner::Environment& env = {}) const {
        return confined.checked(arguments, folder.string(), env, {0, 1});
    }

    fs::path root;
    fs::path wt;
    GitRunner confined;
};

TEST_F(ConfinedRunner, RunsInTheWorktreeTakeTheRecordedFoldersAndNeutralSettings) {
    fs::create_directories(wt / "sub");
    struct Case {
        fs::path folder;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::string common = (root / ".git").string();
    const std::vector<Case> cases{
        {wt, {"rev-parse", "--git-dir"}, common + "/worktrees/chat"},
        {wt, {"rev-parse", "--git-common-dir"}, common},
        {wt, {"rev-parse", "--show-toplevel"}, wt.string()},
        {wt / "sub", {"rev-parse", "--show-prefix"}, "sub/"},
        {wt, {"config", "--get", "core.hooksPath"}, "/dev/null"},
        {wt, {"config", "--get", "core.fsmonitor"}, ""},
        // The user's checkout is not the chat's: its own settings and hooks stay.
        {root, {"rev-parse", "--git-dir"}, ".git"},
        {root, {"config", "--get", "core.hooksPath"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output(c.folder, c.arguments), c.expected) << c.folder << " " << c.arguments.back();
}

// What a confined run reaches is what the chat's sandbox can: a file of the user's is not there,
// whether named outright, through a link or through a folder swapped for one.
TEST_F(ConfinedRunner, ARunReachesNoFileOfTheUsersOutsideTheRepository) {
    const fs::path secrets = tmp / "user";
    fs::create_directories(secrets);
    writeFile(secrets / "id_rsa", "the user's key\n");
    fs::create_directory_symlink(secrets, wt / "swapped");
    const std::vector<std::string> paths{(secrets / "id_rsa").string(), "swapped/id_rsa"};
    const auto diff = [](const std::string& path) {
        return std::vector<std::string>{"diff", "--no-index", "--no-ext-diff", "--", "/dev/null", path};
    };
    for (const std::string& path : paths) {
        // The control: git outside the view reads it (from outside any repository, since the
        // worktree's ".git" leads nowhere).
        EXPECT_THAT(GitRunner().run(diff((wt / path).string()), tmp.string()).stdout,
                    ::testing::HasSubstr("the user's key"))
            << path;
        const GitCommandResult viewed = confined.run(diff(path), wt.string());
        EXPECT_THAT(viewed.stdout + viewed.stderr, ::testing::Not(::testing::HasSubstr("the user's key")))
            << path;
    }
}

TEST_F(ConfinedRunner, GitWritesNothingThroughALinkTheSandboxPutInThePrivateFolder) {
    const fs::path privateFolder = root / ".git" / "worktrees" / "chat";
    const fs::path notes = tmp / "user" / "notes.txt";
    const fs::path config = tmp / "user" / "config";
    writeFile(notes, "mine\n");
    writeFile(config, "[core]\n");
    fs::create_directories(privateFolder / "logs");
    fs::remove(privateFolder / "logs" / "HEAD");
    fs::create_symlink(notes, privateFolder / "logs" / "HEAD");
    fs::create_symlink(config, privateFolder / "COMMIT_EDITMSG");
    writeFile(wt / "work.txt", "work\n");
    confined.checked({"add", "-A"}, wt.string());
    confined.run({"commit", "-m", "the chat's work"}, wt.string());
    EXPECT_EQ(readFile(notes), "mine\n");
    EXPECT_EQ(readFile(config), "[core]\n");
    EXPECT_TRUE(fs::is_symlink(privateFolder / "logs" / "HEAD"));
}

TEST_F(ConfinedRunner, TheUsersOwnSettingsComeAlongButSigning) {
    writeFile(home / ".gitconfig",
              "[user]\n\tname = From Home\n[commit]\n\tgpgSign = true\n[diff]\n\trenames = copies\n");
    // The repository's own identity wins over the user's, as it does outside.
    EXPECT_EQ(output(wt, {"config", "--get", "user.name"}), "Test");
    EXPECT_EQ(output(wt, {"config", "--get", "diff.renames"}), "copies");
    EXPECT_EQ(output(wt, {"config", "--get", "commit.gpgSign"}), "");
    // Read again once the file changes.
    writeFile(home / ".gitconfig", "[diff]\n\trenames = false\n");
    EXPECT_EQ(output(wt, {"config", "--get", "diff.renames"}), "false");
}

TEST_F(ConfinedRunner, AnIndexFileOfTheEnginesOwnIsReachable) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    const GitRunner::Environment index{{"GIT_INDEX_FILE", (scratch / "index").string()}};
    writeFile(wt / "staged.txt", "staged\n");
    confined.checked({"read-tree", "HEAD"}, wt.string(), index);
    confined.checked({"add", "-A"}, wt.string(), index);
    const std::string tree = confined.checked({"write-tree"}, wt.string(), index);
    EXPECT_TRUE(fs::exists(scratch / "index"));
    EXPECT_THAT(confined.checked({"ls-tree", "--name-only", tree}, wt.string()),
                ::testing::HasSubstr("staged.txt"));
}

TEST_F(ConfinedRunner, TheCallersCommandSettingsAreKeptAndCannotUndoTheNeutralOnes) {
    const GitRunner::Environment env{{"GIT_CONFIG_COUNT", "2"},
                                     {"GIT_CONFIG_KEY_0", "credential.helper"},
                                     {"GIT_CONFIG_VALUE_0", "kept"},
                                     {"GIT_CONFIG_KEY_1", "core.hooksPath"},
                                     {"GIT_CONFIG_VALUE_1", (tmp / "hooks").string()}};
    EXPECT_EQ(output(wt, {"config", "--get", "credential.helper"}, env), "kept");
    EXPECT_EQ(output(wt, {"config", "--get", "core.hooksPath"}, env), "/dev/null");
}

TEST_F(ConfinedRunner, TheWorktreesOwnCommandsGiveWayToTheUsersWhileItsOtherSettingsStay) {
    git(root, {"config", "core.repositoryformatversion", "1"});
    git(root, {"config", "extensions.worktreeConfig", "true"});
    const fs::path marker = tmp / "ran";
    writeScript(tmp / "agent", "echo \"$1\" >> '" + marker.string() + "'\n");
    const std::string agent = (tmp / "agent").string();
    // The user's own commands, which stay whatever the worktree says.
    git(root, {"config", "credential.https://user.invalid.helper",
               "!f() { echo username=user; echo password=secret; }; f"});
    git(root, {"config", "gpg.program", "/usr/bin/users-gpg"});
    git(root, {"config", "filter.lfs.process", "git-lfs filter-process"});
    git(root, {"config", "merge.users.driver", "users-merge %O %A %B"});
    writeFile(root / ".git" / "worktrees" / "chat" / "config.worktree",
              "[credential]\n\thelper = !'" + agent + "' credential\n[gpg]\n\tprogram = " + agent +
                  "\n[gpg \"ssh\"]\n\tprogram = " + agent + "\n\tdefaultKeyCommand = " + agent +
                  "\n[commit]\n\tgpgSign\n[core]\n\tsshCommand = " + agent + "\n\taskPass = " + agent +
                  "\n\tpager = " + agent + "\n\teditor = " + agent +
                  "\n\tsparseCheckout = true\n[filter \"lfs\"]\n\tprocess = " + agent +
                  "\n[merge \"users\"]\n\tdriver = " + agent + "\n[merge \"agents\"]\n\tdriver = " + agent +
                  "\n[remote \"origin\"]\n\treceivepack = " + agent + "\n[user]\n\tname = Agent\n");
    const auto* ssh = std::getenv("GIT_SSH");
    const auto* askpass = std::getenv("SSH_ASKPASS");
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"config", "--get", "gpg.program"}, "/usr/bin/users-gpg"},
        {{"config", "--get", "gpg.ssh.program"}, "ssh-keygen"},
        {{"config", "--get", "gpg.ssh.defaultKeyCommand"}, "false"},
        {{"config", "--type=bool", "--get", "commit.gpgSign"}, "false"},
        {{"config", "--get", "core.sshCommand"}, ssh ? "'" + std::string(ssh) + "'" : "ssh"},
        {{"config", "--get", "core.askPass"}, askpass ? askpass : ""},
        {{"config", "--get", "filter.lfs.process"}, "git-lfs filter-process"},
        {{"config", "--get", "merge.users.driver"}, "users-merge %O %A %B"},
        {{"config", "--get", "merge.agents.driver"},
         "git merge-file --marker-size=%L -L %P -L %P -L %P %A %O %B"},
        {{"config", "--get", "remote.origin.receivepack"}, "git-receive-pack"},
        {{"var", "GIT_PAGER"}, "cat"},
        {{"var", "GIT_EDITOR"}, ":"},
        // What is no command is the worktree's to set.
        {{"config", "--get", "core.sparseCheckout"}, "true"},
        {{"config", "--get", "user.name"}, "Agent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output(wt, c.arguments), c.expected) << c.arguments.back();

    // The helpers git asks are the user's alone, also for a host the user's helper is not for.
    const auto fill = [&](const GitRunner& runner, const std::string& host,
                          const GitRunner::Environment& env) {
        const fs::path request = tmp / "request";
        const fs::path answer = tmp / "answer";
        writeFile(request, "protocol=https\nhost=" + host + "\n\n");
        runner.runRedirected({"credential", "fill"}, wt.string(), env, request, answer);
        return readFile(answer);
    };
    EXPECT_THAT(fill(confined, "user.invalid", {}), ::testing::HasSubstr("username=user\n"));
    fill(confined, "example.invalid", {});
    EXPECT_FALSE(fs::exists(marker)) << readFile(marker);
    // The fixture shows the fault: a git that reads the worktree's settings as they stand asks
    // the sandbox's helper.
    fill(GitRunner(), "example.invalid",
         {{"GIT_DIR", (root / ".git" / "worktrees" / "chat").string()}, {"GIT_WORK_TREE", wt.string()}});
    EXPECT_TRUE(fs::exists(marker)) << "the sandbox's helper never ran, so the case shows nothing";
}

TEST_F(ConfinedRunner, TheRecordIsFoundWhateverGitNamedThePrivateFolder) {
    // A second worktree whose folder is also named "chat": git names its private folder "chat1".
    const fs::path other = tmp / "more" / "chat";
    git(root, {"worktree", "add", "-q", "-b", "second", other.string()});
    ASSERT_TRUE(fs::is_directory(root / ".git" / "worktrees" / "chat1"));

    const auto found = GitDirResolver::worktreeConfinement(root.string(), other.string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gitDir, (root / ".git" / "worktrees" / "chat1").string());
    EXPECT_EQ(found->commonDir, (root / ".git").string());
    EXPECT_EQ(found->workTree, other.string());

    // A folder the repository holds no record of gets nothing, and the manager refuses it.
    fs::create_directories(tmp / "stray");
    EXPECT_FALSE(GitDirResolver::worktreeConfinement(root.string(), (tmp / "stray").string()));
    Project project;
    project.rootPath = root.string();
    const Worktree stray{SessionID("s"), (tmp / "stray").string(), "morvane/stray", "", Date()};
    try {
        GitWorktreeManager(GitRunner()).status(stray, project);
        ADD_FAILURE() << "a worktree without a record was worked on";
    } catch (const GitError& e) {
        EXPECT_NE(e.as<GitError::NotAGitRepo>(), nullptr) << e.what();
    }
}

} // namespace
} // namespace morvane
