#pragma once

// Shipping as the store runs it: a finished chat's work committed and integrated into its ship
// target through the merge queue, the ship status each step leaves and what it tells the user;
// the trunk road of projects whose chats share one checkout (every changed file landed at once,
// kept warm, folded into the trunk's summary, integrated automatically or promoted by hand); the
// commands agents report; and the queue of similar host commands of chats that share a folder.
// What it alone writes is its own table (`ShippingState`: `mergeQueueObserver`, the trunk road's
// `skerrow…` properties, `commandInterceptorEvents`, `runningHostCommands`,
// `hostCommandWaitQueue`), read through it; the ship statuses it shares with the chats' domains
// stay in the store's state (`shipStatuses`, `shippedAt`); the ship gates are its own. Main
// thread, as the store is, except where an operation says it hops there itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/Shipping/ShippingState.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Commands/HostCommandConflicts.h"
#include "MorvaneCore/Platform/FifoGate.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneCore/Store/Session.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneCore/Trunk/ShipRequest.h"
#include "MorvaneCore/Trunk/ShipStatus.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class AppStoreState;
class Chats;
class FileLocks;
class SessionController;
class SkerrowPromotion;
struct ShipUpdate;

class Shipping {
public:
    // A change made to a chat through its controller.
    using SessionChange = std::function<boost::asio::awaitable<void>(SessionController&)>;

    // `state`, `fileLocks` and `chats` (through which a chat's ship marks change) outlive the
    // shipping: the store owns them all. A shipped chat's moment goes to the activity feed as
    // `feedMoment`, and a finished turn found unshipped as `unshippedTurnFound`, which the turn
    // end ships.
    Shipping(AppStoreState& state, FileLocks& fileLocks, Chats& chats);
    Shipping(const Shipping&) = delete;
    Shipping& operator=(const Shipping&) = delete;

    // --- Its state, observed as the store's is ---
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Shipping/ShippingProperties.def"
#define MORVANE_STATE_TABLE_MEMBER table_
#include "MorvaneCore/AppStore/State/StateTableReaders.inc"
    // Where a test puts the table in the state it starts from.
    ShippingState& stateForTesting() { return table_; }

    // --- Shipping ---
    // At start-up, once the chats are loaded: every chat whose finished turn would be shipped
    // is queued again, since the queue of the last run kept nothing.
    boost::asio::awaitable<void> requeueCompletedShips();
    // Before anything is shipped: every integration the last run was cut off in is undone and
    // its set-aside work put back, from the journals in `journals`; work that could not be put
    // back is named in `lastError`. An empty path has nothing to settle.
    boost::asio::awaitable<void> settleInterruptedShips(std::filesystem::path journals);
    // Makes the merge queue ship through this domain, hands the lock manager its callbacks and
    // starts the one task that takes the queue's updates; running it again replaces the
    // integrator and callbacks but keeps that one task.
    boost::asio::awaitable<void> activateMergeQueue();
    // Records (or, with none, clears) a chat's ship status and when it was shipped.
    void setShipStatus(const SessionID& id, std::optional<ShipStatus> status);
    // The branch a chat ships to, for notes: "the default branch" when it cannot be told.
    boost::asio::awaitable<std::string> shipTargetLabel(SessionID id);
    // Clears the failed-ship mark of the open chat once the user sees it.
    boost::asio::awaitable<void> clearAutoShipFailedSeen(SessionID id);

    // --- The trunk road ---
    // The project's shared trunk has work waiting to be promoted, and the text of its last
    // failed integration.
    bool skerrowHasPendingIntegration(const ProjectID& project) const;
    std::optional<std::string> skerrowIntegrationFailure(const ProjectID& project) const;
    // Squashes the project's trunk into its base branch with the trunk's summary as the
    // message; true only when it was promoted. Every refusal and failure is in `lastError`
    // (nothing to promote only when `manual`, as information); a conflict or failure is kept as
    // the project's integration failure, which stops automatic integration until cleared.
    boost::asio::awaitable<bool> promoteSkerrowTrunk(ProjectID project, bool manual);
    // The same for the paths whose latest trunk commit is the chat's; refused while the chat
    // works. Its conflicts and failures are the chat's, not the project's.
    boost::asio::awaitable<bool> promoteSkerrowSession(SessionID session);
    // The two promotions as the window's trunk service; it holds the store weakly.
    std::shared_ptr<SkerrowPromotion> skerrowPromotion();
    // Whether the project's trunk holds work its base lacks, asked of git; an old failure goes
    // once nothing is left. Nothing for a project whose trunk is not active.
    boost::asio::awaitable<void> refreshSkerrowPending(ProjectID project);
    // One event of a chat's batch: a trunk chat's file change lands on the trunk with a note in
    // the chat and keeps the path warm; its run end folds the turn into the trunk summary and
    // gives back the chat's locks. Anything else, and any chat outside the trunk, is ignored.
    boost::asio::awaitable<void>
    handleSkerrowEvent(SessionID id, std::shared_ptr<SessionController> controller, AgentEvent event);
    // Schedules the project's automatic integration when it is available and no failure is kept,
    // unless one is scheduled already; otherwise cancels any that is.
    void reconsiderSkerrowAutoIntegration(const ProjectID& project);

    // The path a trunk event reported, relative to the trunk `root` and in the lock paths'
    // normal form (`ConflictDetector::normalize`). A relative path is only normalised; an
    // absolute one must lie below the root as given or with its links resolved (the path itself
    // is never resolved). Nothing for an empty root, a path outside it, or the root itself.
    static std::optional<std::string> trunkRelativePath(std::string_view path, std::string_view root);
    // The plain-text digest of one landed turn ("Chat: ", "Goal: " and "Files changed: " lines,
    // each only when it has something to say); empty when none has.
    static std::string skerrowTurnDigest(std::string_view title, const std::vector<AgentEvent>& events,
                                         const std::vector<std::string>& files);
    // The commit message of a trunk promotion: the running summary's lines on one line after
    // "skerrow: ", or "skerrow: promote trunk to <base>" when the summary holds nothing.
    static std::string skerrowPromoteMessage(std::string_view summary, std::string_view base);

    // --- Command reports ---
    // A command an agent reported having run. May be awaited from any executor and hops to the
    // main thread itself; `observeCommandOnMain` is the same once there.
    boost::asio::awaitable<void> observeCommand(SessionID sessionID,
                                                MCPReportRecords::CommandReportCall call);
    boost::asio::awaitable<void> observeCommandOnMain(SessionID sessionID,
                                                      MCPReportRecords::CommandReportCall call);
    // Whether a reported command ran git or gh: the last path component of its program (the
    // first of `argv`, else the first word of `commandLine`) is exactly "git" or "gh".
    static bool isVCSCommand(const MCPReportRecords::CommandReportCall& call);
    // The one-line preview kept with a recorded command (`CommandInterceptorEvent::preview`).
    static std::string outputPreview(std::string_view standardOutput, std::string_view standardError,
                                     std::size_t max);

    // --- Host-command queue ---
    // The register of the host commands chats run now (one per chat) and the queue of chats
    // waiting for a turn, for chats of one project that share a working directory (the trunk or
    // the project's own folder). A chat in a worktree of its own never takes part. Each may be
    // awaited from any executor and hops to the main thread itself; none raises. An unknown
    // chat and a blank command are cleared and change nothing. Nothing is persisted.
    //
    // `beginHostCommand` is cleared as soon as no similar command of another chat of the
    // project runs, whoever waits; with `override` it registers the command whatever runs.
    boost::asio::awaitable<HostCommandClearance> beginHostCommand(SessionID sessionID, std::string command,
                                                                  bool override);
    boost::asio::awaitable<void> endHostCommand(SessionID sessionID);
    // Keeps the chat's first entry, with its command and date, when it already waits.
    boost::asio::awaitable<void> enqueueHostCommandWait(SessionID sessionID, std::string command);
    // Queues a chat that never enqueued before judging it; held back by a similar running
    // command (the conflict names it) or by a similar command queued ahead of it (a conflict
    // naming nothing).
    boost::asio::awaitable<HostCommandClearance> claimQueuedHostCommand(SessionID sessionID,
                                                                        std::string command);
    boost::asio::awaitable<void> dequeueHostCommandWait(SessionID sessionID);

private:
    friend struct ShippingMergeQueueBodies;
    friend struct ShipStatusBodies;
    friend struct TrunkRoadBodies;
    friend struct HostCommandBodies;
    // The shipping tests reach the steps below through it.
    friend struct AppStoreShippingTestAccess;

    // The merge queue's integrator: commits the chat's pending work and integrates its branch
    // into its ship target. Every outcome, failures included, is a status; never raises.
    boost::asio::awaitable<ShipStatus> performShip(ShipRequest request);
    // One update of the merge queue: the status recorded, notes, banner and flags, the feed
    // event, and after a merge the chat's locks given back.
    boost::asio::awaitable<void> handleShipUpdate(ShipUpdate update);
    // The chat a ship banner names: “title”, with " on branch " and its branch when it has one.
    boost::asio::awaitable<std::string> shipErrorLabel(SessionID id);

    // Two lines of one project may target branches checked out in one folder (the root), so
    // integrations of one project take turns, oldest first.
    // Returns holding the project's gate; a cancelled wait leaves the line.
    boost::asio::awaitable<void> acquireShipGate(ProjectID project);
    void releaseShipGate(const ProjectID& project);

    boost::asio::awaitable<void> fireSkerrowAutoIntegration(ProjectID project);
    // The project is known, its trunk active, no move runs, its trunk pending and no chat works.
    bool skerrowIntegrationAvailable(const ProjectID& project) const;
    void startSkerrowKeepWarmIfNeeded();
    void clearSkerrowKeepWarmTask();
    // Folds a finished turn's digest into the trunk summary in a task of its own, after the
    // project's previous fold; returns at once.
    void foldSkerrowSummary(const ProjectID& project, std::string trunkPath, std::string digest);

    // Lands the chat's untracked shell edits on the trunk at `trunkPath` (paths it holds locks
    // on stay for the normal landing) and tells the chat what landed.
    boost::asio::awaitable<void> captureCommandResidue(SessionID sessionID,
                                                       std::shared_ptr<SessionController> controller,
                                                       Session session, std::string trunkPath);

    // On the main thread: the host-command operations once they have hopped there.
    boost::asio::awaitable<HostCommandClearance> beginHostCommandOnMain(SessionID sessionID,
                                                                        std::string command, bool override);
    HostCommandClearance claimQueuedHostCommandOnMain(const SessionID& sessionID, std::string_view command);
    void endHostCommandOnMain(const SessionID& sessionID);
    void enqueueHostCommandWaitOnMain(const SessionID& sessionID, std::string_view command);
    void dequeueHostCommandWaitOnMain(const SessionID& sessionID);
    // Whether the chat works in a git worktree of its own: its record names a worktree that is
    // neither its project's folder nor the project's trunk. False without a controller, a
    // worktree path or a project.
    boost::asio::awaitable<bool> hostCommandSessionHasOwnWorktree(SessionID sessionID);
    // Running commands and waiters of chats that are no longer live (archived or unlisted) go.
    void pruneHostCommands();
    // The chat's command registered as running, replacing its earlier one.
    void registerRunningHostCommand(const SessionSummary& summary, std::string command);

    AppStoreState& state_;
    FileLocks& fileLocks_;
    Chats& chats_;
    ShippingState table_;
    // The main thread's face as Asio sees it, where the operations that may be awaited from
    // anywhere hop.
    boost::asio::any_io_executor main_;
    std::map<ProjectID, FifoGate> shipGates_;
};

} // namespace morvane
