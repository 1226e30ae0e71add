// The store's bookkeeping around a project's trunk: whether it holds work the base lacks and
// what the last integration failure said, the automatic integration once no chat of the
// project works, the keep-warm loop that gives back the locks of paths that have idled, and
// the fold of finished turns into the trunk's running summary.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Tracks whether a project's trunk has work to integrate, and runs the delayed tasks that follow
// from it. refreshSkerrowPending asks the trunk, stores the answer and lets
// reconsiderSkerrowAutoIntegration schedule or cancel the project's task; when its delay is over,
// that task returns through fireSkerrowAutoIntegration, which checks the conditions again before
// promoting. The keep-warm loop and the summary folds are tasks of their own. The handles kept in
// the store limit it to one scheduled integration per project and one keep-warm loop, and no task
// holds the store while it sleeps.
std::uint64_t trunkIntegrationNanos(std::chrono::nanoseconds duration) {
    // Cast to unsigned, a negative duration would become a huge wait: -1 ns would turn into
    // 18446744073709551615 ns, more than 500 years. Here it gives 0, while 3 seconds give
    // 3000000000.
    return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

} // namespace

// The bodies of the store's tasks. They take their arguments by value, so that each coroutine owns
// what it uses even after the lambda that started it is gone.
struct AppStoreTrunkBodies {
    // Holds the store only between waits, so a store that is let go ends the task quietly.
    static asio::awaitable<void> autoIntegrate(std::weak_ptr<AppStore> weak, ProjectID project,
                                               TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t delay = trunkIntegrationNanos(std::chrono::seconds(3));
        {
            auto store = weak.lock();
            if (!store) co_return;
            // The clock is shared out of the store because the sleep goes on after this block has
            // let the store go.
            clock = store->monotonicClock_;
            delay = trunkIntegrationNanos(store->skerrowAutoIntegrateDelay());
        }
        co_await sleepFor(*clock, delay);
        auto store = weak.lock();
        // Both can have changed during the sleep: the store may be gone, or
        // reconsiderSkerrowAutoIntegration may have cancelled the task.
        if (!store || task.isCancelled()) co_return;
        co_await store->fireSkerrowAutoIntegration(std::move(project));
    }

    // Each round sleeps, then releases the locks the governor reports as expired. The loop ends
    // when the store is gone, the task is cancelled or the governor is empty. Each return with a
    // live store clears the task slot first, because startSkerrowKeepWarmIfNeeded starts nothing
    // while it is filled.
    static asio::awaitable<void> keepWarm(std::weak_ptr<AppStore> weak, TaskHandle task) {
        for (;;) {
            std::shared_ptr<MonotonicClock> clock;
            std::uint64_t interval = 0;
            {
                auto store = weak.lock();
                if (!store) co_return;
                if (task.isCancelled()) {
                    store->clearSkerrowKeepWarmTask();
                    co_return;
                }
                clock = store->monotonicClock_;
                interval = trunkIntegrationNanos(store->skerrowKeepWarmInterval());
            }
            co_await sleepFor(*clock, interval);
            auto store = weak.lock();
            if (!store) co_return;
            if (task.isCancelled()) {
                store->clearSkerrowKeepWarmTask();
                co_return;
            }
            std::shared_ptr<SkerrowReleaseGovernor> governor = store->skerrowGovernor();
            for (SkerrowReleaseGovernor::Expired& expired : governor->sweep()) {
                // The heads are fetched before the release is published, since they go out
                // together with the freed paths.
                std::vector<DavevaHead> heads =
                    co_await store->fileLocks().landedRequiredHeads(expired.session);
                co_await store->fileLocks().publishLockRelease(expired.session, std::move(expired.paths),
                                                               std::move(heads));
            }
            // No wait lies between this check and the clearing, so a start request on the store's
            // thread finds either a running loop or an empty slot.
            if (governor->isEmpty()) {
                store->clearSkerrowKeepWarmTask();
                co_return;
            }
        }
    }

    // Holds no store: only the trunk, the provider it was given, the path and the digest.
    static asio::awaitable<void> fold(std::optional<TaskHandle> previous, std::shared_ptr<SkerrowTrunk> trunk,
                                      std::shared_ptr<IntelligenceProviding> provider, std::string trunkPath,
                                      std::string digest) {
        // The summary must be read after this wait. Two folds that both read the old text would
        // each add only their own digest, and the later write would drop the earlier one.
        if (previous) co_await previous->completion();
        const std::string current = trunk->changeSummary(trunkPath);
        const std::string updated =
            co_await provider->updateTrunkSummary(current, std::move(digest), std::nullopt);
        trunk->recordChangeSummary(trunkPath, updated);
    }
};

// A project with no entry, such as one that was never refreshed, counts as having nothing pending.
bool AppStore::skerrowHasPendingIntegration(const ProjectID& project) const {
    const auto found = skerrowPendingByID().find(project);
    return found != skerrowPendingByID().end() && found->second;
}

std::optional<std::string> AppStore::skerrowIntegrationFailure(const ProjectID& project) const {
    const auto found = skerrowIntegrateFailureByID().find(project);
    if (found == skerrowIntegrateFailureByID().end()) return std::nullopt;
    return found->second;
}

// Needs a known and active project, no move in progress, pending work and no running chat. An
// earlier failure isn't looked at here; reconsiderSkerrowAutoIntegration checks that itself.
bool AppStore::skerrowIntegrationAvailable(const ProjectID& project) const {
    const auto found = projectsByID().find(project);
    if (found == projectsByID().end()) return false;
    if (!found->second.skerrowActive(isMorvaneControlled(found->second))) return false;
    if (moveProgress(project)) return false;
    if (!skerrowHasPendingIntegration(project)) return false;
    return !openChat_->isAnySessionRunning(project);
}

// Can be called repeatedly: it schedules when the conditions hold and nothing is scheduled, and
// cancels when they no longer hold. A recorded failure blocks scheduling for as long as it stands.
void AppStore::reconsiderSkerrowAutoIntegration(const ProjectID& project) {
    if (skerrowIntegrationAvailable(project) && !skerrowIntegrateFailureByID().contains(project)) {
        // A scheduled integration is not pushed back by later activity.
        if (skerrowAutoIntegrateTasks().contains(project)) return;
        TaskHandle task = startMainTask([weak = weak_from_this(), project](TaskHandle handle) {
            return AppStoreTrunkBodies::autoIntegrate(weak, project, std::move(handle));
        });
        modifySkerrowAutoIntegrateTasks(
            [&](auto& tasks) { tasks.insert_or_assign(project, std::move(task)); });
        return;
    }
    const auto scheduled = skerrowAutoIntegrateTasks().find(project);
    if (scheduled == skerrowAutoIntegrateTasks().end()) return;
    // The handle is copied out first, because erasing the entry invalidates the iterator.
    const TaskHandle task = scheduled->second;
    modifySkerrowAutoIntegrateTasks([&](auto& tasks) { tasks.erase(project); });
    task.cancel();
}

// Takes the project's entry out before promoting. If it stayed, a reconsideration during the
// promotion could cancel the very task that is doing it.
asio::awaitable<void> AppStore::fireSkerrowAutoIntegration(ProjectID project) {
    auto self = shared_from_this();
    // The entry is the very task that fires; it runs on and promotes inside it.
    if (skerrowAutoIntegrateTasks().contains(project))
        modifySkerrowAutoIntegrateTasks([&](auto& tasks) { tasks.erase(project); });
    // Checked again because a chat may have started, or a move begun, during the delay.
    if (!skerrowIntegrationAvailable(project)) co_return;
    co_await promoteSkerrowTrunk(std::move(project), false);
}

asio::awaitable<void> AppStore::refreshSkerrowPending(ProjectID project) {
    auto self = shared_from_this();
    const auto found = projectsByID().find(project);
    if (found == projectsByID().end() || !found->second.skerrowActive(isMorvaneControlled(found->second)))
        co_return;
    // Copied before the wait, as the project map may change while the trunk is being asked.
    const Project known = found->second;
    std::shared_ptr<SkerrowTrunk> trunk = skerrowTrunk();
    const bool pending =
        co_await trunk->hasPendingWork(known.rootPath, known.skerrow->trunkBranch, known.defaultBranch.value);
    modifySkerrowPendingByID([&](auto& all) { all[project] = pending; });
    // With nothing left to integrate, an old failure no longer matters.
    if (!pending && skerrowIntegrateFailureByID().contains(project))
        modifySkerrowIntegrateFailureByID([&](auto& all) { all.erase(project); });
    // Comes last because it reads both the pending flag and the failure updated above.
    reconsiderSkerrowAutoIntegration(project);
}

// Does nothing while a loop is running. As the loop ends itself once the governor is empty, this
// must be called again when there are new paths to watch.
void AppStore::startSkerrowKeepWarmIfNeeded() {
    if (skerrowKeepWarmTask()) return;
    setSkerrowKeepWarmTask(startMainTask([weak = weak_from_this()](TaskHandle handle) {
        return AppStoreTrunkBodies::keepWarm(weak, std::move(handle));
    }));
}

void AppStore::clearSkerrowKeepWarmTask() {
    if (skerrowKeepWarmTask()) setSkerrowKeepWarmTask(std::nullopt);
}

// Chains the folds of a project: for digests A, B and C, B waits for A and C waits for B. The last
// handle is looked up and replaced without a wait in between, so two folds can't both follow the
// same one.
void AppStore::foldSkerrowSummary(const ProjectID& project, std::string trunkPath, std::string digest) {
    std::optional<TaskHandle> previous;
    if (const auto found = skerrowSummaryFold().find(project); found != skerrowSummaryFold().end())
        previous = found->second;
    TaskHandle task =
        startMainTask([previous, trunk = skerrowTrunk(), provider = intelligence(),
                       trunkPath = std::move(trunkPath), digest = std::move(digest)](TaskHandle) {
            return AppStoreTrunkBodies::fold(previous, trunk, provider, trunkPath, digest);
        });
    modifySkerrowSummaryFold([&](auto& folds) { folds.insert_or_assign(project, std::move(task)); });
}

} // namespace morvane
