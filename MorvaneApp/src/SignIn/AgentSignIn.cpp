/*
 * Gives the log-in buttons one interface with two implementations behind it: one that does nothing
 * and one that runs the store's sign-in coroutines. A call on the latter builds a task and spawns
 * it on the main executor, then returns without waiting for the result.
 */
#include "SignIn/AgentSignIn.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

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

// Takes the pointer by value so that the coroutine's frame keeps the SignIns alive while it is
// suspended, even if the StoreSignIn that started it is gone.
asio::awaitable<void> claudeTask(std::shared_ptr<SignIns> signIns) {
    co_await signIns->loginClaude();
}

asio::awaitable<void> codexTask(std::shared_ptr<SignIns> signIns) {
    co_await signIns->loginCodex();
}

class StoreSignIn final : public AgentSignIn {
public:
    StoreSignIn(std::shared_ptr<SignIns> signIns, std::shared_ptr<MainExecutor> mainExecutor)
        : signIns_(std::move(signIns)), mainExecutor_(std::move(mainExecutor)) {}

    void loginClaude() override { start(claudeTask(signIns_)); }
    void loginCodex() override { start(codexTask(signIns_)); }

private:
    // An awaitable does nothing until it is spawned, so both logins pass through here. The
    // completion handler receives whatever exception escaped the task, or null after a normal end.
    void start(asio::awaitable<void> task) {
        // The store reports a failed sign-in itself; what escapes it is a fault of ours.
        asio::co_spawn(mainExecutor_->asioExecutor(), std::move(task), [](std::exception_ptr error) {
            if (error) logDroppedError(LogCategory::claudeauth, "The sign-in task failed", error);
        });
    }

    std::shared_ptr<SignIns> signIns_;
    std::shared_ptr<MainExecutor> mainExecutor_;
};

} // namespace

std::shared_ptr<AgentSignIn> AgentSignIn::off() {
    return std::make_shared<NoSignIn>();
}

std::shared_ptr<AgentSignIn> AgentSignIn::overStore(std::shared_ptr<SignIns> signIns,
                                                    std::shared_ptr<MainExecutor> mainExecutor) {
    return std::make_shared<StoreSignIn>(std::move(signIns), std::move(mainExecutor));
}

} // namespace morvane
