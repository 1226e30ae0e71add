// A project folder's move from start to end over real git: a repository with chat worktrees
// inside it and one outside, moved, cancelled at each point the job looks, and failed at each
// step that can fail, with the folders, git's links, the stored rows and the store's state
// checked after every ending.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Git/GitTestSupport.h"
#include "../Session/ScriptedBackend.h"
#include "AppStoreProjectRigSupport.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/MoveDiagnostics.h"
#include "MorvaneCore/Store/SQLite.h"

namespace morvane::move_job_tests {

namespace fs = std::filesystem;
using gittest::readFile;
using gittest::writeFile;
using testing::IdleBackend;
using testing::ProjectRig;

// Compared whole, since a cancelled move reports nothing further. failedUntouched below is used
// only as a prefix, because the cause of the failure follows it.
const std::string canceled = "Move canceled \u2014 the original is unchanged.";
const std::string failedUntouched = "Move failed; the original was left untouched. ";

// The linked worktrees `git worktree list --porcelain` names for the repository at `root`, in
// text order (git lists them in an order of its own).
std::vector<std::string> listedWorktrees(const std::string& porcelain, const fs::path& root) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    // Each entry opens with "worktree " (9 characters) and the path runs to the end of that line.
    // For "worktree /r\nHEAD ab\n\nworktree /r/w\n" with root /r, the first hit is at 0 and its
    // newline at 11, giving the 2 characters "/r", which are skipped as the main worktree; the
    // next hit at 21 ends at 34 and gives "/r/w".
    while ((at = porcelain.find("worktree ", at)) != std::string::npos) {
        const std::size_t end = porcelain.find('\n', at);
        std::string path =
            porcelain.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
        if (path != root.string()) paths.push_back(path);
        // A last line without a newline moves the position to the end of the text, so the next
        // search finds nothing and the loop ends.
        at = end == std::string::npos ? porcelain.size() : end;
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A project at src/project whose three chats work in worktrees inside it (one with uncommitted
// work and a native transcript) and a fourth in a worktree outside it; the chats run (have
// controllers) when the move starts. The store's blocking work runs on a loop of its own, so a
// test can stop the job between any two of its steps.
class ProjectMoveJob : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // Set before the rig is built, so that the move's log lands under the temporary folder,
        // where moveLog() reads it.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        oldRoot = makeRepo(tmp / "src" / "project");
        // Worktrees placed inside the repository would otherwise show up as untracked files in its
        // own status.
        writeFile(oldRoot / ".git" / "info" / "exclude", ".morvane/\n");
        for (const std::string name : {"one", "two", "three"}) {
            const fs::path worktree = oldRoot / ".morvane" / "worktrees" / name;
            // Each worktree gets a new branch, as git refuses to check out one branch in two
            // worktrees.
            git(oldRoot, {"worktree", "add", "-q", "-b", "morvane/" + name, worktree.string()});
            inside.push_back(worktree);
        }
        outside = tmp / "elsewhere" / "four";
        git(oldRoot, {"worktree", "add", "-q", "-b", "morvane/four", outside.string()});
        // One tracked file edited and one file git doesn't know: neither could be brought back by
        // a fresh checkout, so both must travel as plain files.
        writeFile(inside[0] / "README", "edited, not committed\n");
        writeFile(inside[0] / "notes.txt", "untracked\n");
        // Only the parent is created. The project's folder below it must stay absent, because a
        // move to a place that is taken is refused.
        fs::create_directories(tmp / "dest");
        newRoot = tmp / "dest" / "project";

        // Chats the move rebuilds get backends that never run, as those made below.
        rig = std::make_unique<ProjectRig>(
            testing::ProjectRigOptions{.backendFactory = [](const Session&) -> std::shared_ptr<AgentBackend> {
                return std::make_shared<IdleBackend>();
            }});
        project = testing::storedProject("p1", "Web", oldRoot.string());
        rig->database->saveProject(project);
        std::vector<fs::path> worktrees = inside;
        // The outside worktree goes last, so chat-0 to chat-2 are in the project and chat-3 is the
        // one whose stored path must survive a move.
        worktrees.push_back(outside);
        for (std::size_t i = 0; i < worktrees.size(); ++i) {
            Session chat = testing::chatRecord("chat-" + std::to_string(i), "p1");
            chat.worktreePath = worktrees[i].string();
            // This path is outside the project folder, so a move has to leave it as it is, unlike
            // the native path set below.
            chat.transcriptPath = (rig->transcriptsDir() / chat.id.rawValue() / "transcript.jsonl").string();
            if (i == 0) {
                // Only chat-0 has a native session. Its stored transcript path is inside the
                // worktree and must be rewritten, while the file made at the end of SetUp sits
                // under the home folder and must be copied.
                chat.backendSessionID = "native-1";
                chat.nativeTranscriptPath = (worktrees[i] / ".claude-native.jsonl").string();
            }
            rig->database->saveSession(chat);
            chats.push_back(chat);
        }
        // The rows are saved first, so that this load brings the project into the store before
        // controllers are added for its chats.
        rig->run(rig->store->loadProjects());
        for (const Session& chat : chats)
            rig->addController(chat);
        writeFile(nativeFile(inside[0]), "{\"native\":true}\n");
    }

    void TearDown() override {
        // The rig goes first, so the store is closed before the base fixture tears down what it
        // was using.
        rig.reset();
        GitTest::TearDown();
    }

    fs::path nativeFile(const fs::path& worktree) const {
        // The folder name is derived from the worktree's path, so a moved worktree is looked up in
        // a different folder. That is why a move has to carry this file over separately.
        return home / ".claude" / "projects" / SessionController::claudeProjectDirName(worktree.string()) /
               "native-1.jsonl";
    }

    std::shared_ptr<bool> startMove(const fs::path& parent) {
        // Returns without waiting. The flag turns true when the move has ended, so tests drain the
        // loops and then assert it before they look at the outcome.
        return rig->start(rig->store->projectRegistry().moveProject(project.id, parent.string()));
    }
    // Lets the job run, one piece of blocking work at a time, until its progress shows `phase`;
    // the work that phase handed off has not run yet then.
    void runUntilPhase(const std::string& phase) {
        // The phase is looked at before any blocking work is run, which is what leaves that
        // phase's work still queued on return. The bound turns a move that never gets there into a
        // failure instead of a hang.
        for (int step = 0; step < 10000; ++step) {
            rig->drainMainOnly();
            std::optional<std::string> shown;
            rig->onMainOnly([&] {
                if (auto progress = rig->store->projectRegistry().moveProgress(project.id))
                    shown = progress->phase;
            });
            if (shown == phase) return;
            // A loop that has run out of work counts as stopped and would run nothing more until
            // it is restarted.
            rig->blocking.restart();
            // Finding no work may only mean that the main loop has yet to post it, so the main
            // loop is drained and the poll tried once more. A second empty poll means the job
            // can't advance, and the loop gives up.
            if (rig->blocking.poll_one() == 0) {
                rig->drainMainOnly();
                rig->blocking.restart();
                if (rig->blocking.poll_one() == 0) break;
            }
        }
        FAIL() << "the move never showed " << phase;
    }
    void cancel() {
        // Runs on the main loop alone, so the request falls exactly between two pieces of blocking
        // work.
        rig->onMainOnly([&] { rig->store->projectRegistry().cancelMove(project.id); });
    }

    std::optional<std::string> lastError() {
        return rig->read([](AppStore& store) { return store.lastError(); });
    }
    Project storedProject() {
        for (const Project& p : rig->database->loadProjects())
            if (p.id == project.id) return p;
        // A missing row ends the test here with its reason, rather than letting it compare against
        // an empty project.
        throw std::logic_error("the project is gone from the store");
    }
    std::map<std::string, std::optional<std::string>> storedWorktrees() {
        // Keyed by chat ID, so the order in which the rows are loaded doesn't affect the
        // comparison.
        std::map<std::string, std::optional<std::string>> paths;
        for (const Session& s : rig->database->loadSessions(project.id))
            paths[s.id.rawValue()] = s.worktreePath;
        return paths;
    }
    std::map<std::string, std::optional<std::string>> originalWorktrees() const {
        std::map<std::string, std::optional<std::string>> paths;
        for (const Session& s : chats)
            paths[s.id.rawValue()] = s.worktreePath;
        return paths;
    }
    std::size_t runningChats() {
        return rig->read([&](AppStore& store) {
            std::size_t running = 0;
            // Counts only the fixture's own chats that have a controller, so the result equals
            // chats.size() exactly when none of them is still paused.
            for (const Session& chat : chats)
                running += store.controllers().contains(chat.id) ? 1 : 0;
            return running;
        });
    }
    std::string moveLog() { return readFile(tmp / "data" / "Morvane" / "VororAvaz.log"); }

    // Every ending but a finished move: the project where it was, whole, and nothing left over.
    void expectUntouched(const std::string& why) {
        SCOPED_TRACE(why);
        // The link itself is examined, not its target, so even a dangling symbolic link at the
        // destination counts as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(newRoot))) << "no copy left behind";
        EXPECT_EQ(readFile(inside[0] / "README"), "edited, not committed\n");
        EXPECT_EQ(readFile(inside[0] / "notes.txt"), "untracked\n");
        std::vector<std::string> expected;
        for (const fs::path& p : inside)
            expected.push_back(p.string());
        expected.push_back(outside.string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listedWorktrees(git(oldRoot, {"worktree", "list", "--porcelain"}), oldRoot), expected);
        // The listing above is the repository's view of its worktrees; this checks the link in the
        // other direction, from each worktree to its repository. Both can be redirected by a move,
        // and the outside worktree is shared by original and copy, so it is the one that must be
        // handed back. Canonical paths keep symbolic links in the temporary path from making equal
        // folders differ.
        for (const std::string& path : expected)
            EXPECT_EQ(fs::canonical(git(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"})),
                      fs::canonical(oldRoot / ".git"))
                << path << " belongs to the original repository";
        // The saved row and the store's copy in memory are checked separately, as one could be
        // changed without the other.
        EXPECT_EQ(storedProject().rootPath, oldRoot.string());
        EXPECT_EQ(storedWorktrees(), originalWorktrees());
        EXPECT_EQ(rig->read([&](AppStore& store) { return store.projectsByID().at(project.id).rootPath; }),
                  oldRoot.string());
        EXPECT_EQ(runningChats(), chats.size()) << "the paused chats run again";
        // No flag, task or log entry may outlive the job. The cancel test relies on this when it
        // starts further moves of the same project.
        EXPECT_FALSE(rig->read([](AppStore& store) { return store.projectRegistry().moving(); }));
        EXPECT_TRUE(rig->read([](AppStore& store) { return store.projectRegistry().moveTasks().empty(); }));
        EXPECT_TRUE(rig->read([](AppStore& store) { return store.projectRegistry().moveLogs().empty(); }));
    }

    fs::path oldRoot;
    fs::path newRoot;
    fs::path outside;
    // In the order of the chats: inside[i] is the worktree of chat i.
    std::vector<fs::path> inside;
    std::unique_ptr<ProjectRig> rig;
    Project project;
    // The records as SetUp saved them. They are not updated after a move, so they serve as the
    // reference for what the rows held before.
    std::vector<Session> chats;
};

TEST_F(ProjectMoveJob, AMoveRelinksEveryWorktreeRewritesTheStoredPathsAndRemovesTheOriginal) {
    // Switched on before the move starts, as the log's contents are checked at the end of this
    // test.
    rig->defaults.set(MoveDiagnostics::loggingEnabledKey, true);
    // The trailing slash is deliberate input: the stored root is later compared as text with
    // newRoot, so an extra separator or a lost folder name would show.
    const auto ended = startMove(tmp / "dest/");
    rig->drain();
    ASSERT_TRUE(*ended);
    EXPECT_EQ(lastError(), std::nullopt);

    EXPECT_FALSE(fs::exists(oldRoot));
    const fs::path movedWorktree = newRoot / ".morvane" / "worktrees" / "one";
    EXPECT_EQ(readFile(movedWorktree / "README"), "edited, not committed\n") << "uncommitted work travels";
    EXPECT_EQ(readFile(movedWorktree / "notes.txt"), "untracked\n");
    std::vector<std::string> expected;
    for (const std::string name : {"one", "two", "three"})
        expected.push_back((newRoot / ".morvane" / "worktrees" / name).string());
    expected.push_back(outside.string());
    // Two orders are needed: the sorted copy matches listedWorktrees(), while `expected` keeps the
    // order of the chats, so that its index gives the chat's number below.
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listedWorktrees(git(newRoot, {"worktree", "list", "--porcelain"}), newRoot), sorted);
    for (const std::string& path : expected) {
        EXPECT_EQ(git(path, {"rev-parse", "--show-toplevel"}), path);
        EXPECT_EQ(fs::canonical(git(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"})),
                  fs::canonical(newRoot / ".git"))
            << path << " belongs to the moved repository";
    }
    // The same edit and the same untracked file as before the move, and nothing else: the
    // worktree's index and branch still fit its files. Git's leading space before "M" is absent
    // from the expected text.
    EXPECT_EQ(git(movedWorktree, {"status", "--porcelain"}), "M README\n?? notes.txt");

    EXPECT_EQ(storedProject().rootPath, newRoot.string());
    std::map<std::string, std::optional<std::string>> rewritten;
    for (std::size_t i = 0; i < expected.size(); ++i)
        rewritten["chat-" + std::to_string(i)] = expected[i];
    EXPECT_EQ(storedWorktrees(), rewritten) << "the outside worktree keeps its path";
    for (const Session& s : rig->database->loadSessions(project.id)) {
        // Dropping the 5 characters of "chat-" leaves the index into chats, so "chat-2" is
        // compared with chats[2].
        EXPECT_EQ(s.transcriptPath, chats[std::stoul(s.id.rawValue().substr(5))].transcriptPath)
            << "transcripts live in the support folder";
        if (s.id == chats[0].id)
            EXPECT_EQ(s.nativeTranscriptPath, (movedWorktree / ".claude-native.jsonl").string());
    }
    EXPECT_EQ(readFile(nativeFile(movedWorktree)), "{\"native\":true}\n") << "the agent can resume the chat";
    EXPECT_TRUE(fs::exists(nativeFile(inside[0]))) << "the native transcript is copied, not moved";

    EXPECT_EQ(rig->read([&](AppStore& store) { return store.projectsByID().at(project.id).rootPath; }),
              newRoot.string());
    EXPECT_EQ(runningChats(), chats.size());
    EXPECT_FALSE(rig->read([](AppStore& store) { return store.projectRegistry().moving(); }));
    EXPECT_TRUE(rig->read([](AppStore& store) { return store.projectRegistry().moveTasks().empty(); }));
    EXPECT_TRUE(rig->read([](AppStore& store) { return store.projectRegistry().moveLogs().empty(); }));

    // The log names every phase in order and closes with the result.
    const std::string log = moveLog();
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550 move \u201cmove Web\u201d started",
             "move requested: " + oldRoot.string() + " \u2192 " + newRoot.string(),
             "phase: Pausing 4 chat(s)", "linked worktrees: 4",
             "phase: Downloading from the cloud drive (source " + oldRoot.string() + ")",
             "phase: Copying files \u2192 " + newRoot.string(), "copy complete",
             "phase: Repairing + verifying git worktrees", "phase: Updating Morvane (rewriting stored paths)",
             "phase: Finishing up (reloading projects + sessions)",
             "phase: Cleaning up the original at " + oldRoot.string(), "removed original source",
             "move \u201cmove Web\u201d finished: moved to " + newRoot.string()}) {
        // Each search starts after the previous match, so a line that occurs only earlier in the
        // log is reported as missing. This checks the order as well as the presence of the lines.
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

// Each refusal has to come before any work starts: the destination, the stored row and the running
// chats are all checked after every case.
TEST_F(ProjectMoveJob, RefusedMovesChangeNothing) {
    fs::create_directories(tmp / "taken" / "project");
    // The link's own path doesn't lie under the project, so comparing path text would let this
    // case through; the parent has to be resolved first.
    fs::create_directory_symlink(oldRoot / ".morvane", tmp / "link-into-project");
    // Nothing is created on disk at this location. Only the stored row claims it, which keeps this
    // case apart from the one where a folder already exists.
    rig->database->saveProject(testing::storedProject("p2", "Docs", (tmp / "free" / "project").string()));
    rig->run(rig->store->loadProjects());

    struct Case {
        std::string name;
        fs::path parent;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a folder of that name is there", tmp / "taken",
         "Can't move: \u201c" + (tmp / "taken" / "project").string() + "\u201d already exists."},
        {"into its own folder", oldRoot, "Can't move a project inside its own folder."},
        {"into its own folder through a link", tmp / "link-into-project",
         "Can't move a project inside its own folder."},
        {"another project's place", tmp / "free", "\u201cDocs\u201d already uses that location."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the cases expect the same message, so an error left from the previous one could
        // pass for a new refusal.
        rig->onMain([&] { rig->store->setLastError(std::nullopt); });
        rig->run(rig->store->projectRegistry().moveProject(project.id, c.parent.string()));
        EXPECT_EQ(lastError(), c.error);
        EXPECT_FALSE(fs::exists(tmp / "free" / "project"));
        EXPECT_TRUE(fs::is_empty(tmp / "taken" / "project"));
        EXPECT_FALSE(fs::exists(oldRoot / ".morvane" / "project"));
        EXPECT_EQ(storedProject().rootPath, oldRoot.string());
        EXPECT_EQ(runningChats(), chats.size()) << "no chat was paused";
        EXPECT_FALSE(rig->read([](AppStore& store) { return store.projectRegistry().moving(); }));
    }

    // A project of the managed Control folder never moves; an unknown one is passed over.
    rig->onMain([&] { rig->store->setLastError(std::nullopt); });
    rig->run(rig->store->projectRegistry().moveProject(ProjectID("unknown"), (tmp / "dest").string()));
    EXPECT_EQ(lastError(), std::nullopt);
    // The project is saved like any other; what sets it apart is its root below the control
    // folder.
    const fs::path managed = home / ".morvane" / "control" / "managed";
    fs::create_directories(managed);
    rig->database->saveProject(testing::storedProject("p3", "Managed", managed.string()));
    rig->run(rig->store->loadProjects());
    rig->run(rig->store->projectRegistry().moveProject(ProjectID("p3"), (tmp / "dest").string()));
    EXPECT_EQ(lastError(),
              "\u201cManaged\u201d is a Morvane Control project and can't be moved or released.");
    EXPECT_TRUE(fs::exists(managed));
    EXPECT_FALSE(fs::exists(tmp / "dest" / "managed"));
}

TEST_F(ProjectMoveJob, ASecondRequestWhileAMoveRunsIsIgnored) {
    const auto first = startMove(tmp / "dest");
    runUntilPhase("Copying files\u2026");
    // Asks for a different parent, so if this request took over the job or ran as a second one, a
    // project folder would appear under "elsewhere".
    const auto second =
        rig->start(rig->store->projectRegistry().moveProject(project.id, (tmp / "elsewhere").string()));
    // No blocking work is run here, so the second request must finish on the main loop alone while
    // the first job's copy is still queued.
    rig->drainMainOnly();
    EXPECT_TRUE(*second) << "returns at once";
    std::optional<std::string> phase;
    rig->onMainOnly([&] { phase = rig->store->projectRegistry().moveProgress(project.id)->phase; });
    EXPECT_EQ(phase, "Copying files\u2026") << "the running job is left alone";
    rig->drain();
    ASSERT_TRUE(*first);
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_EQ(storedProject().rootPath, newRoot.string());
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "project"));
}

// Three moves of the same project run in one store, so each also shows that the cancelled one
// before it left the project ready to move again.
TEST_F(ProjectMoveJob, ACancelStopsTheMoveOnlyUpToTheEndOfTheCopy) {
    // During the iCloud preparation, which waits for a placeholder that never arrives: the wait
    // ends at once and nothing is copied.
    writeFile(oldRoot / ".later.txt.icloud", "");
    auto ended = startMove(tmp / "dest");
    runUntilPhase("Downloading from the cloud drive\u2026");
    cancel();
    std::optional<std::string> phase;
    // The new phase is visible as soon as the cancel is made, before the job has run again and
    // noticed it.
    rig->onMainOnly([&] { phase = rig->store->projectRegistry().moveProgress(project.id)->phase; });
    EXPECT_EQ(phase, "Canceling\u2026");
    rig->drain();
    ASSERT_TRUE(*ended) << "the preparation's wait ended with the cancel";
    EXPECT_EQ(lastError(), canceled);
    expectUntouched("cancelled during the preparation");
    // Left in place, the placeholder would hold up the preparation of the next two moves as well.
    fs::remove(oldRoot / ".later.txt.icloud");

    // During the copy: the copy runs to its end, then goes.
    rig->onMain([&] { rig->store->setLastError(std::nullopt); });
    ended = startMove(tmp / "dest");
    runUntilPhase("Copying files\u2026");
    // The copy is queued but hasn't begun, so the drain below runs it with the cancel already set.
    cancel();
    rig->drain();
    ASSERT_TRUE(*ended);
    EXPECT_EQ(lastError(), canceled);
    expectUntouched("cancelled during the copy");

    // Once the copy is checked, the move carries on to its end.
    rig->onMain([&] { rig->store->setLastError(std::nullopt); });
    ended = startMove(tmp / "dest");
    runUntilPhase("Repairing git worktrees\u2026");
    cancel();
    rig->drain();
    ASSERT_TRUE(*ended);
    // A cancel that comes too late isn't reported either: the move ends as if it had not been
    // asked for.
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(fs::exists(oldRoot));
    EXPECT_EQ(storedProject().rootPath, newRoot.string());
    EXPECT_FALSE(rig->read([](AppStore& store) { return store.projectRegistry().moving(); }));
}

TEST_F(ProjectMoveJob, CancellingOneProjectsMoveLeavesAnotherProjectsMoveRunning) {
    const fs::path docsRoot = makeRepo(tmp / "src" / "docs");
    rig->database->saveProject(testing::storedProject("p2", "Docs", docsRoot.string()));
    rig->run(rig->store->loadProjects());
    const auto docs =
        rig->start(rig->store->projectRegistry().moveProject(ProjectID("p2"), (tmp / "dest").string()));
    const auto web = startMove(tmp / "dest");
    // Watches only the fixture's project. The other move shares the loops and may have reached a
    // different step by now.
    runUntilPhase("Copying files\u2026");
    cancel();
    bool docsRunning = false;
    // Looked at before the loops are drained, since a finished move no longer has a task.
    rig->onMainOnly(
        [&] { docsRunning = rig->store->projectRegistry().moveTasks().contains(ProjectID("p2")); });
    EXPECT_TRUE(docsRunning);
    rig->drain();
    ASSERT_TRUE(*docs);
    ASSERT_TRUE(*web);
    EXPECT_EQ(lastError(), canceled);
    expectUntouched("the cancelled move");
    EXPECT_FALSE(fs::exists(docsRoot));
    EXPECT_EQ(git(tmp / "dest" / "docs", {"log", "--format=%s"}), "first");
    for (const Project& p : rig->database->loadProjects())
        if (p.id == ProjectID("p2")) EXPECT_EQ(p.rootPath, (tmp / "dest" / "docs").string());
}

TEST_F(ProjectMoveJob, ADestinationThatStopsTakingBytesLeavesNoHalfCopy) {
    // Larger than the destination takes, so the copy fails partway, with some files written.
    writeFile(oldRoot / "zz-large.bin", std::string(1 << 20, 'x'));
    auto ended = startMove(tmp / "dest");
    runUntilPhase("Copying files\u2026");
    {
        // The limit applies to the whole process, so the old value is kept and put back right
        // after the copy. Only the soft limit is lowered, which can be raised again without
        // privileges.
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // 262,144 bytes, a quarter of the 1,048,576-byte file written above: small files are
        // copied whole and the large one fails partway.
        small.rlim_cur = 256 * 1024;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that the copy can report.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        rig->blocking.restart();
        // Runs just the queued copy, on this thread and under the limit. Everything after it,
        // including the removal of the partial copy, runs with the old limit restored.
        rig->blocking.poll_one();
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Put back only after the limit has been raised, so no write can meet the low limit with
        // the default action in force.
        std::signal(SIGXFSZ, oldHandler);
    }
    rig->drain();
    ASSERT_TRUE(*ended);
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(failedUntouched)) << *error;
    EXPECT_EQ(fs::file_size(oldRoot / "zz-large.bin"), 1u << 20);
    expectUntouched("the copy failed");
}

TEST_F(ProjectMoveJob, AFolderThatAppearsAtTheDestinationMeanwhileIsNeverRemoved) {
    auto ended = startMove(tmp / "dest");
    runUntilPhase("Copying files\u2026");
    // By this phase the check that refuses a taken destination has passed, so the copy step itself
    // has to notice the folder and leave it alone.
    writeFile(newRoot / "theirs.txt", "someone else's\n");
    rig->drain();
    ASSERT_TRUE(*ended);
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(failedUntouched)) << *error;
    EXPECT_EQ(readFile(newRoot / "theirs.txt"), "someone else's\n");
    // Removed only after its contents have been checked, because expectUntouched() requires that
    // nothing exists at the destination.
    fs::remove_all(newRoot);
    expectUntouched("the destination was taken");
}

TEST_F(ProjectMoveJob, AFailedSaveRemovesTheCopyAndGivesTheOutsideWorktreeBackToTheOriginal) {
    // A second connection to the store's own database. Triggers are part of the schema, so they
    // act on the store's writes too.
    SQLiteConnection connection = SQLiteConnection::open((rig->dir.path / "metadata.sqlite").string());
    // Both kinds of write are blocked, so the save fails whether it updates the row or inserts it.
    // Reads still work, which the checks after the move need.
    connection.exec(
        "CREATE TRIGGER no_update BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
        "CREATE TRIGGER no_insert BEFORE INSERT ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto ended = startMove(tmp / "dest");
    rig->drain();
    ASSERT_TRUE(*ended);
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    // A failed save has wording of its own, so the shared failedUntouched prefix doesn't fit here.
    EXPECT_TRUE(error->starts_with("Move failed saving the project; the original was left untouched. "))
        << *error;
    EXPECT_NE(error->find("disk full"), std::string::npos) << *error;
    // The worktrees are repaired before the stored paths are rewritten, so by the time the save
    // fails the outside worktree has been linked to the copy. Its link must lead back to the
    // original before the copy goes.
    expectUntouched("the save failed");
}

} // namespace morvane::move_job_tests
