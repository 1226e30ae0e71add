// The projects' registry built alone over the domains it declares, with the turn end above it
// taking up an agent's merge as the store does: the git and gh runs agents report, and the agent
// shell's events, as the registry observes them: a
// Control project over a real repository under the test's HOME, chats on real worktrees of it,
// real SQLite. The control panel's feed lists mutating git runs and every recognised gh run; an
// agent that merged its own work into its target is marked shipped, and told so once.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../LiveControllers.h"
#include "../TurnEnd/TurnEndRig.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using ObservedShellCall = MCPReportRecords::ShellReportCall;

// Reports go straight to the registry, as if an agent's shim had sent them, and the results are
// read from the feed, the ship statuses, the chat's transcript and its controller. The repository
// and the worktrees are real because whether a merge landed depends on the commits in them.
class AppStoreGitObservation : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The project has to lie in the managed folder under the home, since runs in projects
        // elsewhere are not listed.
        root = makeRepo(home / ".morvane" / "control" / "app");
        // Gives main a commit of its own for the chats' worktrees to be cut from.
        commitFile(root, "x.txt", "base\n", "x");
        project.id = ProjectID("project-1");
        project.name = "Project project-1";
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
        database = SQLiteMetadataStore::open(tmp / "metadata.sqlite");
        AppStoreState::Arguments arguments;
        arguments.database = database;
        arguments.worktrees = worktrees;
        arguments.transcriptsDir = tmp / "sessions";
        fs::create_directories(arguments.transcriptsDir);
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        rig = std::make_unique<DomainRig>(std::move(arguments));
        registerTurnEndWithItsDomains(*rig);
        rig->build();
        // The state holds projects both as a list and by ID; filling both in one step keeps them
        // from disagreeing in between.
        onMainSettled([&] {
            state().modifyProjects([&](auto& all) { all.push_back(project); });
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }
    // The order matters: the controllers shut down while the loop they run on still exists, then
    // the rig goes, and the base fixture comes last because the database and the worktrees lie in
    // its folders.
    void TearDown() override {
        shutDownControllers(rig->loop.context, state());
        rig->loop.settle();
        rig.reset();
        GitTest::TearDown();
    }

    AppStoreState& state() { return rig->state(); }
    ProjectRegistry& registry() { return rig->get<ProjectRegistry>(); }
    // The steps write to the caller's locals and the state, so the loop is settled before
    // returning and the caller can rely on the step's effects.
    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }

    // Sets up a chat that looks like one in use: a worktree, a stored record, a controller and a
    // row. `conflict` starts it with the conflict mark set, and `committedWork` leaves its branch
    // one commit ahead of main.
    std::shared_ptr<SessionController> addChat(const std::string& id, bool autoShip, bool conflict = false,
                                               bool committedWork = false) {
        Session session;
        session.id = SessionID(id);
        session.projectID = project.id;
        session.title = "Chat " + id;
        session.status = SessionStatus::awaitingInput;
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
        session.autoShip = autoShip;
        session.autoShipConflict = conflict;
        // The worktree comes before the save and the controller, because its path, branch and base
        // commit belong in the session that both are given.
        Worktree worktree = worktrees->create(session.id, project, GitRef("main"), id);
        session.worktreePath = worktree.path;
        session.branch = worktree.branch;
        session.baseSHA = worktree.baseSHA;
        // Committed after the base was taken, so the branch holds work that main lacks. Without it
        // the branch has nothing left to land.
        if (committedWork) commitFile(worktree.path, "b.txt", "work\n", "chat work");
        database->saveSession(session);
        SessionController::Arguments arguments{.session = session,
                                               .backend = std::make_shared<ScriptedBackend>(),
                                               .worktreeManager = worktrees,
                                               .project = project,
                                               .worktree = worktree,
                                               .metadataStore = database};
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(tmp / "sessions", session.id), header);
        // The controller gets the rig's own executor for both of its roles, so settling that one
        // loop also finishes the controller's work.
        auto executor = rig->loop.context.get_executor();
        auto controller =
            SessionController::create(executor, executor, rig->loop.settings, std::move(arguments));
        // A chat without a controller in the state is not observed, so a test has to go through
        // this step before it reports runs.
        onMainSettled([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(session, std::vector<ApprovalRequest>{})); });
        });
        return controller;
    }

    // `argv` begins at the subcommand, without the word git, whereas the shell's events carry the
    // program name as their first word. The call returns once the registry has dealt with the
    // report.
    void git_(const std::string& chat, std::vector<std::string> argv, std::int64_t exit = 0) {
        rig->loop.run(registry().observeGitOp(SessionID(chat), std::move(argv), exit));
    }
    void gh(const std::string& chat, std::vector<std::string> argv, std::int64_t exit = 0) {
        rig->loop.run(registry().observeGhOp(SessionID(chat), std::move(argv), exit));
    }
    void shell(const std::string& chat, ObservedShellCall::Kind kind) {
        ObservedShellCall call{std::move(kind), chat, std::nullopt};
        rig->loop.run(registry().observeShellEvent(SessionID(chat), std::move(call)));
    }
    // A copy taken on the loop, newest first, which is why the tests look at the front for the run
    // they have just reported.
    std::vector<GitInterceptorEvent> feed() {
        return rig->loop.onMainValue([&] { return registry().gitInterceptorEvents(); });
    }
    // Other transcript events are skipped and the notes keep their order, so the count shows
    // whether a message was written twice.
    std::vector<std::string> notes(const std::shared_ptr<SessionController>& chat) {
        std::vector<std::string> out;
        for (const auto& event : rig->loop.result(chat->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>()) out.push_back(note->text);
        return out;
    }
    // Nothing means the chat has no entry at all, which the tests tell apart from an entry with
    // some status.
    std::optional<ShipStatus> status(const std::string& chat) {
        return rig->loop.onMainValue([&]() -> std::optional<ShipStatus> {
            const auto& all = state().shipStatuses();
            auto found = all.find(SessionID(chat));
            if (found == all.end()) return std::nullopt;
            return found->second;
        });
    }
    // Asks the controller's live session, not the stored record or the row.
    bool conflictFlag(const std::shared_ptr<SessionController>& chat) {
        return rig->loop.result(chat->snapshot()).session.autoShipConflict;
    }

    fs::path root;
    Project project;
    std::shared_ptr<SQLiteMetadataStore> database;
    // Initialised with the fixture, so it is there when SetUp hands it to the state; the chats'
    // worktrees are cut by the same manager.
    std::shared_ptr<GitWorktreeManager> worktrees = std::make_shared<GitWorktreeManager>(GitRunner());
    std::unique_ptr<DomainRig> rig;
};

// Whether a run is listed depends on its command and not on its exit code, which is recorded as
// reported.
TEST_F(AppStoreGitObservation, TheFeedListsMutatingGitRunsAndRecognisedGhRunsWhateverTheirExit) {
    addChat("c", false);
    struct Case {
        const char* name;
        bool isGh;
        std::vector<std::string> argv;
        std::int64_t exit;
        std::optional<std::string> listedKind; // nothing: not listed
    };
    const Case cases[] = {
        {"a status reads only", false, {"status"}, 0, std::nullopt},
        {"a failed commit is still listed", false, {"commit", "-m", "x"}, 1, "commit"},
        {"a pull", false, {"pull"}, 0, "pull"},
        {"a restore", false, {"restore", "x.txt"}, 0, "restore"},
        {"an unknown subcommand", false, {"frobnicate"}, 0, std::nullopt},
        {"a failed gh run", true, {"pr", "create", "--fill"}, 1, "pr.create"},
        {"an unknown gh command", true, {"nonsense-group"}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The feed carries over from case to case, so each one compares with the length just
        // before its own run.
        const auto before = feed().size();
        if (c.isGh)
            gh("c", c.argv, c.exit);
        else
            git_("c", c.argv, c.exit);
        const auto after = feed();
        if (!c.listedKind) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        // Stops the test if nothing was added, as the front would then be an earlier case's run.
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.front().kind, *c.listedKind);
        EXPECT_EQ(after.front().exitCode, c.exit);
        EXPECT_EQ(after.front().tool, c.isGh ? InterceptorTool::gh : InterceptorTool::git);
        EXPECT_EQ(after.front().sessionTitle, "Chat c");
    }

    // Chats of projects outside the managed folder are not watched, and neither are chats that
    // have no controller here.
    Project elsewhere = project;
    elsewhere.rootPath = (tmp / "elsewhere").string();
    // Replacing the entry by ID is enough to move the project out of the managed folder; the
    // listed project keeps its old path.
    onMainSettled([&] { state().modifyProjectsByID([&](auto& all) { all[project.id] = elsewhere; }); });
    const auto listed = feed().size();
    git_("c", {"commit", "-m", "x"});
    gh("c", {"pr", "create"});
    git_("not-here", {"commit", "-m", "x"});
    EXPECT_EQ(feed().size(), listed);
}

TEST_F(AppStoreGitObservation, TheFeedKeepsTheNewestEighty) {
    addChat("c", false);
    // The exit code doubles as a serial number. The 81 runs carry 0 to 80, so with eighty kept the
    // run with 0 is gone, 80 is at the front and 1 at the back.
    for (int i = 0; i < 81; ++i)
        git_("c", {"commit", "-m", "x"}, i);
    const auto events = feed();
    ASSERT_EQ(events.size(), 80u);
    EXPECT_EQ(events.front().exitCode, 80);
    EXPECT_EQ(events.back().exitCode, 1);
}

// A successful merge is only the occasion to look: the outcome depends on whether the branch still
// holds commits that main lacks, and on whether the chat ships by itself. Each chat below changes
// one of these conditions.
TEST_F(AppStoreGitObservation, AnAgentsOwnMergeShipsALandedChatAndSaysSoOnce) {
    // Nothing of the branch is left outside main: landed.
    auto landed = addChat("landed", true, true);
    git_("landed", {"merge", "main"});
    ASSERT_TRUE(status("landed"));
    ASSERT_TRUE(status("landed")->is<ShipStatus::Merged>());
    EXPECT_EQ(status("landed")->payloadIf<ShipStatus::Merged>()->commit, "");
    EXPECT_FALSE(conflictFlag(landed));
    EXPECT_EQ(notes(landed), std::vector<std::string>{"Autoship: merged into main by the agent"});
    // The same report again finds the chat already shipped, so no second note is written.
    git_("landed", {"merge", "main"});
    EXPECT_EQ(notes(landed).size(), 1u);
    // A failed merge is no merge.
    auto failed = addChat("failed", true);
    git_("failed", {"merge", "main"}, 1);
    EXPECT_FALSE(status("failed"));

    // Work still to land: nothing changes.
    auto pending = addChat("pending", true, true, true);
    git_("pending", {"merge", "main"});
    EXPECT_FALSE(status("pending"));
    EXPECT_TRUE(conflictFlag(pending));
    EXPECT_TRUE(notes(pending).empty());

    // Neither auto-ship nor a status: no status and no note, but the conflict mark goes.
    auto manual = addChat("manual", false, true);
    git_("manual", {"merge", "main"});
    EXPECT_FALSE(status("manual"));
    EXPECT_FALSE(conflictFlag(manual));
    EXPECT_TRUE(notes(manual).empty());

    // A gh merge on the forge lands nothing here.
    auto forge = addChat("forge", true);
    gh("forge", {"pr", "merge", "7"});
    EXPECT_FALSE(status("forge"));
}

// Sends five events for one chat. All of them are kept in the event log, while only the first also
// reaches the git feed.
TEST_F(AppStoreGitObservation, TheAgentShellsEventsAreKeptAndItsGitRunsGoToTheGitObserver) {
    addChat("c", false);
    // The first word is exactly "git", so the run is passed on and listed by its subcommand.
    shell("c", ObservedShellCall::Kind::exec({"git", "commit", "-m", "a message"}, "/w", 0, 12));
    ASSERT_EQ(feed().size(), 1u);
    EXPECT_EQ(feed().front().kind, "commit");
    // Not exactly "git": the command observer's, where it is a git command like any other.
    shell("c", ObservedShellCall::Kind::exec({"/usr/bin/git", "commit", "-m", "x"}, "/w", 0, std::nullopt));
    EXPECT_EQ(feed().size(), 1u);
    shell("c", ObservedShellCall::Kind::exec({"ls"}, "/w", 0, 3));
    const auto commands =
        rig->loop.onMainValue([&] { return rig->get<Shipping>().commandInterceptorEvents(); });
    // Guards the read of the front; the newest command comes first there too, so it is ls and not
    // the git run by path before it.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front().command, "ls");
    shell("c", ObservedShellCall::Kind::cd("/w", "/w/src"));
    shell("c", ObservedShellCall::Kind::redirect(">", 1, std::nullopt, 5, false, "", ""));
    // An event of a chat the store does not know is still kept.
    shell("elsewhere", ObservedShellCall::Kind::dropped(4));
    onMainSettled([&] {
        // The five are the two git runs, ls, the change of folder and the redirect.
        EXPECT_EQ(state().tolmEvents()->total(SessionID("c")), 5);
        // One event that reports four dropped ones counts as one.
        EXPECT_EQ(state().tolmEvents()->total(SessionID("elsewhere")), 1);
    });
}

} // namespace
} // namespace morvane
