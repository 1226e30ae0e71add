#pragma once

// The projects as the store runs them: adding, cloning and creating them, saving their settings,
// renaming, archiving and deleting them with their chats, bringing one under Morvane Control,
// moving one's folder, the chat lists of a project and the search over chats and to-dos, the
// removal of projects' sandbox containers, and the git and shell runs agents report from chats
// of managed repositories. What only it writes is its own table (`ProjectsState`: `cloning`,
// `moveTasks`, `moveLogs`, `gitInterceptorEvents`), read through it; `projects`, `projectsByID` and
// `moves` (which shipping, below it, reads) are the store's. Main thread, as the store is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Projects/ProjectsState.h"
#include "MorvaneCore/AppStore/State/TaskHandle.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Commands/GitInterceptorEvent.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/MoveProgress.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/SearchQuery.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Store/Todo.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;
class FileLocks;
class MoveLog;
class Runners;
class SessionController;
class Shipping;
class TodoList;

class ProjectRegistry {
public:
    // What the registry needs of the store itself: its start-up loads, run again.
    struct Hooks {
        // Reads the stored projects into the store's lists again (and what follows from them).
        std::function<boost::asio::awaitable<void>()> reloadProjects;
        // Gives the stored chats that have no controller one again: paused chats come back.
        std::function<boost::asio::awaitable<void>()> reloadSessions;
    };

    // `state` and the domains it calls outlive the registry: the store owns them all. The chats
    // tell paired devices of a changed list and clear a removed chat's alarm, the runners give a
    // project's chats on cloud runners, and the shipping records an agent's other commands; after
    // an agent's merge the registry raises `agentMerged`, which the turn end takes up.
    // `gitCredentials` is the GitHub access of clones and first commits.
    ProjectRegistry(AppStoreState& state, FileLocks& fileLocks, TodoList& todoList, Chats& chats,
                    Runners& runners, Shipping& shipping, ProjectCloner::Credentials gitCredentials,
                    Hooks hooks);
    ProjectRegistry(const ProjectRegistry&) = delete;
    ProjectRegistry& operator=(const ProjectRegistry&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Projects/ProjectsProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    ProjectsState& stateForTesting() { return table_; }

    // --- Registration ---
    // The registrations never raise: a refusal or failure sets `lastError` to one sentence and
    // returns nothing. A clone while another runs returns nothing and says nothing.
    boost::asio::awaitable<std::optional<Project>> addProject(std::string name, std::string rootPath,
                                                              GitRef defaultBranch);
    boost::asio::awaitable<std::optional<Project>>
    addClonedProject(std::string name, std::string gitURL, bool morvaneControl,
                     std::optional<std::string> destinationParent, std::optional<GitRef> branch);
    boost::asio::awaitable<std::optional<Project>> createProject(std::string name,
                                                                 std::optional<std::string> parentDir,
                                                                 bool morvaneControl, bool initGitRepo);
    // Saves an edited project; switching its sandbox off starts the removal of its containers.
    boost::asio::awaitable<void> updateProject(Project project);

    // --- Chat lists and search ---
    // The chat lists the views read, recomputed on every call from `summaries` and the rows the
    // connected Macs report; none of them changes the store. Sidebar order: favourites first,
    // then the later activity (the last user message, else the creation) first. Every sort is
    // stable, so rows that compare equal keep the order they were gathered in.
    //
    // A local project's open top-level chats, in sidebar order.
    std::vector<SessionSummary> summaries(const ProjectID& project) const;
    // A sidebar project's open top-level chats, in sidebar order: for a project of this computer its
    // own chats and those other Macs run for it; for another computer's project what that Mac reports
    // (nothing while it is not connected).
    std::vector<SessionSummary> summaries(const ProjectSummary& project) const;
    // The same projects' archived top-level chats, newest update first.
    std::vector<SessionSummary> archivedSummaries(const ProjectID& project) const;
    std::vector<SessionSummary> archivedSummaries(const ProjectSummary& project) const;
    // One project's two lists, as `summaries` and `archivedSummaries` of its summary give them.
    struct ProjectChatLists {
        std::vector<SessionSummary> open;
        std::vector<SessionSummary> archived;
    };
    // The lists of every project given, in the order given, from one pass over the rows: what
    // the sidebar builds its groups from.
    std::vector<ProjectChatLists> chatLists(const std::vector<ProjectSummary>& projects) const;
    // Open top-level chats of this computer, then the other Macs' chats this computer does not hold, newest
    // update first, at most `limit`.
    std::vector<SessionSummary> recentSummaries(std::size_t limit) const;
    // How many of those were updated less than `withinSeconds` before `now`.
    std::int64_t recentCount(double withinSeconds, Date now) const;
    // The chats a chat spawned, directly or below it, oldest creation first.
    std::vector<SessionSummary> subagentSummaries(const SessionID& parent) const;
    // Whether the row's title, keywords and project name hold every word of the query.
    bool sessionMatches(const SessionSummary& row, const SearchQuery& query) const;
    // The same for the first row of that chat, here or on a connected Mac; false when none.
    bool sessionMatches(const SessionID& id, const SearchQuery& query) const;
    // Whether the to-do's text and summary hold every word; an empty query matches.
    static bool todoMatches(const Todo& todo, const SearchQuery& query);
    // Open to-dos that match, newest update first; nothing for an empty query.
    std::vector<Todo> searchTodos(const SearchQuery& query) const;

    // --- Lifecycle ---
    // Saves the trimmed name and reloads the projects; a blank name or unknown project does
    // nothing, a failed save says "Rename failed: " with the error.
    boost::asio::awaitable<void> renameProject(ProjectID id, std::string name);
    // Archiving pauses the project's chats (closing the open one), clears the selection when it
    // is this project and stamps the project; bringing it back restarts nothing.
    boost::asio::awaitable<void> setProjectArchived(ProjectID id, bool archived);
    // Deletes the project's chats with their worktrees, branches and sandboxes, unlinks its
    // to-dos, drops its parked dispatches and its row; a Control project's checkout folder goes
    // too, any other project's folder stays on disk.
    boost::asio::awaitable<void> deleteProject(ProjectID id);

    // --- Control conversion ---
    // Moves the project's own folder, uncommitted work included, into the Control folder with
    // `moveProject`: the project keeps its id, chats and settings. A project already under
    // Control, or the container service being off, is refused with a sentence in `lastError`;
    // every other refusal, the progress, the cancel and the failures are the move's. An unknown
    // project changes nothing. Never raises.
    boost::asio::awaitable<void> convertProjectToControl(ProjectID project);
    // Clones the project's committed history into the Control folder and registers the clone as
    // a new project beside the old one, which is never changed. While the clone runs the project
    // has its entries in `moves`, `moveTasks` and `moveLogs`, as for a move, and `cancelMove`
    // stops it up to the end of the clone. None when refused (silently while a move or clone of
    // the project runs), failed or cancelled, with the sentence in `lastError` and no clone left
    // behind. Never raises.
    boost::asio::awaitable<std::optional<Project>> cloneProjectIntoControl(ProjectID project);

    // --- Moves ---
    // Whether a move or conversion of some project folder runs (has a progress entry). Observed
    // through `moves`.
    bool moving() const;
    // Moves the project's folder, with its chats' worktrees, into the folder `toParent` under
    // the same name, and brings every stored path and the chats along; returns once the move has
    // ended or was refused. Refusals (a Control project, an existing destination, a destination
    // inside the project, another project there) and failures set `lastError` and leave the
    // project where it was, whole; a second request while a move or clone of the project runs is
    // ignored. While it runs the project has its entries in `moves`, `moveTasks` and
    // `moveLogs`; `cancelMove` stops it up to the end of the copy. Never raises.
    boost::asio::awaitable<void> moveProject(ProjectID project, std::string toParent);
    // The progress of a running move of the project's folder; none when no move runs. Observed.
    std::optional<MoveProgress> moveProgress(const ProjectID& project) const;
    // Asks the project's running move to stop: its progress shows "Canceling…" at the same
    // fraction, and its task is cancelled. Nothing happens when no move runs.
    void cancelMove(const ProjectID& project);

    // --- Sandboxes ---
    // Containers that could not be removed, for the banner and the next attempt.
    void reportSandboxCleanupFailures(std::vector<std::string> containerNames);
    // Removes the shared control container once no live chat of a controlled project needs it.
    boost::asio::awaitable<void> reapSharedControlContainerIfUnused();

    // --- Git observation ---
    // The git and gh runs and the shell events an agent reports, from any thread; each hops to
    // the main thread. Only chats of managed repositories are watched.
    boost::asio::awaitable<void> observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                              std::int64_t exitCode);
    boost::asio::awaitable<void> observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                             std::int64_t exitCode);
    boost::asio::awaitable<void> observeShellEvent(SessionID sessionID,
                                                   MCPReportRecords::ShellReportCall call);

private:
    friend struct ProjectRegistryBodies;
    friend struct ProjectLifecycleBodies;
    friend struct ControlConversionBodies;
    friend struct ProjectMovesBodies;
    // The tests reach the private steps through these.
    friend struct AppStoreListsTestAccess;
    friend struct AppStoreProjectMovesTestAccess;
    friend struct AppStoreOperationsTestAccess;

    // The rows each project's lists are made of, unsorted and unfiltered, for each project given
    // in its order. A chat held here and reported by another computer is in its pool twice.
    std::vector<std::vector<SessionSummary>> sessionPools(const std::vector<ProjectSummary>& projects) const;
    std::vector<SessionSummary> sessionPool(const ProjectSummary& project) const;
    // Unarchived chats of connected Macs that this computer holds no open row of; of two Macs that
    // report the same chat, the first.
    std::vector<SessionSummary> remoteSummaries() const;

    // Pauses each chat: its locks released, its controller and pipeline dropped, its shipping
    // bookkeeping forgotten and its container removed; rows, worktrees and transcripts stay.
    boost::asio::awaitable<void> stopSessions(std::vector<Session> sessions);
    // Removes the containers of every stored chat of the project, one after another, and
    // reports those that could not be removed.
    boost::asio::awaitable<void> cleanupProjectContainers(ProjectID project, bool waitForActive);

    // The clone job of `cloneProjectIntoControl`, on the main thread; `task` is the job's own,
    // whose cancel it looks at after the iCloud preparation and after the clone.
    boost::asio::awaitable<std::optional<Project>>
    runCloneIntoControl(ProjectID id, Project project, std::shared_ptr<MoveLog> log, TaskHandle task);
    // Records a phase of the project's running move: the fraction as given (not clamped, free
    // to go down) and the phase, or "Canceling…" in place of the phase once a cancel was asked
    // for. A report for a project that has no entry (a move that has ended) changes nothing.
    void reportMove(const ProjectID& project, double fraction, std::string phase);
    // Keeps the progress bar moving while the project's folder is copied to `dest`, which
    // reports no progress of its own: every 1.5 seconds on the store's clock the destination is
    // measured off the main thread, and each time it grew the bar closes a fifth of its distance
    // to the band's upper bound (from its fraction, or the lower bound without an entry), never
    // passing it, and `log`, when given, gets a line. The task holds the store weakly and ends
    // when cancelled (a measurement in flight is then discarded), when the store is gone or when
    // the project's entry is.
    TaskHandle startCopyHeartbeat(const ProjectID& project, std::string dest, std::pair<double, double> band,
                                  std::shared_ptr<MoveLog> log);
    // The move job of `moveProject`, on the main thread: pauses the chats, copies the folder,
    // re-links its worktrees, rewrites the stored paths and reloads, then removes the old folder;
    // anything failing before the paths are rewritten removes the copy and restores the chats.
    // `task` is the job's own, whose cancel it looks at after the iCloud preparation and after
    // the copy only.
    boost::asio::awaitable<void> runMove(ProjectID id, Project project, std::string oldRoot,
                                         std::string newRoot, std::shared_ptr<MoveLog> log, TaskHandle task);
    // Copies each chat's native agent transcript (under "~/.claude/projects", in the folder named
    // after its worktree path as stored or resolved) into the folder named after the worktree's
    // path under `newRoot`, never over a file already there. The old files stay; failures are
    // ignored.
    void migrateNativeTranscripts(const std::vector<Session>& sessions, const std::string& oldRoot,
                                  const std::string& newRoot);

    // A local chat of a project in the managed-repository folder, as its controller has it now;
    // nothing for any other chat.
    struct ManagedChat {
        std::shared_ptr<SessionController> controller;
        Session session;
    };
    boost::asio::awaitable<std::optional<ManagedChat>> managedChat(const SessionID& sessionID);
    // Newest first, trimmed to `maxInterceptorEvents`.
    void appendInterceptorEvent(GitInterceptorEvent event);
    // The observers once they have hopped to the main thread.
    boost::asio::awaitable<void> observeGitOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                    std::int64_t exitCode);
    boost::asio::awaitable<void> observeGhOpOnMain(SessionID sessionID, std::vector<std::string> argv,
                                                   std::int64_t exitCode);
    boost::asio::awaitable<void> observeShellEventOnMain(SessionID sessionID,
                                                         MCPReportRecords::ShellReportCall call);

    AppStoreState& state_;
    FileLocks& fileLocks_;
    TodoList& todoList_;
    Chats& chats_;
    Runners& runners_;
    Shipping& shipping_;
    ProjectCloner::Credentials gitCredentials_;
    Hooks hooks_;
    boost::asio::any_io_executor mainAsio_;
    ProjectsState table_;
};

} // namespace morvane
