#include "Shell/StartupTask.h"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Dashboards/Dashboards.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Session/StartupSignposts.h"
#include "Shell/ProviderAvailability.h"

namespace morvane {

namespace asio = boost::asio;
using StartupSignposts::Phase;

namespace {

asio::awaitable<void> resumeRemoteAccess(std::shared_ptr<AppStore> store) {
    co_await store->resumeRemoteAccess();
}

asio::awaitable<void> storeDarkWakeReconcile(AppStore& store) {
    co_await store.remoteAccess().reconcileMeshDuringDarkWake();
}

asio::awaitable<void> darkWakeTick(std::weak_ptr<AppStore> weakStore, const SettingsStore* settings,
                                   std::shared_ptr<MonotonicClock> clock, std::uint64_t intervalNanos,
                                   std::function<asio::awaitable<void>(AppStore&)> reconcile) {
    for (;;) {
        // A wait that ends early counts as a finished one.
        co_await sleepFor(*clock, intervalNanos);
        std::shared_ptr<AppStore> store = weakStore.lock();
        if (!store) co_return;
        const bool smartSleep = settings->boolValue(blockSleepKey).value_or(false);
        if (smartSleep) co_await reconcile(*store);
    }
}

void logTaskFailure(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::startup, "A start-up task failed", error);
}

} // namespace

asio::awaitable<void> reconcileDefaultModel(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                            ProviderAvailability& providers) {
    const std::vector<ProviderStatus> statuses = co_await providers.probeAll();
    settleDefaultModel(*store, defaults, statuses);
}

void settleDefaultModel(AppStore& store, UserDefaults& defaults,
                        const std::vector<ProviderStatus>& statuses) {
    std::set<BackendID> connected;
    for (const ProviderStatus& status : statuses)
        if (status.installed && status.authenticated) connected.insert(status.backend);
    const ModelCatalog::ModelChoice choice = ModelCatalog::resolvedDefault(connected, defaults.store());
    if (store.defaultModel() == choice.model && store.defaultEffort() == choice.effort) return;
    store.setDefaultModel(choice.model);
    store.setDefaultEffort(choice.effort);
    try {
        defaults.set(ModelCatalog::defaultModelKey, choice.model);
        defaults.set(ModelCatalog::defaultEffortKey, choice.effort);
    } catch (...) {
        // The store has the model for this run; the next start resolves it again.
        logDroppedError(LogCategory::settings, "Could not keep the default model");
    }
}

namespace {

asio::awaitable<void> loadFirstScreen(std::shared_ptr<AppStore> store, std::function<void()> loaded) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::awaitable<void> feed = store->openChat().seedActivityFeed();
    asio::awaitable<void> todos = store->todoList().loadTodos();
    co_await (std::move(feed) && std::move(todos));
    if (loaded) loaded();
}

asio::awaitable<void> reconcileDefaultModelIfProbed(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                                    std::shared_ptr<ProviderAvailability> providers) {
    if (providers) co_await reconcileDefaultModel(std::move(store), defaults, *providers);
}

} // namespace

void startDarkWakeMeshTick(std::weak_ptr<AppStore> store, const SettingsStore& settings,
                           std::shared_ptr<MonotonicClock> clock, std::uint64_t intervalNanos,
                           std::function<asio::awaitable<void>(AppStore&)> reconcile) {
    std::shared_ptr<AppStore> strong = store.lock();
    if (!strong) return;
    if (!reconcile) reconcile = storeDarkWakeReconcile;
    asio::co_spawn(
        strong->mainExecutor()->asioExecutor(),
        darkWakeTick(std::move(store), &settings, std::move(clock), intervalNanos, std::move(reconcile)),
        logTaskFailure);
}

namespace {

// The start-up's work the first screen does not wait for. A ship or turn the user starts before
// the requeue reaches its chat is safe: the queue refuses a second request of a chat whose
// first is live, and a chat that is running, conflicted or already shipped is skipped.
asio::awaitable<void> afterFirstScreen(std::weak_ptr<AppStore> weak, const SettingsStore* settings,
                                       StartupServices services) {
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    // The last run's merge queue kept nothing: what it would still have shipped goes in again.
    co_await store->shipping().requeueCompletedShips();
    store->dashboards().startQuotaPolling();
    store->dashboards().startStatusPolling();
    store->chats().startAutoArchivePolling();
    asio::co_spawn(store->mainExecutor()->asioExecutor(), resumeRemoteAccess(store), logTaskFailure);
    if (services.reportHeartbeat)
        asio::co_spawn(store->mainExecutor()->asioExecutor(), services.reportHeartbeat(), logTaskFailure);
    store->runDeferredStartupMaintenanceOnce();
    if (services.clock)
        startDarkWakeMeshTick(store, *settings, services.clock, services.darkWakeIntervalNanos,
                              std::move(services.darkWakeReconcile));
}

} // namespace

asio::awaitable<void> runStartupTask(std::shared_ptr<AppStore> store, UserDefaults& defaults,
                                     StartupServices services) {
    StartupSignposts::end(Phase::launchToFirstFrame);
    StartupSignposts::begin(Phase::hydration);
    const bool smartSleep = defaults.store().boolValue(blockSleepKey).value_or(false);
    if (services.setSleepPrevention) services.setSleepPrevention(smartSleep);
    // Chats resumed by the loads below may drive a guest's screen at once.
    if (services.guestSurface) co_await services.guestSurface->installSurfaceHost();
    // A ship the last run was cut off in is settled before the queue can start another there.
    co_await store->shipping().settleInterruptedShips(services.shipJournals);
    co_await store->fileLocks().activateConflictArbitration();
    co_await store->loadProjects();
    co_await store->loadSessions(true);
    // Three child tasks on the main thread: each gives way where it waits (the database, the
    // agent tools' probes), and the others go on meanwhile; the window hears of the feed and
    // the to-dos without waiting for the probe. Bound to locals first: g++ 12 destroys a
    // temporary awaitable of a co_await operand twice.
    {
        using namespace boost::asio::experimental::awaitable_operators;
        asio::awaitable<void> shown = loadFirstScreen(store, services.firstScreenLoaded);
        asio::awaitable<void> model = reconcileDefaultModelIfProbed(store, defaults, services.providers);
        co_await (std::move(shown) && std::move(model));
    }
    StartupSignposts::end(Phase::hydration);
    // The first screen shows none of what follows, so it waits until the window has painted
    // what was loaded: posted, it runs after the paint already asked for.
    asio::co_spawn(store->mainExecutor()->asioExecutor(),
                   afterFirstScreen(store, &defaults.store(), std::move(services)), logTaskFailure);
}

} // namespace morvane
