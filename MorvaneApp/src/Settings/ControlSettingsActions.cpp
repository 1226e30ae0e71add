/*
 * Gives the Control pane its actions in two forms: one that works through the store's guests and
 * sign-ins, and one that does nothing but still completes. In the first, status reads go straight
 * to the domains, while long operations are wrapped in coroutines and spawned on the main
 * executor. Each coroutine holds the shared state itself, so it can finish after the actions
 * object is gone. Completion callbacks report that the work ended, not whether it succeeded.
 */
#include "Settings/ControlSettingsActions.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Does not cache any status: each getter asks the domain again, so the pane sees the current value
// whenever it renders.
class StoreControlSettingsActions final : public ControlSettingsActions {
public:
    StoreControlSettingsActions(std::shared_ptr<AppStoreState> store, Guests& guests, SignIns& signIns)
        : store_(std::move(store)), guests_(guests), signIns_(signIns) {}

    ImageUpdateStatus imageUpdateStatus() const override { return guests_.imageUpdateStatus(); }
    bool codexLoginInProgress() const override { return signIns_.codexLoginInProgress(); }

    // One subscriber at a time: a new callback replaces the former one, and an empty callback just
    // unsubscribes. The old reader is dropped first in both cases.
    void onStateChanged(std::function<void()> changed) override {
        reader_.reset();
        if (!changed) return;
        // The first reading only subscribes: the pane renders itself when it is built.
        auto first = std::make_shared<bool>(true);
        reader_.emplace(store_->mainExecutor(),
                        [&guests = guests_, &signIns = signIns_, changed = std::move(changed), first] {
                            // The results are discarded because reading is the point: it is what
                            // makes the reader track these two values. Both reads stand before the
                            // first-run test, so that the first run subscribes as well.
                            guests.imageUpdateStatus();
                            signIns.codexLoginInProgress();
                            // The flag sits behind a shared pointer, so copies of this callable
                            // would still agree on whether the first run has passed.
                            if (*first) {
                                *first = false;
                                return;
                            }
                            changed();
                        });
    }

    // These are two separate store calls, so an observer may see the new auto mode before the new
    // auto-ship value.
    void setNewChatDefaults(bool autoMode, bool autoShip) override {
        store_->setDefaultAuto(autoMode);
        store_->setDefaultAutoShip(autoShip);
    }
    void startImageUpdateChecksIfNeeded() override { guests_.startImageUpdateChecksIfNeeded(); }
    bool meshHasPeers() const override { return signIns_.credentialRevocationReachesPeers(); }

    // No completion callback is passed; the pane can follow the login through
    // codexLoginInProgress, which the reader above tracks.
    void loginCodex() override { start(login(store_, signIns_), {}); }
    void checkForImageUpdate(bool userInitiated, Done done) override {
        start(check(store_, guests_, userInitiated), std::move(done));
    }
    // Spawned directly because its task yields a value, while start accepts tasks without one.
    void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) override {
        asio::co_spawn(
            store_->mainExecutor()->asioExecutor(), updateCLIs(store_, guests_),
            [done = std::move(done)](std::exception_ptr error, std::vector<AgentCLIUpdateResult> results) {
                // On an exception Asio passes a default-constructed result, so the callback then
                // receives an empty list and cannot tell a failure from an update with no results.
                if (error) logDroppedError(LogCategory::settings, "A Control pane task failed", error);
                if (done) done(std::move(results));
            });
    }
    void applyImageUpdate(Done done) override { start(apply(store_, guests_), std::move(done)); }
    void reclaimControlMemory(Done done) override { start(reclaim(store_, guests_), std::move(done)); }
    void restartControlSandbox(Done done) override { start(restart(store_, guests_), std::move(done)); }
    void recreateControlSandbox(Done done) override { start(recreate(store_, guests_), std::move(done)); }
    void revokeCredentialMeshWide(CredentialKind kind, Done done) override {
        start(revoke(store_, signIns_, std::move(kind)), std::move(done));
    }
    void deleteLocalCredential(CredentialKind kind, Done done) override {
        start(deleteLocal(store_, signIns_, std::move(kind)), std::move(done));
    }

private:
    // Each task's first parameter holds the state, and so the store with its domains, until the
    // task ends, as the pane's tasks always kept the store.
    static asio::awaitable<void> login(std::shared_ptr<AppStoreState> /*held*/, SignIns& signIns) {
        // The coroutines are static and take what they need as parameters, which are kept in the
        // coroutine frame. Capturing `this` instead would tie a running task to the life of the
        // actions object.
        co_await signIns.loginCodex();
    }
    static asio::awaitable<void> check(std::shared_ptr<AppStoreState> /*held*/, Guests& guests,
                                       bool userInitiated) {
        co_await guests.checkForImageUpdate(userInitiated);
    }
    static asio::awaitable<std::vector<AgentCLIUpdateResult>>
    updateCLIs(std::shared_ptr<AppStoreState> /*held*/, Guests& guests) {
        co_return co_await guests.updateControlAgentCLIs();
    }
    static asio::awaitable<void> apply(std::shared_ptr<AppStoreState> /*held*/, Guests& guests) {
        co_await guests.applyImageUpdate();
    }
    static asio::awaitable<void> reclaim(std::shared_ptr<AppStoreState> /*held*/, Guests& guests) {
        co_await guests.reclaimControlMemory();
    }
    static asio::awaitable<void> restart(std::shared_ptr<AppStoreState> /*held*/, Guests& guests) {
        co_await guests.restartControlSandbox();
    }
    static asio::awaitable<void> recreate(std::shared_ptr<AppStoreState> /*held*/, Guests& guests) {
        co_await guests.recreateControlSandbox();
    }
    // The kind is taken by value so that the frame owns it across the suspension; a reference
    // could dangle once the caller returns.
    static asio::awaitable<void> revoke(std::shared_ptr<AppStoreState> /*held*/, SignIns& signIns,
                                        CredentialKind kind) {
        co_await signIns.revokeCredentialMeshWide(std::move(kind));
    }
    static asio::awaitable<void> deleteLocal(std::shared_ptr<AppStoreState> /*held*/, SignIns& signIns,
                                             CredentialKind kind) {
        co_await signIns.deleteLocalCredential(std::move(kind));
    }

    // Common path for the tasks without a result. The handler captures the callback but not
    // `this`, so the callback can run after this object is destroyed and must guard whatever it
    // touches itself.
    void start(asio::awaitable<void> task, Done done) {
        // The store reports its own failures; what escapes it is a fault of ours, and the
        // pane's busy flag must still come down.
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), std::move(task),
                       [done = std::move(done)](std::exception_ptr error) {
                           if (error)
                               logDroppedError(LogCategory::settings, "A Control pane task failed", error);
                           // Called after success and failure alike. The test is needed because
                           // loginCodex passes an empty callback.
                           if (done) done();
                       });
    }

    // Held by every task as well, so that the store and its domains outlive what they run.
    std::shared_ptr<AppStoreState> store_;
    // Plain references: they stay valid through store_, which keeps the domains alive.
    Guests& guests_;
    SignIns& signIns_;
    // Declared last, so it is destroyed first and the subscription ends while the store is still
    // held. Empty means that nobody is subscribed.
    std::optional<TrackedReader> reader_;
};

class NoControlSettingsActions final : public ControlSettingsActions {
public:
    ImageUpdateStatus imageUpdateStatus() const override { return ImageUpdateStatus::idle(); }
    bool codexLoginInProgress() const override { return false; }
    // The callback can be dropped because the values reported here never change.
    void onStateChanged(std::function<void()>) override {}
    void setNewChatDefaults(bool, bool) override {}
    void startImageUpdateChecksIfNeeded() override {}
    bool meshHasPeers() const override { return false; }
    void loginCodex() override {}
    void checkForImageUpdate(bool, Done done) override { finish(done); }
    void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) override {
        // Completes with an empty list, the same shape a failed update has in the store-backed
        // class.
        if (done) done({});
    }
    void applyImageUpdate(Done done) override { finish(done); }
    void reclaimControlMemory(Done done) override { finish(done); }
    void restartControlSandbox(Done done) override { finish(done); }
    void recreateControlSandbox(Done done) override { finish(done); }
    void revokeCredentialMeshWide(CredentialKind, Done done) override { finish(done); }
    void deleteLocalCredential(CredentialKind, Done done) override { finish(done); }

private:
    static void finish(const Done& done) {
        if (done) done();
    }
};

} // namespace

// The state must not be null, since it is dereferenced without a test, and the guests and sign-ins
// must belong to it, because holding the state is what keeps them alive.
std::shared_ptr<ControlSettingsActions>
ControlSettingsActions::overStore(std::shared_ptr<AppStoreState> state, Guests& guests, SignIns& signIns) {
    return std::make_shared<StoreControlSettingsActions>(std::move(state), guests, signIns);
}

std::shared_ptr<ControlSettingsActions> ControlSettingsActions::none() {
    return std::make_shared<NoControlSettingsActions>();
}

} // namespace morvane
