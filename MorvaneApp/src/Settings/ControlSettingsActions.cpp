#include "Settings/ControlSettingsActions.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

class StoreControlSettingsActions final : public ControlSettingsActions {
public:
    explicit StoreControlSettingsActions(std::shared_ptr<AppStore> store) : store_(std::move(store)) {}

    ImageUpdateStatus imageUpdateStatus() const override { return store_->guests().imageUpdateStatus(); }
    bool codexLoginInProgress() const override { return store_->signIns().codexLoginInProgress(); }

    void onStateChanged(std::function<void()> changed) override {
        reader_.reset();
        if (!changed) return;
        // The first reading only subscribes: the pane renders itself when it is built.
        auto first = std::make_shared<bool>(true);
        reader_.emplace(store_->mainExecutor(), [store = store_, changed = std::move(changed), first] {
            store->guests().imageUpdateStatus();
            store->signIns().codexLoginInProgress();
            if (*first) {
                *first = false;
                return;
            }
            changed();
        });
    }

    void setNewChatDefaults(bool autoMode, bool autoShip) override {
        store_->setDefaultAuto(autoMode);
        store_->setDefaultAutoShip(autoShip);
    }
    void startImageUpdateChecksIfNeeded() override { store_->guests().startImageUpdateChecksIfNeeded(); }
    bool meshHasPeers() const override { return store_->signIns().credentialRevocationReachesPeers(); }

    void loginCodex() override { start(login(store_), {}); }
    void checkForImageUpdate(bool userInitiated, Done done) override {
        start(check(store_, userInitiated), std::move(done));
    }
    void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) override {
        asio::co_spawn(
            store_->mainExecutor()->asioExecutor(), updateCLIs(store_),
            [done = std::move(done)](std::exception_ptr error, std::vector<AgentCLIUpdateResult> results) {
                if (error) logDroppedError(LogCategory::settings, "A Control pane task failed", error);
                if (done) done(std::move(results));
            });
    }
    void applyImageUpdate(Done done) override { start(apply(store_), std::move(done)); }
    void reclaimControlMemory(Done done) override { start(reclaim(store_), std::move(done)); }
    void restartControlSandbox(Done done) override { start(restart(store_), std::move(done)); }
    void recreateControlSandbox(Done done) override { start(recreate(store_), std::move(done)); }
    void revokeCredentialMeshWide(CredentialKind kind, Done done) override {
        start(revoke(store_, std::move(kind)), std::move(done));
    }
    void deleteLocalCredential(CredentialKind kind, Done done) override {
        start(deleteLocal(store_, std::move(kind)), std::move(done));
    }

private:
    static asio::awaitable<void> login(std::shared_ptr<AppStore> store) {
        co_await store->signIns().loginCodex();
    }
    static asio::awaitable<void> check(std::shared_ptr<AppStore> store, bool userInitiated) {
        co_await store->guests().checkForImageUpdate(userInitiated);
    }
    static asio::awaitable<std::vector<AgentCLIUpdateResult>> updateCLIs(std::shared_ptr<AppStore> store) {
        co_return co_await store->guests().updateControlAgentCLIs();
    }
    static asio::awaitable<void> apply(std::shared_ptr<AppStore> store) {
        co_await store->guests().applyImageUpdate();
    }
    static asio::awaitable<void> reclaim(std::shared_ptr<AppStore> store) {
        co_await store->guests().reclaimControlMemory();
    }
    static asio::awaitable<void> restart(std::shared_ptr<AppStore> store) {
        co_await store->guests().restartControlSandbox();
    }
    static asio::awaitable<void> recreate(std::shared_ptr<AppStore> store) {
        co_await store->guests().recreateControlSandbox();
    }
    static asio::awaitable<void> revoke(std::shared_ptr<AppStore> store, CredentialKind kind) {
        co_await store->signIns().revokeCredentialMeshWide(std::move(kind));
    }
    static asio::awaitable<void> deleteLocal(std::shared_ptr<AppStore> store, CredentialKind kind) {
        co_await store->signIns().deleteLocalCredential(std::move(kind));
    }

    void start(asio::awaitable<void> task, Done done) {
        // The store reports its own failures; what escapes it is a fault of ours, and the
        // pane's busy flag must still come down.
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), std::move(task),
                       [done = std::move(done)](std::exception_ptr error) {
                           if (error)
                               logDroppedError(LogCategory::settings, "A Control pane task failed", error);
                           if (done) done();
                       });
    }

    std::shared_ptr<AppStore> store_;
    std::optional<TrackedReader> reader_;
};

class NoControlSettingsActions final : public ControlSettingsActions {
public:
    ImageUpdateStatus imageUpdateStatus() const override { return ImageUpdateStatus::idle(); }
    bool codexLoginInProgress() const override { return false; }
    void onStateChanged(std::function<void()>) override {}
    void setNewChatDefaults(bool, bool) override {}
    void startImageUpdateChecksIfNeeded() override {}
    bool meshHasPeers() const override { return false; }
    void loginCodex() override {}
    void checkForImageUpdate(bool, Done done) override { finish(done); }
    void updateControlAgentCLIs(std::function<void(std::vector<AgentCLIUpdateResult>)> done) override {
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

std::shared_ptr<ControlSettingsActions> ControlSettingsActions::overStore(std::shared_ptr<AppStore> store) {
    if (!store) return std::make_shared<NoControlSettingsActions>();
    return std::make_shared<StoreControlSettingsActions>(std::move(store));
}

} // namespace morvane
