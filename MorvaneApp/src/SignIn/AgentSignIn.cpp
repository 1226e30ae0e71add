#include "SignIn/AgentSignIn.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

class NoSignIn final : public AgentSignIn {
public:
    void loginClaude() override {}
    void loginCodex() override {}
};

asio::awaitable<void> claudeTask(std::shared_ptr<AppStore> store) {
    co_await store->signIns().loginClaude();
}

asio::awaitable<void> codexTask(std::shared_ptr<AppStore> store) {
    co_await store->signIns().loginCodex();
}

class StoreSignIn final : public AgentSignIn {
public:
    explicit StoreSignIn(std::shared_ptr<AppStore> store) : store_(std::move(store)) {}

    void loginClaude() override { start(claudeTask(store_)); }
    void loginCodex() override { start(codexTask(store_)); }

private:
    void start(asio::awaitable<void> task) {
        // The store reports a failed sign-in itself; what escapes it is a fault of ours.
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), std::move(task), [](std::exception_ptr error) {
            if (error) logDroppedError(LogCategory::claudeauth, "The sign-in task failed", error);
        });
    }

    std::shared_ptr<AppStore> store_;
};

} // namespace

std::shared_ptr<AgentSignIn> AgentSignIn::off() {
    return std::make_shared<NoSignIn>();
}

std::shared_ptr<AgentSignIn> AgentSignIn::overStore(std::shared_ptr<AppStore> store) {
    return std::make_shared<StoreSignIn>(std::move(store));
}

} // namespace morvane
