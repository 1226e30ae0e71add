/*
 * Runs the controller's git operations (diff, discard, integrate, file listings, update from the
 * parent) against a real repository and chat worktree, with a scripted backend in place of an
 * agent. The fixture prepares matching project and session records; a test adjusts them, then
 * calls make() to build a controller and run() to drive each coroutine on the fixture's
 * io_context. A change to the records therefore has to come before make(). Results are compared
 * with what git and the files themselves say, so a reported success has to show in the repository
 * too.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../Git/GitTestSupport.h"
#include "../Process/ProcessTestSupport.h"
#include "MorvaneCore/Backends/BackendError.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ScriptedBackend.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::runBounded;
using testing::ScriptedBackend;

// A chat's controller over a real repository and chat worktree; git runs on a thread pool of
// its own, as in the app, unless a test asks for the engine's one thread.
class SessionControllerGitActionsTest : public gittest::GitTest {
protected:
    // The three records have to agree: the project's root is the repository, the session's
    // worktree path is the chat's folder, and both carry the same project id. freshTranscript()
    // comes last because it reads session.id and chat.dir.
    void SetUp() override {
        GitTest::SetUp();
        chat = makeChatWorktree("chat", "morvane/chat");
        project.id = ProjectID("project-1");
        project.name = "Repo";
        project.rootPath = chat.root.string();
        // The last resort for the ship target: a test that sets no ship branch, auto-ship branch
        // or parent ends up integrating into main.
        project.defaultBranch = GitRef("main");
        session.id = SessionID("session-1");
        session.projectID = project.id;
        // The title shows up in the subject of the chat's commit, "Morvane: Tidy the parser",
        // which the integration test compares word for word.
        session.title = "Tidy the parser";
        session.worktreePath = chat.dir.string();
        freshTranscript();
    }

    // A shut-down controller has closed its writer; the next one needs its own.
    void freshTranscript() {
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = chat.dir.string();
        // The location comes from the session id, so each call within one test opens a writer on
        // the same path.
        transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(tmp / "sessions", session.id), header);
    }

    // The defaults give a controller with its full git context; each flag takes one part away. The
    // backend is replaced on each call, so counters such as backend->shutdowns start from zero and
    // speak for the latest controller.
    std::shared_ptr<SessionController> make(bool withManager = true, bool withWorktree = true,
                                            bool withProject = true, bool gitOnEngineThread = false) {
        backend = std::make_shared<ScriptedBackend>();
        SessionController::Arguments arguments{
            .session = session,
            .backend = backend,
            .transcript = transcript,
            .worktreeManager = withManager ? manager : nullptr,
            .project = withProject ? std::optional<Project>(project) : std::nullopt,
            .worktree = withWorktree ? std::optional<Worktree>(chat.worktree) : std::nullopt,
            .metadataStore = nullptr,
            .conversational = true,
            .orchestraSubagentSpawner = {},
            .blockingSubagentSpawner = {},
            .orchestraSuperviseHandler = {},
            .orchestraReplyToWorkerHandler = {},
            .orchestraAskSupervisorHandler = {},
            .meshMessagingHandlers = std::nullopt,
            .monitorEventSink = {},
            .claudeCredentialBroker = nullptr,
            .initialHistory = {},
            .now = {}};
        // Held as any_io_executor because the pool and the io_context have executors of different
        // types, and the choice between them is made at run time.
        asio::any_io_executor gitExecutor = blocking.get_executor();
        if (gitOnEngineThread) gitExecutor = io.get_executor();
        return SessionController::create(io.get_executor(), gitExecutor, settings, std::move(arguments));
    }

    // Also serves coroutines that return nothing, since a void expression may be returned when T
    // is void. An exception from the coroutine comes out of this call, which the EXPECT_THROW
    // checks and expectUnsupported() depend on.
    template <class T> T run(asio::awaitable<T> work) {
        return runBounded(io, std::move(work), std::chrono::seconds(60));
    }

    // Hands the message back so that the caller can compare it. If nothing is thrown it records a
    // failure and returns an empty text; an exception of another type is not caught here and fails
    // the test by itself.
    std::string expectUnsupported(const std::function<void()>& action) {
        try {
            action();
        } catch (const BackendError& error) {
            EXPECT_EQ(error.errorCase(), BackendError::Case::unsupported);
            return error.message();
        }
        ADD_FAILURE() << "no BackendError";
        return {};
    }

    // Moves main on with new contents for `name`.
    std::string advanceMain(const std::string& name, const std::string& contents) {
        // The commit goes to whatever chat.root has checked out, so this moves main only while
        // main is the branch there.
        return commitFile(chat.root, name, contents, "main changes " + name);
    }

    bool branchExists(const std::string& branch) {
        // The full refs/heads/ prefix keeps a tag or remote branch of the same name from counting.
        // The exit status is the answer, so a missing branch is an ordinary false and not an
        // error.
        return gitResult(chat.root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
    }

    // Whether the controller went through its shutdown: the agent told to stop, the chat
    // finished and a subscription taken before it ended.
    void expectShutDown(const std::shared_ptr<SessionController>& controller,
                        std::unique_ptr<AgentEventStream>& subscription) {
        // Exactly one, so a shutdown that ran twice fails here as well as one that did not run.
        EXPECT_EQ(backend->shutdowns, 1);
        EXPECT_EQ(run(controller->snapshot()).session.status, SessionStatus::finished);
        // The first read must already be the end; an event delivered to the subscription
        // beforehand would be returned instead and fail the check.
        EXPECT_EQ(run(subscription->next()), std::nullopt) << "the subscription ended";
    }

    ChatWorktree chat;
    std::shared_ptr<ScriptedBackend> backend;
    Project project;
    Session session;
    std::shared_ptr<TranscriptWriter> transcript;
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    asio::io_context io;
    // One thread, so git jobs posted here run one after another. Being declared after io, the pool
    // is destroyed before it, and its destructor joins the thread while the io_context still
    // exists.
    asio::thread_pool blocking{1};
    InMemorySettingsStore settings;
};

TEST_F(SessionControllerGitActionsTest, WithoutAGitContextOrAProjectNothingRunsAndIntegrateSaysWhy) {
    struct Row {
        const char* name;
        bool manager, worktree, project;
        const char* integrateMessage;
    };
    // Each row takes away one of the three parts. Integrate names the missing git context for the
    // first two and the project for the last.
    const Row rows[] = {
        {"no manager", false, true, true, "SessionController has no git context"},
        {"no worktree", true, false, true, "SessionController has no git context"},
        {"no project", true, true, false, "no project configured"},
    };
    // Gives the listings something to find: with an empty worktree, the empty results below would
    // prove nothing.
    gittest::writeFile(chat.dir / "new.txt", "work\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        freshTranscript();
        auto controller = make(row.manager, row.worktree, row.project);
        EXPECT_TRUE(run(controller->unmergedFiles()).empty());
        EXPECT_TRUE(run(controller->shippableFiles()).empty());
        // A default LockUpdateResult stands for "no news", so this asks for no files, no diff and
        // no conflict.
        EXPECT_EQ(run(controller->updateFromParent({"shared.txt"})), LockUpdateResult{});
        EXPECT_EQ(expectUnsupported([&] { run(controller->integrate(IntegrationStrategy::squash)); }),
                  row.integrateMessage);
        // A diff needs the project too: its repository gives the worktree's git folders.
        EXPECT_EQ(expectUnsupported([&] { run(controller->diff(DiffOptions{.includeUntracked = true})); }),
                  row.integrateMessage);
        // Without all three the discard is the shutdown alone.
        auto subscription = run(controller->subscribe());
        // Forced, and still nothing may be removed: the later rows and the checks after the loop
        // need the worktree and the branch.
        run(controller->discard(true));
        expectShutDown(controller, subscription);
    }
    EXPECT_EQ(git(chat.dir, {"status", "--porcelain"}), "?? new.txt") << "nothing was committed or removed";
    EXPECT_TRUE(branchExists("morvane/chat"));
}

TEST_F(SessionControllerGitActionsTest, TheDiffShowsTheWorktreesChangesWithUntrackedFilesOnlyWhenAsked) {
    // Work already committed on the chat's branch belongs in the diff too, so the comparison has
    // to start before the chat's commits and not at its HEAD.
    commitFile(chat.dir, "committed.txt", "c\n", "chat work");
    gittest::writeFile(chat.dir / "shared.txt", "1\n2\nchanged\n");
    gittest::writeFile(chat.dir / "fresh.txt", "new\n");
    auto controller = make();
    const Diff tracked = run(controller->diff(DiffOptions{.includeUntracked = false}));
    std::vector<std::string> paths;
    for (const FileDiff& file : tracked.files)
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"committed.txt", "shared.txt"}));
    EXPECT_NE(tracked.patch.find("+changed"), std::string::npos) << tracked.patch;
    EXPECT_EQ(tracked.patch.find("fresh.txt"), std::string::npos);

    // The third file is fresh.txt, next to committed.txt and shared.txt from the first diff.
    const Diff all = run(controller->diff(DiffOptions{.includeUntracked = true}));
    EXPECT_EQ(all.stat.filesChanged, 3);
    EXPECT_NE(all.patch.find("+new"), std::string::npos) << all.patch;
    EXPECT_EQ(run(controller->snapshot()).session.diffStat, session.diffStat) << "a diff records nothing";

    fs::remove_all(chat.dir);
    EXPECT_THROW(run(controller->diff(DiffOptions{.includeUntracked = false})), GitError)
        << "the manager's failure reaches the caller";
}

TEST_F(SessionControllerGitActionsTest, DiscardShutsTheChatDownFirstAndRemovesItsWorktreeAndBranch) {
    auto controller = make();
    // Taken before the discard, since the shutdown is observed through this stream coming to its
    // end.
    auto subscription = run(controller->subscribe());
    run(controller->discard(false));
    expectShutDown(controller, subscription);
    EXPECT_FALSE(fs::exists(chat.dir));
    EXPECT_FALSE(branchExists("morvane/chat"));
    // Git keeps its own list of worktrees, so deleting the folder alone would leave an entry
    // behind here.
    EXPECT_EQ(git(chat.root, {"worktree", "list", "--porcelain"}).find(chat.dir.string()), std::string::npos);
}

TEST_F(SessionControllerGitActionsTest, ARefusedDiscardLeavesTheWorkButTheChatShutDownAndForceRemovesIt) {
    // One untracked file is enough for an unforced discard to be refused.
    gittest::writeFile(chat.dir / "draft.txt", "unsaved\n");
    auto controller = make();
    auto subscription = run(controller->subscribe());
    // The refusal comes from git after the shutdown, not before it, so the chat is finished
    // although its files and branch are still there.
    EXPECT_THROW(run(controller->discard(false)), GitError);
    expectShutDown(controller, subscription);
    EXPECT_EQ(gittest::readFile(chat.dir / "draft.txt"), "unsaved\n");
    EXPECT_TRUE(branchExists("morvane/chat"));

    // Discarding again is allowed after the shutdown, which does not run twice.
    run(controller->discard(true));
    EXPECT_EQ(backend->shutdowns, 1);
    EXPECT_FALSE(fs::exists(chat.dir));
    EXPECT_FALSE(branchExists("morvane/chat"));
}

TEST_F(SessionControllerGitActionsTest, UnmergedFilesGoAgainstTheParentAndShippableOnesAgainstTheShipTarget) {
    commitFile(chat.dir, "a.txt", "a\n", "chat work");
    gittest::writeFile(chat.dir / "b.txt", "untracked\n");
    // A release branch that has the chat's committed work already.
    git(chat.root, {"branch", "release", "morvane/chat"});
    // Against release, which already holds a.txt, just the untracked b.txt is left to ship. The
    // unmerged list is taken against main, where both files are new.
    session.shipBranch = "release";
    auto controller = make();
    EXPECT_EQ(run(controller->unmergedFiles()), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(run(controller->shippableFiles()), std::vector<std::string>{"b.txt"});

    // Git does not allow spaces in a branch name, so this one cannot exist.
    session.shipBranch = "no such branch";
    controller = make();
    EXPECT_THROW(run(controller->shippableFiles()), GitError) << "the manager's failure reaches the caller";
}

TEST_F(SessionControllerGitActionsTest, TheShipTargetFallsFromShipBranchToAutoShipToParentToDefault) {
    // All three start at the same commit as main, so just the name reported and the branch that
    // moved tell which target was chosen.
    for (const char* branch : {"release", "auto", "parent"})
        git(chat.root, {"branch", branch, "main"});
    struct Row {
        const char* name;
        std::optional<std::string> shipBranch;
        std::optional<GitRef> autoShip;
        std::optional<std::string> parentRef;
        std::string target;
    };
    // Each row leaves out one more source. " release\n" is trimmed to "release"; " \t\n" is blank
    // and counts as not set, so the auto-ship branch wins over the parent; with "   " and nothing
    // else set, main remains.
    const Row rows[] = {
        {"ship branch, trimmed", " release\n", GitRef("auto"), "parent", "release"},
        {"blank ship branch", " \t\n", GitRef("auto"), "parent", "auto"},
        {"parent ref", std::nullopt, std::nullopt, "parent", "parent"},
        {"default branch", "   ", std::nullopt, std::nullopt, "main"},
    };
    int step = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        session.shipBranch = row.shipBranch;
        session.parentRef = row.parentRef;
        project.autoShipBranch = row.autoShip;
        // Numbered files, work-1.txt to work-4.txt, give each row's integration new work to
        // commit.
        gittest::writeFile(chat.dir / ("work-" + std::to_string(++step) + ".txt"), "work\n");
        auto controller = make();
        const IntegrationResult result = run(controller->integrate(IntegrationStrategy::merge));
        const auto* clean = result.as<IntegrationResult::Clean>();
        ASSERT_NE(clean, nullptr);
        EXPECT_EQ(clean->mergedInto.value, row.target);
        // The branch itself must point at the reported commit, which also covers targets other
        // than the main checkout.
        EXPECT_EQ(git(chat.root, {"rev-parse", "refs/heads/" + row.target}), clean->commit);
    }
}

TEST_F(SessionControllerGitActionsTest, IntegrateCommitsAsTheChatAndRunsTheCallbacksOnTheEngineInGitsOrder) {
    gittest::writeFile(chat.dir / "shared.txt", "1\n2\n3\nchat\n");
    gittest::writeFile(chat.root / "README", "the user's own edit\n"); // never set aside
    for (const bool gitOnEngineThread : {false, true}) {
        SCOPED_TRACE(gitOnEngineThread ? "git on the engine's thread" : "git on its own pool");
        // The first round has already committed shared.txt, and the expected moments include a
        // commit, so the second round brings new work of its own.
        if (gitOnEngineThread) gittest::writeFile(chat.dir / "second.txt", "more\n");
        auto controller = make(true, true, true, gitOnEngineThread);
        std::vector<std::string> moments;
        const auto engineThread = std::this_thread::get_id(); // runBounded runs the io here
        // Combined with && in each callback, so a single call on another thread leaves it false
        // until the round ends.
        bool allOnEngine = true;
        // Makes a callback that notes its name. The name is captured by copy because the parameter
        // is gone once record() returns; the references are to locals of this round, which outlast
        // the run.
        const auto record = [&](std::string name) -> SessionController::GitMomentCallback {
            return [&, name]() -> asio::awaitable<void> {
                allOnEngine = allOnEngine && std::this_thread::get_id() == engineThread;
                moments.push_back(name);
                co_return;
            };
        };
        SessionController::SignedCommitCallback onSigned = [&](std::string) -> asio::awaitable<void> {
            moments.push_back("signed");
            co_return;
        };
        const IntegrationResult result =
            run(controller->integrate(IntegrationStrategy::squash, std::nullopt, record("commit"),
                                      record("stash"), record("sync"), onSigned));
        ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
        EXPECT_FALSE(result.unrestored);
        // Comparing the whole list also rules out "stash" and "signed": the README edit does not
        // stand in the way of the merge, and no signed commit is reported.
        EXPECT_EQ(moments, (std::vector<std::string>{"commit", "sync"}));
        EXPECT_TRUE(allOnEngine);
        // HEAD is the merge that brought the target back into the chat, and its first parent is
        // where the chat's branch stood before that.
        EXPECT_EQ(git(chat.dir, {"log", "-1", "--format=%s", "HEAD^1"}), "Morvane: Tidy the parser")
            << "the chat's commit, under the resync's merge";
        EXPECT_EQ(git(chat.root, {"log", "-1", "--format=%s", "main"}), "Merge morvane/chat into main");
        EXPECT_EQ(gittest::readFile(chat.root / "README"), "the user's own edit\n");
    }

    // A commit option given is used as it is: `none` leaves the new work out of the ship.
    gittest::writeFile(chat.dir / "left.txt", "not committed\n");
    auto controller = make();
    const IntegrationResult result =
        run(controller->integrate(IntegrationStrategy::squash, CommitOption::none()));
    ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
    // cat-file -e fails when main has no such file, so a non-zero status is the wanted outcome.
    EXPECT_NE(gitResult(chat.root, {"cat-file", "-e", "main:left.txt"}).status, 0);
    EXPECT_EQ(git(chat.dir, {"status", "--porcelain"}), "?? left.txt");
}

TEST_F(SessionControllerGitActionsTest, AFailingCallbackDoesNotUndoTheShip) {
    gittest::writeFile(chat.dir / "a.txt", "a\n");
    auto controller = make();
    // The co_return is not reached, but it makes the lambda a coroutine. Without it the lambda
    // would be an ordinary function that throws as it is called, and not while it is awaited.
    SessionController::GitMomentCallback failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("the note could not be posted");
        co_return;
    };
    const IntegrationResult result =
        run(controller->integrate(IntegrationStrategy::squash, std::nullopt, failing));
    ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
    EXPECT_EQ(git(chat.root, {"show", "main:a.txt"}), "a");
}

TEST_F(SessionControllerGitActionsTest, ACallbackMayPostANoteToTheSameChat) {
    gittest::writeFile(chat.dir / "a.txt", "a\n");
    auto controller = make();
    // The note is awaited while integrate is itself waiting for this callback, so the controller
    // has to accept a second call on the same chat in the middle of the first.
    SessionController::GitMomentCallback onCommit = [&]() -> asio::awaitable<void> {
        co_await controller->note("Committed the chat's work");
    };
    const IntegrationResult result =
        run(controller->integrate(IntegrationStrategy::squash, std::nullopt, onCommit));
    ASSERT_NE(result.as<IntegrationResult::Clean>(), nullptr);
    const std::vector<AgentEvent> events = run(controller->transcriptSoFar());
    // The note is the one event: the integration adds none of its own to the transcript.
    ASSERT_EQ(events.size(), 1u);
    const auto* note = std::get_if<kind::Note>(&events[0].kind.value);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->payload.text, "Committed the chat's work");
}

TEST_F(SessionControllerGitActionsTest, AConflictedIntegrationReportsItsPathsAndAFailedFinalizeIsThrown) {
    commitFile(chat.dir, "shared.txt", "1\nchat\n3\n", "chat");
    // Both sides replace the second line of the same file, one with "chat" and the other with
    // "main", which git cannot merge by itself.
    advanceMain("shared.txt", "1\nmain\n3\n");
    auto controller = make();
    const IntegrationResult result = run(controller->integrate(IntegrationStrategy::squash));
    const auto* conflicted = result.as<IntegrationResult::Conflicted>();
    ASSERT_NE(conflicted, nullptr);
    EXPECT_EQ(conflicted->paths, std::vector<ConflictedPath>{{"shared.txt"}});

    gittest::writeFile(chat.dir / "dirty.txt", "x\n");
    // A conflict is an ordinary result, while uncommitted work under the manual option ends in an
    // exception.
    EXPECT_THROW(run(controller->integrate(IntegrationStrategy::squash, CommitOption::manual())), GitError);
}

TEST_F(SessionControllerGitActionsTest, UpdateFromParentReportsEachNewBlobOnceAndStopsAtConflicts) {
    auto controller = make();
    EXPECT_EQ(run(controller->updateFromParent({"shared.txt"})), LockUpdateResult{}) << "nothing new yet";

    advanceMain("shared.txt", "1\n2\n3\n4\n");
    // Main has not changed other.txt at this point, so asking about it adds nothing to the answer.
    const LockUpdateResult first = run(controller->updateFromParent({"shared.txt", "other.txt"}));
    EXPECT_EQ(first.kind, LockUpdateResult::Kind::changed);
    EXPECT_EQ(first.files, std::vector<std::string>{"shared.txt"});
    EXPECT_NE(first.diff.find("+4"), std::string::npos) << first.diff;
    EXPECT_EQ(gittest::readFile(chat.dir / "shared.txt"), "1\n2\n3\n4\n");

    // The same blob again is not news, even though it was asked about again.
    EXPECT_EQ(run(controller->updateFromParent({"shared.txt"})), LockUpdateResult{});

    advanceMain("shared.txt", "1\n2\n3\n4\n5\n");
    advanceMain("other.txt", "o\n");
    // shared.txt is reported a second time because its contents differ from those reported before;
    // it is the blob that counts, not the path.
    const LockUpdateResult second = run(controller->updateFromParent({"other.txt", "shared.txt"}));
    EXPECT_EQ(second.kind, LockUpdateResult::Kind::changed);
    EXPECT_EQ(second.files, (std::vector<std::string>{"other.txt", "shared.txt"}));

    commitFile(chat.dir, "shared.txt", "chat\n", "chat rewrites");
    advanceMain("shared.txt", "main\n");
    const LockUpdateResult conflicted = run(controller->updateFromParent({"shared.txt"}));
    EXPECT_EQ(conflicted.kind, LockUpdateResult::Kind::conflicted);
    EXPECT_EQ(conflicted.files, std::vector<std::string>{"shared.txt"});
    // No conflict markers may be left: the worktree has to read as it did before the merge was
    // tried.
    EXPECT_EQ(gittest::readFile(chat.dir / "shared.txt"), "chat\n") << "the stopped merge was aborted";
}

TEST_F(SessionControllerGitActionsTest, UpdateFromParentGoesOnWithTheShipTargetWhenTheParentFails) {
    git(chat.root, {"branch", "release", "main"});
    git(chat.root, {"switch", "-q", "release"});
    // Commits on release through the main checkout, which is then switched back. The file is not
    // on main, so it can reach the chat through the ship target alone.
    commitFile(chat.root, "release.txt", "r\n", "release only");
    git(chat.root, {"switch", "-q", "main"});
    // Names a ref that does not exist, so the step for the parent fails before the ship target
    // gets its turn.
    session.parentRef = "gone";
    session.shipBranch = "release";
    auto controller = make();
    const LockUpdateResult result = run(controller->updateFromParent({"release.txt"}));
    EXPECT_EQ(result.kind, LockUpdateResult::Kind::changed);
    EXPECT_EQ(result.files, std::vector<std::string>{"release.txt"});
    EXPECT_NE(result.diff.find("+r"), std::string::npos) << result.diff;
    // The parent fails again here, and the blob already reported through the ship target still
    // stays quiet.
    EXPECT_EQ(run(controller->updateFromParent({"release.txt"})), LockUpdateResult{});
}

} // namespace
} // namespace morvane
