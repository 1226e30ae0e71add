// The bookkeeping around a project's trunk: whether it holds work the base lacks and
// what the last integration failure said, the automatic integration once no chat of the
// project works, the keep-warm loop that gives back the locks of paths that have idled, and
// the fold of finished turns into the trunk's running summary.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Clamps before the cast: a duration of -1 ns would otherwise wrap to about 1.8e19 and the sleep
// would practically never end. Zero and negative both become 0, and 3 s becomes 3000000000.
std::uint64_t trunkIntegrationNanos(std::chrono::nanoseconds duration) {
    return duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
}

} // namespace

// Coroutine bodies of the tasks started by Shipping's methods further down. They are static and
// take what they need as parameters, because they outlive the call that started them. `self` may
// be used only while a locked store is held.
struct TrunkRoadBodies {
    // Holds the store only between waits, so a store that is let go ends the task quietly.
    static asio::awaitable<void> autoIntegrate(std::weak_ptr<AppStoreState> weak, Shipping* self,
                                               ProjectID project, TaskHandle task) {
        std::shared_ptr<MonotonicClock> clock;
        std::uint64_t delay = trunkIntegrationNanos(std::chrono::seconds(3));
        {
            // This scope drops the strong reference before the sleep. The clock is held by its own
            // shared pointer, so the wait can finish even when the store has gone.
            auto store = weak.lock();
            if (!store) co_return;
            clock = store->sharedMonotonicClock();
            delay = trunkIntegrationNanos(self->table_.skerrowAutoIntegrateDelay());
        }
        co_await sleepFor(*clock, delay);
        auto store = weak.lock();
        // A cancelled task leaves the table alone: whoever cancelled it has already erased its
        // entry, and the entry found there now may belong to a newer task.
        if (!store || task.isCancelled()) co_return;
        co_await self->fireSkerrowAutoIntegration(std::move(project));
    }

    // One loop serves every chat: sleep, sweep the governor for idled paths, give back their
    // locks, and stop once nothing is warm. Each exit with the store still alive clears the stored
    // handle first, since startSkerrowKeepWarmIfNeeded starts no loop while one is set.
    static asio::awaitable<void> keepWarm(std::weak_ptr<AppStoreState> weak, Shipping* self,
                                          TaskHandle task) {
        for (;;) {
            std::shared_ptr<MonotonicClock> clock;
            std::uint64_t interval = 0;
            {
                auto store = weak.lock();
                if (!store) co_return;
                if (task.isCancelled()) {
                    self->clearSkerrowKeepWarmTask();
                    co_return;
                }
                clock = store->sharedMonotonicClock();
                interval = trunkIntegrationNanos(self->table_.skerrowKeepWarmInterval());
            }
            // The interval is read again on each round, so a changed setting takes effect after
            // the current sleep.
            co_await sleepFor(*clock, interval);
            auto store = weak.lock();
            if (!store) co_return;
            if (task.isCancelled()) {
                self->clearSkerrowKeepWarmTask();
                co_return;
            }
            std::shared_ptr<SkerrowReleaseGovernor> governor = store->skerrowGovernor();
            for (SkerrowReleaseGovernor::Expired& expired : governor->sweep()) {
                // The heads are fetched before the release because they travel with it. Only the
                // expired paths are given back, so the chat's other warm paths stay locked.
                std::vector<DavevaHead> heads =
                    co_await self->fileLocks_.landedRequiredHeads(expired.session);
                co_await self->fileLocks_.publishLockRelease(expired.session, std::move(expired.paths),
                                                             std::move(heads));
            }
            // Asked after the releases, not before: a path warmed during those waits found the
            // loop's handle set and started no loop of its own, so this one must go on for it. No
            // wait lies between the check and the clear, so no path can slip in there.
            if (governor->isEmpty()) {
                self->clearSkerrowKeepWarmTask();
                co_return;
            }
        }
    }

    // Holds no store: only the trunk, the provider it was given, the path and the digest.
    static asio::awaitable<void> fold(std::optional<TaskHandle> previous, std::shared_ptr<SkerrowTrunk> trunk,
                                      std::shared_ptr<IntelligenceProviding> provider, std::string trunkPath,
                                      std::string digest) {
        // Waiting for the predecessor comes before reading the summary. Two folds running side by
        // side would both extend the same old text, and the later record would drop the other's
        // turn.
        if (previous) co_await previous->completion();
        const std::string current = trunk->changeSummary(trunkPath);
        const std::string updated =
            co_await provider->updateTrunkSummary(current, std::move(digest), std::nullopt);
        trunk->recordChangeSummary(trunkPath, updated);
    }
};

// A project without an entry counts as having nothing pending.
bool Shipping::skerrowHasPendingIntegration(const ProjectID& project) const {
    const auto found = table_.skerrowPendingByID().find(project);
    return found != table_.skerrowPendingByID().end() && found->second;
}

std::optional<std::string> Shipping::skerrowIntegrationFailure(const ProjectID& project) const {
    const auto found = table_.skerrowIntegrateFailureByID().find(project);
    if (found == table_.skerrowIntegrateFailureByID().end()) return std::nullopt;
    return found->second;
}

// Gate for an integration: the project is known and active, is not listed among the moves, has
// pending work and has no running chat. It ignores an earlier failure, which
// reconsiderSkerrowAutoIntegration tests separately.
bool Shipping::skerrowIntegrationAvailable(const ProjectID& project) const {
    const auto found = state_.projectsByID().find(project);
    if (found == state_.projectsByID().end()) return false;
    if (!found->second.skerrowActive(isMorvaneControlled(found->second))) return false;
    if (state_.moves().contains(project)) return false;
    if (!skerrowHasPendingIntegration(project)) return false;
    return !isAnySessionRunning(state_, project);
}

// Brings the scheduled task in line with the current state: schedules one when integration is
// possible and no failure is recorded, otherwise cancels what is scheduled. Callers must update
// the pending flag and the failure entry first, since the decision rests on them. Repeated calls
// are harmless: three landings in a row leave one task, timed from the first.
void Shipping::reconsiderSkerrowAutoIntegration(const ProjectID& project) {
    if (skerrowIntegrationAvailable(project) && !table_.skerrowIntegrateFailureByID().contains(project)) {
        // A scheduled integration is not pushed back by later activity.
        if (table_.skerrowAutoIntegrateTasks().contains(project)) return;
        TaskHandle task =
            state_.startMainTask([weak = state_.weakState(), self = this, project](TaskHandle handle) {
                return TrunkRoadBodies::autoIntegrate(weak, self, project, std::move(handle));
            });
        table_.modifySkerrowAutoIntegrateTasks(
            [&](auto& tasks) { tasks.insert_or_assign(project, std::move(task)); });
        return;
    }
    const auto scheduled = table_.skerrowAutoIntegrateTasks().find(project);
    if (scheduled == table_.skerrowAutoIntegrateTasks().end()) return;
    // The handle is copied out because erasing the entry destroys the one in the table. Erasing
    // before cancelling also leaves the slot free for a later call to schedule anew.
    const TaskHandle task = scheduled->second;
    table_.modifySkerrowAutoIntegrateTasks([&](auto& tasks) { tasks.erase(project); });
    task.cancel();
}

// The entry goes first because the promotion ends in reconsiderSkerrowAutoIntegration, which would
// otherwise find this running task and cancel it. Availability is checked again since a chat may
// have started during the delay.
asio::awaitable<void> Shipping::fireSkerrowAutoIntegration(ProjectID project) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The entry is the very task that fires; it runs on and promotes inside it.
    if (table_.skerrowAutoIntegrateTasks().contains(project))
        table_.modifySkerrowAutoIntegrateTasks([&](auto& tasks) { tasks.erase(project); });
    if (!skerrowIntegrationAvailable(project)) co_return;
    co_await promoteSkerrowTrunk(std::move(project), false);
}

// Replaces the remembered pending flag with what the trunk and base branches really show, then
// reconsiders the automatic integration. An unknown or inactive project keeps its flag unchanged.
asio::awaitable<void> Shipping::refreshSkerrowPending(ProjectID project) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto found = state_.projectsByID().find(project);
    if (found == state_.projectsByID().end() ||
        !found->second.skerrowActive(isMorvaneControlled(found->second)))
        co_return;
    // Copied because the map may change during the wait below, which would leave `found` dangling.
    const Project known = found->second;
    std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
    const bool pending =
        co_await trunk->hasPendingWork(known.rootPath, known.skerrow->trunkBranch, known.defaultBranch.value);
    table_.modifySkerrowPendingByID([&](auto& all) { all[project] = pending; });
    // With nothing left to integrate, an old failure no longer matters.
    if (!pending && table_.skerrowIntegrateFailureByID().contains(project))
        table_.modifySkerrowIntegrateFailureByID([&](auto& all) { all.erase(project); });
    reconsiderSkerrowAutoIntegration(project);
}

void Shipping::startSkerrowKeepWarmIfNeeded() {
    if (table_.skerrowKeepWarmTask()) return;
    table_.setSkerrowKeepWarmTask(
        state_.startMainTask([weak = state_.weakState(), self = this](TaskHandle handle) {
            return TrunkRoadBodies::keepWarm(weak, self, std::move(handle));
        }));
}

// Forgets the handle without cancelling; the loop calls this itself on its way out.
void Shipping::clearSkerrowKeepWarmTask() {
    if (table_.skerrowKeepWarmTask()) table_.setSkerrowKeepWarmTask(std::nullopt);
}

// Queues the digest behind the project's latest fold and becomes the latest itself. The table thus
// holds the tail of a chain: with folds A, B and C, C waits for B and B for A, so waiting for C
// covers all three.
void Shipping::foldSkerrowSummary(const ProjectID& project, std::string trunkPath, std::string digest) {
    std::optional<TaskHandle> previous;
    if (const auto found = table_.skerrowSummaryFold().find(project);
        found != table_.skerrowSummaryFold().end())
        previous = found->second;
    TaskHandle task =
        state_.startMainTask([previous, trunk = state_.skerrowTrunk(), provider = state_.intelligence(),
                              trunkPath = std::move(trunkPath), digest = std::move(digest)](TaskHandle) {
            return TrunkRoadBodies::fold(previous, trunk, provider, trunkPath, digest);
        });
    table_.modifySkerrowSummaryFold([&](auto& folds) { folds.insert_or_assign(project, std::move(task)); });
}

} // namespace morvane
