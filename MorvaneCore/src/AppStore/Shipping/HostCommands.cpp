// The arbiter of agents' host commands: chats of one project that share a working
// directory (the trunk, or the project's own folder) run similar host commands one at a time,
// and a chat that chose to wait gets its turn first come, first served among similar commands.
// Waiters poll with claims; nothing here keeps a timer or notifies anyone.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Commands/HostCommandConflictDetector.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The pointer aims into the caller's vector, so it holds only while that list is unchanged. The
// callers here copy out what they need before they modify the tables. Null means the chat is not
// in the list.
const SessionSummary* summaryOf(const std::vector<SessionSummary>& summaries, const SessionID& id) {
    const auto found =
        std::find_if(summaries.begin(), summaries.end(), [&](const SessionSummary& s) { return s.id == id; });
    return found == summaries.end() ? nullptr : &*found;
}

// Copies the commands out of the map in the order of its chat ids. The detector takes a plain
// list, and each command still names its chat, so the keys are not needed.
std::vector<RunningHostCommand> runningList(const std::map<SessionID, RunningHostCommand>& running) {
    std::vector<RunningHostCommand> list;
    list.reserve(running.size());
    for (const auto& [id, command] : running)
        list.push_back(command);
    return list;
}

// Looks at the chat alone, not at its command: a chat has at most one place in the queue, whatever
// it waits to run.
bool isQueued(const std::vector<QueuedHostCommand>& queue, const SessionID& id) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const QueuedHostCommand& q) { return q.sessionID == id; });
}

} // namespace

// Each body checks again on the main thread that the store lives; a store that is gone answers
// as if no arbiter were there. The domain lives as long as the store's state.
struct HostCommandBodies {
    using Weak = std::weak_ptr<AppStoreState>;
    // The arguments are taken by value because the coroutine outlives the call that made it;
    // references would dangle once the hop to the main thread suspends.
    static asio::awaitable<HostCommandClearance> begin(Weak weak, Shipping* self, SessionID sessionID,
                                                       std::string command, bool override) {
        // Held in the coroutine's frame until it ends. The call below can suspend while it asks
        // for a snapshot, and `self` lives only as long as this state does.
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return HostCommandClearance::clear();
        auto beginning = self->beginHostCommandOnMain(std::move(sessionID), std::move(command), override);
        HostCommandClearance clearance = co_await std::move(beginning);
        co_return clearance;
    }
    static asio::awaitable<HostCommandClearance> claim(Weak weak, Shipping* self, SessionID sessionID,
                                                       std::string command) {
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return HostCommandClearance::clear();
        co_return self->claimQueuedHostCommandOnMain(sessionID, command);
    }
    // With the store gone its table is gone too, so there is nothing to take back and the body
    // simply ends. The two waiting bodies below treat it the same way.
    static asio::awaitable<void> end(Weak weak, Shipping* self, SessionID sessionID) {
        if (std::shared_ptr<AppStoreState> alive = weak.lock()) self->endHostCommandOnMain(sessionID);
        co_return;
    }
    static asio::awaitable<void> enqueue(Weak weak, Shipping* self, SessionID sessionID,
                                         std::string command) {
        if (std::shared_ptr<AppStoreState> alive = weak.lock())
            self->enqueueHostCommandWaitOnMain(sessionID, command);
        co_return;
    }
    static asio::awaitable<void> dequeue(Weak weak, Shipping* self, SessionID sessionID) {
        if (std::shared_ptr<AppStoreState> alive = weak.lock()) self->dequeueHostCommandWaitOnMain(sessionID);
        co_return;
    }
};

using Bodies = HostCommandBodies;

// An awaitable does nothing until it is awaited, so the body made here first runs on the main
// executor. The weak pointer lets a store that dies during the hop be noticed there. The four
// wrappers below work in the same way.
asio::awaitable<HostCommandClearance> Shipping::beginHostCommand(SessionID sessionID, std::string command,
                                                                 bool override) {
    auto work = Bodies::begin(state_.weakState(), this, std::move(sessionID), std::move(command), override);
    HostCommandClearance clearance = co_await runOn(main_, std::move(work));
    co_return clearance;
}

asio::awaitable<void> Shipping::endHostCommand(SessionID sessionID) {
    auto work = Bodies::end(state_.weakState(), this, std::move(sessionID));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<void> Shipping::enqueueHostCommandWait(SessionID sessionID, std::string command) {
    auto work = Bodies::enqueue(state_.weakState(), this, std::move(sessionID), std::move(command));
    co_await runOn(main_, std::move(work));
}

asio::awaitable<HostCommandClearance> Shipping::claimQueuedHostCommand(SessionID sessionID,
                                                                       std::string command) {
    auto work = Bodies::claim(state_.weakState(), this, std::move(sessionID), std::move(command));
    HostCommandClearance clearance = co_await runOn(main_, std::move(work));
    co_return clearance;
}

asio::awaitable<void> Shipping::dequeueHostCommandWait(SessionID sessionID) {
    auto work = Bodies::dequeue(state_.weakState(), this, std::move(sessionID));
    co_await runOn(main_, std::move(work));
}

// A clear answer does not always mean the command was registered: a blank command, a chat with its
// own worktree and a chat without a summary are let through unrecorded, so other chats never see
// them as a conflict.
asio::awaitable<HostCommandClearance> Shipping::beginHostCommandOnMain(SessionID sessionID,
                                                                       std::string command, bool override) {
    std::string trimmed = text::trimmed(command);
    if (trimmed.empty()) co_return HostCommandClearance::clear();
    // This is the only suspension, and it comes before the summary lookup on purpose. Were it
    // later, another chat could register a similar command between the test and the registration,
    // and both would run.
    const bool ownWorktree = co_await hostCommandSessionHasOwnWorktree(sessionID);
    if (ownWorktree) co_return HostCommandClearance::clear();

    // From here on nothing suspends: the lookup, the test and the registration are one step.
    const SessionSummary* summary = summaryOf(state_.summaries(), sessionID);
    if (!summary) co_return HostCommandClearance::clear();
    // A copy, so the chat's project and title no longer depend on the pointer into the summary
    // list.
    const SessionSummary asking = *summary;
    // Goes before the test, so that a command left behind by an archived or removed chat cannot
    // hold up this one.
    pruneHostCommands();
    // Overriding skips the test only. The command is still registered below, so chats that ask
    // later are told about it.
    if (!override) {
        const std::vector<RunningHostCommand> running = runningList(table_.runningHostCommands());
        std::vector<HostCommandConflict> conflicts =
            HostCommandConflictDetector::conflicts(trimmed, sessionID, asking.projectID, running);
        // A refusal leaves no trace: the command is neither registered nor queued. To wait for its
        // turn the chat has to enqueue or claim.
        if (!conflicts.empty()) co_return HostCommandClearance::conflict(std::move(conflicts));
    }
    registerRunningHostCommand(asking, std::move(trimmed));
    co_return HostCommandClearance::clear();
}

// One poll of a waiting chat. Say A runs a command and B, then C, wait with similar ones. When A
// has ended, a poll by C is refused with an empty conflict, since B came first. B's poll moves it
// from the queue to the running table, and C's next poll gets a conflict that lists B's command.
// The function never suspends, so two polls on the main thread cannot both win.
HostCommandClearance Shipping::claimQueuedHostCommandOnMain(const SessionID& sessionID,
                                                            std::string_view command) {
    std::string trimmed = text::trimmed(command);
    const SessionSummary* summary = trimmed.empty() ? nullptr : summaryOf(state_.summaries(), sessionID);
    // A blank command or a chat without a summary cannot wait for a turn. Its place is given up,
    // so it does not block the waiters behind it, and it is let through unregistered.
    if (!summary) {
        dequeueHostCommandWaitOnMain(sessionID);
        return HostCommandClearance::clear();
    }
    const SessionSummary asking = *summary;
    pruneHostCommands();
    // A claim without an earlier enqueue joins the end of the queue here. A chat already queued
    // keeps its place, its time and the command it was queued with, even when this claim brings
    // another text; the tests below use the text of this claim.
    if (!isQueued(table_.hostCommandWaitQueue(), sessionID))
        table_.modifyHostCommandWaitQueue([&](auto& queue) {
            queue.push_back({sessionID, asking.projectID, trimmed, state_.now()()});
        });

    const std::vector<RunningHostCommand> running = runningList(table_.runningHostCommands());
    std::vector<HostCommandConflict> conflicts =
        HostCommandConflictDetector::conflicts(trimmed, sessionID, asking.projectID, running);
    // The chat stays queued after either refusal, so polling again does not cost it its place.
    if (!conflicts.empty()) return HostCommandClearance::conflict(std::move(conflicts));
    // Nothing similar runs, so only an earlier similar waiter of the project can hold it back;
    // that waiter is not running anything yet, so the conflict names nobody.
    if (!HostCommandConflictDetector::queuedWaiterMayClaim(sessionID, trimmed, asking.projectID, running,
                                                           table_.hostCommandWaitQueue()))
        return HostCommandClearance::conflict({});

    // The place is given up in the same step that registers the command. Left in the queue, the
    // chat would go on holding back later similar waiters after its command had ended.
    dequeueHostCommandWaitOnMain(sessionID);
    registerRunningHostCommand(asking, std::move(trimmed));
    return HostCommandClearance::clear();
}

// Removes whatever the chat has registered, without comparing commands. Ending a command that was
// never registered, such as one run in the chat's own worktree, leaves the table untouched.
void Shipping::endHostCommandOnMain(const SessionID& sessionID) {
    if (table_.runningHostCommands().contains(sessionID))
        table_.modifyRunningHostCommands([&](auto& running) { running.erase(sessionID); });
}

// Does nothing for a blank command, an unknown chat or a chat already waiting. A second call with
// another command therefore neither replaces the first one nor moves the chat to the back.
void Shipping::enqueueHostCommandWaitOnMain(const SessionID& sessionID, std::string_view command) {
    std::string trimmed = text::trimmed(command);
    if (trimmed.empty()) return;
    const SessionSummary* summary = summaryOf(state_.summaries(), sessionID);
    if (!summary || isQueued(table_.hostCommandWaitQueue(), sessionID)) return;
    const ProjectID projectID = summary->projectID;
    table_.modifyHostCommandWaitQueue([&](auto& queue) {
        queue.push_back({sessionID, projectID, std::move(trimmed), state_.now()()});
    });
}

void Shipping::dequeueHostCommandWaitOnMain(const SessionID& sessionID) {
    if (!isQueued(table_.hostCommandWaitQueue(), sessionID)) return;
    table_.modifyHostCommandWaitQueue([&](auto& queue) {
        std::erase_if(queue, [&](const QueuedHostCommand& entry) { return entry.sessionID == sessionID; });
    });
}

// True takes the chat out of the arbitration altogether. When the controller, the worktree or the
// project is missing the answer is false, so in doubt the chat is treated as sharing its
// directory.
asio::awaitable<bool> Shipping::hostCommandSessionHasOwnWorktree(SessionID sessionID) {
    const auto found = state_.controllers().find(sessionID);
    if (found == state_.controllers().end()) co_return false;
    // Shares ownership across the suspension below, during which the chat may be removed from the
    // map and the iterator with it.
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const std::optional<std::string>& worktree = snapshot.session.worktreePath;
    if (!worktree) co_return false;
    const std::optional<Project> project = resolvedProject(state_, snapshot.session.projectID);
    if (!project) co_return false;
    // Having a worktree path is not enough. With the trunk at /p/trunk and the root at /p, a chat
    // in /p/wt is on its own, while one whose path is /p/trunk or /p still shares. The paths are
    // compared as exact text.
    co_return *worktree != project->resolvedTrunkPath() && *worktree != project->rootPath;
}

// Drops the entries of chats that are archived or no longer listed. Nothing here runs on a timer,
// so begin and claim call this before they test for conflicts.
void Shipping::pruneHostCommands() {
    std::set<SessionID> live;
    for (const SessionSummary& summary : state_.summaries())
        if (!summary.archived) live.insert(summary.id);
    // Looks first and modifies only when something has to go, so a poll that finds nothing stale
    // leaves the table alone.
    const bool runningGone =
        std::any_of(table_.runningHostCommands().begin(), table_.runningHostCommands().end(),
                    [&](const auto& entry) { return !live.contains(entry.first); });
    if (runningGone)
        table_.modifyRunningHostCommands([&](auto& running) {
            std::erase_if(running, [&](const auto& e) { return !live.contains(e.first); });
        });
    // A waiter whose chat is gone would never poll again, and its earlier place would hold back
    // each similar waiter behind it.
    const bool waiterGone =
        std::any_of(table_.hostCommandWaitQueue().begin(), table_.hostCommandWaitQueue().end(),
                    [&](const QueuedHostCommand& q) { return !live.contains(q.sessionID); });
    if (waiterGone)
        table_.modifyHostCommandWaitQueue([&](auto& queue) {
            std::erase_if(queue, [&](const QueuedHostCommand& q) { return !live.contains(q.sessionID); });
        });
}

// Keeps one running command per chat: a second registration replaces the first, along with its
// start time. The title is copied now, so a later renaming does not show in this entry.
void Shipping::registerRunningHostCommand(const SessionSummary& summary, std::string command) {
    RunningHostCommand running{summary.id, summary.projectID, summary.title, std::move(command),
                               state_.now()()};
    table_.modifyRunningHostCommands(
        [&](auto& all) { all.insert_or_assign(summary.id, std::move(running)); });
}

} // namespace morvane
