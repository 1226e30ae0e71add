/*
 * Carries the user's decision from the approval bar to the open chat, and keeps the process-wide
 * controller for operator requests. respond() posts a task to the main executor; the task locks
 * the chat and spawns answer(), which picks the call by whether a session was given. The
 * controller lives in one static slot that starts with a do-nothing object and can be replaced.
 */
#include "SessionDetailView/ApprovalResponder.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// Everything is taken by value because the coroutine outlives the call that spawns it; its shared
// pointer keeps the chat alive until the answer is through.
asio::awaitable<void> answer(std::shared_ptr<OpenChat> openChat, ApprovalID approval, Decision decision,
                             std::optional<SessionID> session) {
    if (session)
        co_await openChat->respondToApproval(std::move(approval), std::move(decision), std::move(*session));
    else
        co_await openChat->respondToOpenApproval(std::move(approval), std::move(decision));
}

class StoreApprovalResponder final : public ApprovalResponder {
public:
    StoreApprovalResponder(std::weak_ptr<OpenChat> openChat, std::shared_ptr<MainExecutor> mainExecutor,
                           std::optional<SessionID> session)
        : openChat_(std::move(openChat)), mainExecutor_(std::move(mainExecutor)),
          session_(std::move(session)) {}

    void respond(const ApprovalID& approval, const Decision& decision) override {
        // This only spares a useless post; the lock inside the task is what decides.
        if (openChat_.expired()) return;
        // The answer runs on a later turn of the main loop, never inside the click that gave it:
        // Asio runs a coroutine spawned from its executor's own thread at once, up to its first
        // wait, and an answer that takes the request off the list would take the bar with it.
        const auto executor = mainExecutor_->asioExecutor();
        // The task captures copies and not `this`, so the responder may be destroyed before it
        // runs.
        asio::post(executor, [executor, weak = openChat_, approval, decision, session = session_] {
            std::shared_ptr<OpenChat> openChat = weak.lock();
            if (!openChat) return;
            asio::co_spawn(executor, answer(std::move(openChat), approval, decision, session),
                           [](std::exception_ptr e) {
                               // Asio passes a null exception pointer on success.
                               if (e)
                                   logDroppedError(LogCategory::approval, "Answering an approval failed", e);
                           });
        });
    }

private:
    std::weak_ptr<OpenChat> openChat_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    std::optional<SessionID> session_;
};

class OffMacVMOperatorAssist final : public MacVMOperatorAssistController {
public:
    void begin(const ApprovalRequest&) override {}
};

} // namespace

std::shared_ptr<ApprovalResponder> makeStoreApprovalResponder(const std::shared_ptr<OpenChat>& openChat,
                                                              std::shared_ptr<MainExecutor> mainExecutor,
                                                              std::optional<SessionID> session) {
    return std::make_shared<StoreApprovalResponder>(openChat, std::move(mainExecutor), std::move(session));
}

std::shared_ptr<MacVMOperatorAssistController> makeOffMacVMOperatorAssist() {
    return std::make_shared<OffMacVMOperatorAssist>();
}

namespace {

std::shared_ptr<MacVMOperatorAssistController>& sharedOperatorAssistSlot() {
    // Made on first use, so callers don't depend on the order in which statics are initialised.
    static std::shared_ptr<MacVMOperatorAssistController> controller = makeOffMacVMOperatorAssist();
    return controller;
}

} // namespace

std::shared_ptr<MacVMOperatorAssistController> sharedMacVMOperatorAssist() {
    return sharedOperatorAssistSlot();
}

void installSharedMacVMOperatorAssist(std::shared_ptr<MacVMOperatorAssistController> controller) {
    // Null puts the do-nothing controller back, so callers never get null. Whoever fetched the
    // former controller earlier keeps that one.
    sharedOperatorAssistSlot() = controller ? std::move(controller) : makeOffMacVMOperatorAssist();
}

} // namespace morvane
