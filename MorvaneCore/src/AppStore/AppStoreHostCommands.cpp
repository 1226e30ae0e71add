// The store as the arbiter of agents' host commands: chats of one project that share a working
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

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Commands/HostCommandConflictDetector.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

const SessionSummary* summaryOf(const std::vector<SessionSummary>& summaries, const SessionID& id) {
    const auto found =
        std::find_if(summaries.begin(), summaries.end(), [&](const SessionSummary& s) { return s.id == id; });
    return found == summaries.end() ? nullptr : &*found;
}

std::vector<RunningHostCommand> runningList(const std::map<SessionID, RunningHostCommand>& running) {
    std::vector<RunningHostCommand> list;
    list.reserve(running.size());
    for (const auto& [id, command] : running)
        list.push_back(command);
    return list;
}

bool isQueued(const std::vector<QueuedHostCommand>& queue, const SessionID& id) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const QueuedHostCommand& q) { return q.sessionID == id; });
}

} // namespace

// Each body looks the store up again on the main thread; a store that is gone answers as if no
// arbiter were there.
struct AppStoreHostCommandBodies {
    static asio::awaitable<HostCommandClearance> begin(std::weak_ptr<AppStore> weak, SessionID sessionID,
                                                       std::string command, bool override) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return HostCommandClearance::clear();
        auto beginning = store->beginHostCommandOnMain(std::move(sessionID), std::move(command), override);
        HostCommandClearance clearance = co_await std::move(beginning);
        co_return clearance;
    }
    static asio::awaitable<HostCommandClearance> claim(std::weak_ptr<AppStore> weak, SessionID sessionID,
                                                       std::string command) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return HostCommandClearance::clear();
        co_return store->claimQueuedHostCommandOnMain(sessionID, command);
    }
    static asio::awaitable<void> end(std::weak_ptr<AppStore> weak, SessionID sessionID) {
        if (std::shared_ptr<AppStore> store = weak.lock()) store->endHostCommandOnMain(sessionID);
        co_return;
    }
    static asio::awaitable<void> enqueue(std::weak_ptr<AppStore> weak, SessionID sessionID,
                                         std::string command) {
        if (std::shared_ptr<AppStore> store = weak.lock())
            store->enqueueHostCommandWaitOnMain(sessionID, command);
        co_return;
    }
    static asio::awaitable<void> dequeue(std::weak_ptr<AppStore> weak, SessionID sessionID) {
        if (std::shared_ptr<AppStore> store = weak.lock()) store->dequeueHostCommandWaitOnMain(sessionID);
        co_return;
    }
};

using Bodies = AppStoreHostCommandBodies;

asio::awaitable<HostCommandClearance> AppStore::beginHostCommand(SessionID sessionID, std::string command,
                                                                 bool override) {
    auto work = Bodies::begin(weak_from_this(), std::move(sessionID), std::move(command), override);
    HostCommandClearance clearance = co_await runOn(mainAsio_, std::move(work));
    co_return clearance;
}

asio::awaitable<void> AppStore::endHostCommand(SessionID sessionID) {
    auto work = Bodies::end(weak_from_this(), std::move(sessionID));
    co_await runOn(mainAsio_, std::move(work));
}

asio::awaitable<void> AppStore::enqueueHostCommandWait(SessionID sessionID, std::string command) {
    auto work = Bodies::enqueue(weak_from_this(), std::move(sessionID), std::move(command));
    co_await runOn(mainAsio_, std::move(work));
}

asio::awaitable<HostCommandClearance> AppStore::claimQueuedHostCommand(SessionID sessionID,
                                                                       std::string command) {
    auto work = Bodies::claim(weak_from_this(), std::move(sessionID), std::move(command));
    HostCommandClearance clearance = co_await runOn(mainAsio_, std::move(work));
    co_return clearance;
}

asio::awaitable<void> AppStore::dequeueHostCommandWait(SessionID sessionID) {
    auto work = Bodies::dequeue(weak_from_this(), std::move(sessionID));
    co_await runOn(mainAsio_, std::move(work));
}

asio::awaitable<HostCommandClearance> AppStore::beginHostCommandOnMain(SessionID sessionID,
                                                                       std::string command, bool override) {
    std::string trimmed = text::trimmed(command);
    if (trimmed.empty()) co_return HostCommandClearance::clear();
    const bool ownWorktree = co_await hostCommandSessionHasOwnWorktree(sessionID);
    if (ownWorktree) co_return HostCommandClearance::clear();

    // From here on nothing suspends: the lookup, the test and the registration are one step.
    const SessionSummary* summary = summaryOf(summaries(), sessionID);
    if (!summary) co_return HostCommandClearance::clear();
    const SessionSummary asking = *summary;
    pruneHostCommands();
    if (!override) {
        const std::vector<RunningHostCommand> running = runningList(runningHostCommands());
        std::vector<HostCommandConflict> conflicts =
            HostCommandConflictDetector::conflicts(trimmed, sessionID, asking.projectID, running);
        if (!conflicts.empty()) co_return HostCommandClearance::conflict(std::move(conflicts));
    }
    registerRunningHostCommand(asking, std::move(trimmed));
    co_return HostCommandClearance::clear();
}

HostCommandClearance AppStore::claimQueuedHostCommandOnMain(const SessionID& sessionID,
                                                            std::string_view command) {
    std::string trimmed = text::trimmed(command);
    const SessionSummary* summary = trimmed.empty() ? nullptr : summaryOf(summaries(), sessionID);
    if (!summary) {
        dequeueHostCommandWaitOnMain(sessionID);
        return HostCommandClearance::clear();
    }
    const SessionSummary asking = *summary;
    pruneHostCommands();
    if (!isQueued(hostCommandWaitQueue(), sessionID))
        modifyHostCommandWaitQueue([&](auto& queue) {
            queue.push_back({sessionID, asking.projectID, trimmed, now()()});
        });

    const std::vector<RunningHostCommand> running = runningList(runningHostCommands());
    std::vector<HostCommandConflict> conflicts =
        HostCommandConflictDetector::conflicts(trimmed, sessionID, asking.projectID, running);
    if (!conflicts.empty()) return HostCommandClearance::conflict(std::move(conflicts));
    // Nothing similar runs, so only an earlier similar waiter of the project can hold it back;
    // that waiter is not running anything yet, so the conflict names nobody.
    if (!HostCommandConflictDetector::queuedWaiterMayClaim(sessionID, trimmed, asking.projectID, running,
                                                           hostCommandWaitQueue()))
        return HostCommandClearance::conflict({});

    dequeueHostCommandWaitOnMain(sessionID);
    registerRunningHostCommand(asking, std::move(trimmed));
    return HostCommandClearance::clear();
}

void AppStore::endHostCommandOnMain(const SessionID& sessionID) {
    if (runningHostCommands().contains(sessionID))
        modifyRunningHostCommands([&](auto& running) { running.erase(sessionID); });
}

void AppStore::enqueueHostCommandWaitOnMain(const SessionID& sessionID, std::string_view command) {
    std::string trimmed = text::trimmed(command);
    if (trimmed.empty()) return;
    const SessionSummary* summary = summaryOf(summaries(), sessionID);
    if (!summary || isQueued(hostCommandWaitQueue(), sessionID)) return;
    const ProjectID projectID = summary->projectID;
    modifyHostCommandWaitQueue([&](auto& queue) {
        queue.push_back({sessionID, projectID, std::move(trimmed), now()()});
    });
}

void AppStore::dequeueHostCommandWaitOnMain(const SessionID& sessionID) {
    if (!isQueued(hostCommandWaitQueue(), sessionID)) return;
    modifyHostCommandWaitQueue([&](auto& queue) {
        std::erase_if(queue, [&](const QueuedHostCommand& entry) { return entry.sessionID == sessionID; });
    });
}

asio::awaitable<bool> AppStore::hostCommandSessionHasOwnWorktree(SessionID sessionID) {
    const auto found = controllers().find(sessionID);
    if (found == controllers().end()) co_return false;
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    const std::optional<std::string>& worktree = snapshot.session.worktreePath;
    if (!worktree) co_return false;
    const std::optional<Project> project = resolvedProject(snapshot.session.projectID);
    if (!project) co_return false;
    co_return *worktree != project->resolvedTrunkPath() && *worktree != project->rootPath;
}

void AppStore::pruneHostCommands() {
    std::set<SessionID> live;
    for (const SessionSummary& summary : summaries())
        if (!summary.archived) live.insert(summary.id);
    const bool runningGone = std::any_of(runningHostCommands().begin(), runningHostCommands().end(),
                                         [&](const auto& entry) { return !live.contains(entry.first); });
    if (runningGone)
        modifyRunningHostCommands([&](auto& running) {
            std::erase_if(running, [&](const auto& e) { return !live.contains(e.first); });
        });
    const bool waiterGone =
        std::any_of(hostCommandWaitQueue().begin(), hostCommandWaitQueue().end(),
                    [&](const QueuedHostCommand& q) { return !live.contains(q.sessionID); });
    if (waiterGone)
        modifyHostCommandWaitQueue([&](auto& queue) {
            std::erase_if(queue, [&](const QueuedHostCommand& q) { return !live.contains(q.sessionID); });
        });
}

void AppStore::registerRunningHostCommand(const SessionSummary& summary, std::string command) {
    RunningHostCommand running{summary.id, summary.projectID, summary.title, std::move(command), now()()};
    modifyRunningHostCommands([&](auto& all) { all.insert_or_assign(summary.id, std::move(running)); });
}

} // namespace morvane
