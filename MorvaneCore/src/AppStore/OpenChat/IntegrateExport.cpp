// The detail view's actions on the open chat's work as a whole: bring it into its ship target,
// keep it as a Markdown document, or throw it away. Integrating and exporting need the chat's
// controller, so they act only on a chat of this computer.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/ConversationExport.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "OpenChatWork.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<std::optional<IntegrationResult>>
OpenChat::integrateOpenSession(IntegrationStrategy strategy) {
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return std::nullopt;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

    std::optional<IntegrationResult> result;
    std::exception_ptr failure;
    try {
        result = co_await controller->integrate(strategy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_.setLastError("Integrate failed: " + describe(failure));
        co_return std::nullopt;
    }
    // A conflicted integration was undone; the chat keeps its locks until its work lands.
    const auto* clean = std::get_if<IntegrationResult::Clean>(&result->outcome);
    if (!clean) co_return result;
    // The chat shows it shipped, as when the merge queue lands its work, until it edits again.
    shipping_.setShipStatus(*id, ShipStatus::merged(clean->commit));
    std::vector<DavevaHead> heads = co_await fileLocks_.landedRequiredHeads(*id);
    co_await fileLocks_.publishLockRelease(*id, std::nullopt, std::move(heads));
    co_return result;
}

asio::awaitable<std::optional<OpenChat::SessionExport>> OpenChat::exportOpenSession() {
    const auto open = open_chat_work::openController(state_);
    if (!open) co_return std::nullopt;
    const std::optional<SessionID> id = open->id;
    std::shared_ptr<SessionController> controller = open->controller;
    auto keep = state_.sharedState();

    SessionController::Snapshot snapshot = co_await controller->snapshot();
    std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
    const Session& session = snapshot.session;
    std::optional<Project> project;
    if (const auto known = state_.projectsByID().find(session.projectID);
        known != state_.projectsByID().end())
        project = known->second;

    SessionExport exported;
    exported.filename = ConversationExport::suggestedFileName(session);
    exported.contents = ConversationExport::markdown(session, project, history);
    co_return exported;
}

asio::awaitable<void> OpenChat::discardOpenSession() {
    const std::optional<SessionID> id = state_.openSessionID();
    if (!id) co_return;
    auto keep = state_.sharedState();
    if (const std::optional<std::string> host = state_.openHostID()) {
        std::string title = state_.openSession() ? state_.openSession()->title : std::string("That chat");
        // The view closes first: an owner that cannot be reached keeps the chat, and says so.
        state_.setOpenSessionID(std::nullopt);
        co_await sendToPeer(ClientMsg::deleteSession(*id), *host, std::move(title));
        co_return;
    }
    co_await chats_.deleteSession(*id);
}

} // namespace morvane
