// The projects' registry built alone over the domains it declares, the store's load of the
// projects after a change stood in for by a read of the stored ones: a project's life after it was
// added, on real SQLite and git: renaming it, archiving it (its
// chats paused) and bringing it back, and deleting it with its chats.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../AppStoreListsTestAccess.h"
#include "../ChatOpsDoubles.h"
#include "../ChatRecord.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/MeshDispatchRecord.h"
#include "MorvaneCore/Store/SQLite.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "ProjectsRig.h"
#include "RegistryRig.h"
#include "Support/SandboxManagerStubs.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using RegistrySteps = AppStoreListsTestAccess;
using testing::chatRecord;
using testing::DomainRig;
using testing::projectRecord;
using testing::TeardownContainers;
using testing::TeardownGuests;

// The registry and the domains below it over real SQLite in a folder of its own, with chats whose
// controllers save into it; what the domains send paired devices is kept once `listen` is called.
class LifecycleRig {
public:
    // The recorders of torn-down containers and guests share `calls`, so one list shows the
    // teardowns of both in the order they happened.
    explicit LifecycleRig(std::shared_ptr<WorktreeManaging> worktrees)
        : database(SQLiteMetadataStore::open(dir.path / "metadata.sqlite")),
          containers(std::make_shared<TeardownContainers>(calls)),
          guests(std::make_shared<TeardownGuests>(calls)) {
        fs::create_directories(transcriptsDir());
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = std::move(worktrees);
        a.transcriptsDir = transcriptsDir();
        a.containerManager = containers;
        a.macVMManager = guests;
        // Reads `clockSeconds` at every call, so a test that changes it moves the time for the
        // domains and the controllers alike.
        a.now = [this] { return clock(); };
        // `domains` was made by default as a member, so its loop is rebuilt over these arguments
        // before the domains are registered; building comes last.
        domains.loop.rebuild(std::move(a));
        testing::registerProjectRegistryWithTheirDomains(
            domains, {},
            ProjectRegistry::Hooks{.reloadProjects = [this] { return testing::readStoredProjects(state()); },
                                   .reloadSessions = {}});
        domains.build();
        state().events().broadcast.subscribe([this](HostBroadcast value) {
            // Broadcasts are dropped until `listen` is called, which keeps those caused by the
            // setup out of the counts.
            if (listening) broadcasts.push_back(std::move(value));
        });
    }
    ~LifecycleRig() {
        if (channel) channel->finish();
        // The controllers are copied out in one step first: shutting one down runs the loop, and
        // the state's map should not be walked while that happens.
        std::vector<std::shared_ptr<SessionController>> all = domains.loop.onMainValue([&] {
            std::vector<std::shared_ptr<SessionController>> held;
            for (const auto& [id, controller] : state().controllers())
                held.push_back(controller);
            return held;
        });
        for (auto& controller : all)
            run(controller->shutdown());
        // Lets whatever the shutdowns posted finish while the members it may use still exist.
        settle();
    }

    AppStoreState& state() { return domains.state(); }
    ProjectRegistry& registry() { return domains.get<ProjectRegistry>(); }
    fs::path transcriptsDir() const { return dir.path / "sessions"; }

    void settle() { domains.loop.settle(); }
    void run(boost::asio::awaitable<void> work) { domains.loop.run(std::move(work)); }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains.loop.context, step);
        settle();
    }
    template <class F> auto onMainValue(F read) { return domains.loop.onMainValue(std::move(read)); }

    // A project the state lists and the database holds.
    void addProject(const Project& project) {
        // Has to be in the database as well as in the state, because the next reload replaces the
        // listed projects with the stored ones and would lose one that was only listed.
        database->saveProject(project);
        onMain([&] {
            state().modifyProjects([&](auto& all) { all.push_back(project); });
            state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }
    // A chat this computer runs: stored, with its row and a controller that saves into the database.
    std::shared_ptr<SessionController> addChat(const Session& session, std::optional<Project> project) {
        database->saveSession(session);
        // The controller is given no worktree and no manager. Where a chat has a worktree, the
        // registry learns of it from the session's own fields.
        SessionController::Arguments arguments{.session = session,
                                               .backend = std::make_shared<testing::ScriptedBackend>(),
                                               .worktreeManager = nullptr,
                                               .project = std::move(project),
                                               .worktree = std::nullopt,
                                               .metadataStore = database,
                                               .now = [this] { return clock(); }};
        SessionHeader header;
        header.sessionID = session.id;
        header.createdAt = session.createdAt;
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(transcriptsDir(), session.id), header);
        auto executor = domains.loop.context.get_executor();
        auto controller =
            SessionController::create(executor, executor, domains.loop.settings, std::move(arguments));
        // Puts the controller and the row in within one step, so nothing on the loop sees one
        // without the other.
        onMain([&] {
            state().modifyControllers([&](auto& all) { all[session.id] = controller; });
            state().modifySummaries(
                [&](auto& rows) { rows.push_back(SessionSummary(session, std::vector<ApprovalRequest>{})); });
        });
        return controller;
    }
    // Opens the broadcasts to paired devices the way a sync host does: the domains send them
    // only while a channel for them is open.
    void listen() {
        // The channel is set while `listening` is still false, so anything sent on opening it is
        // not counted. A test calls this after its setup and counts from there.
        channel = std::make_shared<HostBroadcastContinuation>();
        onMain([&] { state().setSyncBroadcastContinuation(channel); });
        listening = true;
    }
    // The chat shown in the main window.
    void open(const Session& session) {
        // The three values describe one open chat, so they change in a single step.
        onMain([&] {
            state().setOpenSessionID(session.id);
            state().setOpenHostID(std::nullopt);
            state().setOpenSession(session);
        });
    }
    // Returns a copy, or nothing if the chat is not listed.
    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&]() -> std::optional<SessionSummary> {
            for (const auto& row : state().summaries())
                if (row.id == id) return row;
            return std::nullopt;
        });
    }

    Date clock() const { return Date::fromReferenceSeconds(clockSeconds); }

    // The folder and `calls` come first because the members below are built from them: the
    // database opens in the folder and the recorders take the list. They are also the last to be
    // destroyed.
    TempDir dir{"morvane-lifecycle"};
    std::vector<std::string> calls;
    double clockSeconds = 800000000;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<TeardownContainers> containers;
    std::shared_ptr<TeardownGuests> guests;
    DomainRig domains;
    std::shared_ptr<HostBroadcastContinuation> channel;
    bool listening = false;
    std::vector<HostBroadcast> broadcasts;
};

// Works on two projects with repositories outside the managed folder, both stored and listed, so
// that a test can change one and check that the other is left alone.
class AppStoreProjectLifecycle : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        other = projectRecord("project-2", makeRepo(tmp / "other"));
        rig.addProject(project);
        rig.addProject(other);
    }

    // A chat of `in` with a worktree the real manager cut, stored, listed and running.
    Session addWorktreeChat(const std::string& id, const Project& in) {
        // The worktree is cut from main by the manager that the registry also uses, and its path,
        // branch and base go into the record before it is stored. Removing or keeping the chat
        // then acts on a real folder.
        const Worktree worktree = manager->create(SessionID(id), in, GitRef("main"), id);
        Session s = chatRecord(id, in.id.rawValue());
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        rig.addChat(s, in);
        return s;
    }

    // Every later write of a project row fails the way a full disk would.
    void failProjectWrites() {
        // Triggers are kept in the database file, so they also act on the store's own connection,
        // and they stay after this one closes at the end of the call.
        SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
        // Both ways of writing a row are blocked, so it does not matter which one a save uses. The
        // abort undoes the statement and the row keeps its old values.
        connection.exec(
            "CREATE TRIGGER no_insert BEFORE INSERT ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "CREATE TRIGGER no_update BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }

    // Reads the database at each call, so it shows what was saved even where the state differs.
    std::optional<Project> stored(const ProjectID& id) {
        for (const Project& p : rig.database->loadProjects())
            if (p.id == id) return p;
        return std::nullopt;
    }
    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.state().lastError(); });
    }
    // Counts from the call to `listen` on; without that call it is zero.
    std::size_t sessionListBroadcasts() {
        return static_cast<std::size_t>(
            std::count_if(rig.broadcasts.begin(), rig.broadcasts.end(), [](const auto& b) {
                return b.template payloadIf<HostBroadcast::SessionList>() != nullptr;
            }));
    }
    std::string branches(const Project& p) {
        return git(p.rootPath, {"branch", "--list", "--format=%(refname:short)"});
    }

    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    // Declared after `manager`, which it is built from; swapping the two would pass on a pointer
    // that is not yet initialised.
    LifecycleRig rig{manager};
    Project project;
    Project other;
};

// The cases run in order on one project. The blank names expect "Web shop" because that is what
// the first case stored.
TEST_F(AppStoreProjectLifecycle, RenamingStoresTheTrimmedNameAndIgnoresABlankOne) {
    struct Case {
        std::string name;
        std::string typed;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"blanks and line breaks around it", "  Web shop \n\t", "Web shop"},
        {"blank", " \n\u2003 ", "Web shop"},
        {"empty", "", "Web shop"},
        {"inner spaces kept", "Web  shop 2", "Web  shop 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.run(rig.registry().renameProject(project.id, c.typed));
        EXPECT_EQ(stored(project.id)->name, c.expected);
        // The name is checked in the state as well as in the database, since the state gets it
        // through the reload.
        EXPECT_EQ(rig.onMainValue([&] { return rig.state().projectsByID().at(project.id).name; }),
                  c.expected);
        // Ignoring a blank name is not reported as an error.
        EXPECT_EQ(lastError(), std::nullopt);
    }
    // An unknown project is not created by renaming it.
    rig.run(rig.registry().renameProject(ProjectID("unknown"), "Anything"));
    EXPECT_FALSE(stored(ProjectID("unknown")));

    // From here on the saves fail. The message has to carry both what was attempted and SQLite's
    // own reason, and the name from the last case has to survive.
    failProjectWrites();
    rig.run(rig.registry().renameProject(project.id, "Never stored"));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Rename failed: ")) << *error;
    EXPECT_NE(error->find("disk full"), std::string::npos) << *error;
    EXPECT_EQ(stored(project.id)->name, "Web  shop 2");
}

// Archives a project that the user is not looking at, then the one that is open, and then brings
// the second back.
TEST_F(AppStoreProjectLifecycle, ArchivingPausesTheChatsAndClearsTheOpenChatAndSelection) {
    const Session chat = addWorktreeChat("a", project);
    const Session bystander = addWorktreeChat("b", other);
    rig.onMain([&] {
        // Gives the chat a ship status so that its removal can be seen below.
        rig.state().modifyShipStatuses([&](auto& all) { all[chat.id] = ShipStatus{}; });
        rig.state().setOpenProjectID(project.id);
    });
    rig.open(chat);
    // Opened after the setup, so the two session lists counted below belong to the two archivings.
    rig.listen();

    // Another project's archiving leaves both the open chat and the selection alone.
    rig.run(rig.registry().setProjectArchived(other.id, true));
    rig.onMain([&] {
        EXPECT_EQ(rig.state().openSessionID(), chat.id);
        EXPECT_EQ(rig.state().openProjectID(), project.id);
    });

    // Forgets the teardown that archiving the other project caused, which leaves the open chat's
    // as the sole entry expected below.
    rig.calls.clear();
    rig.run(rig.registry().setProjectArchived(project.id, true));
    rig.settle();

    EXPECT_EQ(lastError(), std::nullopt);
    // The archive date comes from the rig's clock, not from the system's.
    EXPECT_EQ(stored(project.id)->archivedAt, rig.clock());
    rig.onMain([&] {
        EXPECT_EQ(rig.state().openSessionID(), std::nullopt);
        EXPECT_EQ(rig.state().openProjectID(), std::nullopt);
        EXPECT_FALSE(rig.state().controllers().contains(chat.id));
        EXPECT_FALSE(rig.state().observers().contains(chat.id));
        EXPECT_FALSE(rig.state().shipStatuses().contains(chat.id));
        // Two, because the other project was archived first and is still archived.
        ASSERT_EQ(rig.state().archivedProjects().size(), 2u);
        EXPECT_TRUE(rig.state().projects().empty());
    });
    EXPECT_EQ(rig.calls, std::vector<std::string>{"container teardown a"});
    EXPECT_EQ(sessionListBroadcasts(), 2u);
    // A paused chat keeps its row, record and worktree.
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(rig.database->loadSession(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
    EXPECT_TRUE(fs::exists(*bystander.worktreePath));

    // Bringing it back restarts nothing.
    rig.run(rig.registry().setProjectArchived(project.id, false));
    EXPECT_EQ(stored(project.id)->archivedAt, std::nullopt);
    rig.onMain([&] {
        EXPECT_FALSE(rig.state().controllers().contains(chat.id));
        EXPECT_TRUE(rig.state().projectsByID().contains(project.id));
    });
}

TEST_F(AppStoreProjectLifecycle, AFailedSaveKeepsTheStoredArchiveDateAndSaysSo) {
    // Archived while saving still works, so there is a stored date for the failed change to leave
    // alone.
    rig.run(rig.registry().setProjectArchived(project.id, true));
    const std::optional<Date> archivedAt = stored(project.id)->archivedAt;
    ASSERT_TRUE(archivedAt);

    failProjectWrites();
    rig.run(rig.registry().setProjectArchived(project.id, false));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Unarchive project failed: ")) << *error;
    // The change was not saved, so the project is still archived with its first date.
    EXPECT_EQ(stored(project.id)->archivedAt, archivedAt);

    // The opposite change on a project without a date: it stays without one, and the message names
    // archiving instead of unarchiving.
    rig.run(rig.registry().setProjectArchived(other.id, true));
    EXPECT_TRUE(lastError()->starts_with("Archive project failed: ")) << *lastError();
    EXPECT_FALSE(stored(other.id)->archivedAt);
}

// Deletes three projects: one in the managed folder, one that reaches it through a link, and one
// outside. The first two lose their checkouts, while the last leaves its repository on disk.
TEST_F(AppStoreProjectLifecycle, DeletingAControlProjectRemovesItsCheckoutFolder) {
    // The managed folder lies in the home the fixture set up.
    Project controlled = projectRecord("control-1", makeRepo(home / ".morvane" / "control" / "site"));
    rig.addProject(controlled);
    // A link into the managed folder is followed; the checkout it names goes.
    fs::create_symlink(controlled.rootPath, tmp / "link");
    Project linked = projectRecord("control-2", makeRepo(home / ".morvane" / "control" / "linked"));
    // Kept before the root path is changed to the link, so that the real folder can be checked
    // afterwards.
    const fs::path linkedTarget = linked.rootPath;
    fs::create_symlink(linkedTarget, tmp / "linked-link");
    linked.rootPath = (tmp / "linked-link").string();
    rig.addProject(linked);

    rig.run(rig.registry().deleteProject(controlled.id));
    rig.run(rig.registry().deleteProject(linked.id));
    rig.run(rig.registry().deleteProject(project.id));

    EXPECT_FALSE(fs::exists(controlled.rootPath));
    EXPECT_FALSE(fs::exists(linkedTarget));
    // Only the checkouts go; the managed folder around them stays.
    EXPECT_TRUE(fs::exists(home / ".morvane" / "control"));
    EXPECT_TRUE(fs::exists(project.rootPath));
    EXPECT_EQ(lastError(), std::nullopt);
}

// A checkout may be removed only if no other stored project lies in it or shares it. Each case
// deletes a project whose folder another one needs, and then deletes that other one too.
TEST_F(AppStoreProjectLifecycle, DeletingAControlProjectKeepsAFolderThatHoldsAnotherProject) {
    const fs::path control = home / ".morvane" / "control";
    struct Case {
        const char* what;
        fs::path deleted;
        fs::path kept;
        bool keptArchived = false;
    };
    const std::vector<Case> cases{
        {"the Control folder itself", control, control / "site"},
        {"a checkout holding another", control / "outer", control / "outer" / "inner"},
        {"a checkout an archived project shares", control / "shared", control / "shared", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The deleted project's folder is made first, since the kept repository lies inside it or
        // is the same folder.
        fs::create_directories(c.deleted);
        Project keeper = projectRecord("keeper-" + std::to_string(n), makeRepo(c.kept));
        // An archived project is not in the visible list, but its checkout still counts as being
        // in use.
        if (c.keptArchived) keeper.archivedAt = Date::fromReferenceSeconds(500);
        // A file that is not in git, so it could not be brought back from the repository if the
        // folder were removed.
        gittest::writeFile(c.kept / "draft.txt", "uncommitted");
        rig.addProject(keeper);
        // The number goes up after this use, so the two projects of a case share it: keeper-0 and
        // doomed-0, then keeper-1 and doomed-1.
        const Project doomed = projectRecord("doomed-" + std::to_string(n++), c.deleted);
        rig.addProject(doomed);

        rig.run(rig.registry().deleteProject(doomed.id));

        // Keeping the folder does not keep the project: its row is deleted all the same.
        EXPECT_FALSE(stored(doomed.id));
        EXPECT_TRUE(fs::exists(c.kept / "draft.txt"));
        // With the other project gone nothing else uses the checkout, so this deletion removes it.
        rig.run(rig.registry().deleteProject(keeper.id));
        EXPECT_FALSE(fs::exists(c.kept)) << "the last project using the checkout takes it";
    }
    EXPECT_EQ(lastError(), std::nullopt);
}

// The chats are deleted before the project's row, so a failure at the row comes too late for them:
// the project stays, without its chats.
TEST_F(AppStoreProjectLifecycle, AFailedProjectDeletionKeepsTheProjectButNotItsChats) {
    const Session chat = addWorktreeChat("a", project);
    SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
    // Blocks deleting the project's row and nothing else, so the chats' records can still go.
    connection.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    rig.listen();

    rig.run(rig.registry().deleteProject(project.id));
    // The list for the peers may still be waiting on the loop when the deletion returns.
    rig.settle();

    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Delete project failed: ")) << *error;
    EXPECT_TRUE(stored(project.id));
    EXPECT_TRUE(rig.onMainValue([&] { return rig.state().projectsByID().contains(project.id); }));
    // The row and the worktree are both gone although the deletion as a whole reports a failure.
    EXPECT_FALSE(rig.row(chat.id));
    EXPECT_FALSE(fs::exists(*chat.worktreePath));
    EXPECT_EQ(sessionListBroadcasts(), 1u) << "peers are still told the chats went";
}

// The failure comes one step earlier here, at the chat's own record, and it stops the deletion of
// the project.
TEST_F(AppStoreProjectLifecycle, AChatWhoseRecordCannotBeDeletedKeepsItsProjectAndWorktree) {
    const Session chat = addWorktreeChat("a", project);
    SQLiteConnection connection = SQLiteConnection::open((rig.dir.path / "metadata.sqlite").string());
    connection.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'locked'); END;");

    rig.run(rig.registry().deleteProject(project.id));
    rig.settle();

    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    // The chat's error is wrapped in the project's, so the message names both, with the title in
    // curly quotes.
    EXPECT_TRUE(error->starts_with("Delete project failed: Couldn't delete the chat \u201c" + chat.title +
                                   "\u201d: "))
        << *error;
    EXPECT_TRUE(stored(project.id));
    EXPECT_TRUE(rig.database->loadSession(chat.id));
    EXPECT_TRUE(rig.row(chat.id));
    // The worktree is still there, so it must not be removed before the record is gone; otherwise
    // a kept chat would point to a missing folder.
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
}

// Stops two chats directly, without archiving their project: one is running with bookkeeping in
// several places, the other has no controller.
TEST_F(AppStoreProjectLifecycle, PausingReleasesLocksControllersAndBookkeepingButKeepsRows) {
    const Session chat = addWorktreeChat("a", project);
    // Makes a teardown report a failure with this name, which the error below has to mention.
    rig.containers->failure = "morvane-a";
    // Fills each place with an entry for the chat, as the checks below would pass on empty maps
    // without having shown a removal.
    rig.onMain([&] {
        rig.state().modifyShippedAt([&](auto& all) { all[chat.id] = rig.clock(); });
        rig.state().modifyAgentMergeShippedSessions([&](auto& all) { all.insert(chat.id); });
        rig.domains.get<FileLocks>().stateForTesting().modifyEditToolUseByPath(
            [&](auto& all) { all[chat.id]["a.txt"] = "tool-1"; });
        rig.domains.get<FileLocks>().stateForTesting().modifyMaterializedLockWork(
            [&](auto& all) { all[chat.id] = {"a.txt"}; });
    });

    // The second chat is neither stored nor listed, which shows that stopping does not depend on a
    // controller or a row.
    rig.run(
        RegistrySteps::stopSessions(rig.registry(), {chat, chatRecord("never-ran", project.id.rawValue())}));

    rig.onMain([&] {
        AppStoreState& s = rig.state();
        FileLocks& locks = rig.domains.get<FileLocks>();
        EXPECT_FALSE(s.controllers().contains(chat.id));
        EXPECT_FALSE(s.shippedAt().contains(chat.id));
        EXPECT_FALSE(s.agentMergeShippedSessions().contains(chat.id));
        EXPECT_FALSE(locks.editToolUseByPath().contains(chat.id));
        EXPECT_FALSE(locks.materializedLockWork().contains(chat.id));
    });
    // Both are torn down in the order given: the reported failure does not end the round, and a
    // chat without a controller is not skipped.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"container teardown a", "container teardown never-ran"}));
    const std::optional<std::string> error = lastError();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("morvane-a"), std::string::npos) << *error;
    // Pausing lets go of what was running; the row and the worktree stay.
    EXPECT_TRUE(rig.row(chat.id));
    EXPECT_TRUE(fs::exists(*chat.worktreePath));
}

} // namespace
} // namespace morvane
