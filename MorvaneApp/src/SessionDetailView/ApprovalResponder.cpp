#include "SessionDetailView/ApprovalResponder.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> answer(std::shared_ptr<AppStore> store, ApprovalID approval, Decision decision,
                             std::optional<SessionID> session) {
    if (session)
        co_await store->openChat().respondToApproval(std::move(approval), std::move(decision),
                                                     std::move(*session));
    else
        co_await store->openChat().respondToOpenApproval(std::move(approval), std::move(decision));
}

class StoreApprovalResponder final : public ApprovalResponder {
public:
    StoreApprovalResponder(std::shared_ptr<AppStore> store, std::optional<SessionID> session)
        : store_(std::move(store)), session_(std::move(session)) {}

    void respond(const ApprovalID& approval, const Decision& decision) override {
        std::shared_ptr<AppStore> store = store_.lock();
        if (!store) return;
        // The answer runs on a later turn of the main loop, never inside the click that gave it:
        // Asio runs a coroutine spawned from its executor's own thread at once, up to its first
        // wait, and an answer that takes the request off the list would take the bar with it.
        const auto executor = store->mainExecutor()->asioExecutor();
        asio::post(executor, [executor, weak = store_, approval, decision, session = session_] {
            std::shared_ptr<AppStore> store = weak.lock();
            if (!store) return;
            asio::co_spawn(executor, answer(std::move(store), approval, decision, session),
                           [](std::exception_ptr e) {
                               if (e)
                                   logDroppedError(LogCategory::approval, "Answering an approval failed", e);
                           });
        });
    }

private:
    std::weak_ptr<AppStore> store_;
    std::optional<SessionID> session_;
};

class OffMacVMOperatorAssist final : public MacVMOperatorAssistController {
public:
    void begin(const ApprovalRequest&) override {}
};

} // namespace

std::shared_ptr<ApprovalResponder> makeStoreApprovalResponder(std::shared_ptr<AppStore> store,
                                                              std::optional<SessionID> session) {
    return std::make_shared<StoreApprovalResponder>(std::move(store), std::move(session));
}

std::shared_ptr<MacVMOperatorAssistController> makeOffMacVMOperatorAssist() {
    return std::make_shared<OffMacVMOperatorAssist>();
}

namespace {

std::shared_ptr<MacVMOperatorAssistController>& sharedOperatorAssistSlot() {
    static std::shared_ptr<MacVMOperatorAssistController> controller = makeOffMacVMOperatorAssist();
    return controller;
}

} // namespace

std::shared_ptr<MacVMOperatorAssistController> sharedMacVMOperatorAssist() {
    return sharedOperatorAssistSlot();
}

void installSharedMacVMOperatorAssist(std::shared_ptr<MacVMOperatorAssistController> controller) {
    sharedOperatorAssistSlot() = controller ? std::move(controller) : makeOffMacVMOperatorAssist();
}

} // namespace morvane
