// Files attached to a message go to the agent as files of the chat's working tree, named in a
// block of references appended to the text; the bytes are written off the main thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {
namespace asio = boost::asio;
using chats_work::onBlocking;

asio::awaitable<app_store::AugmentedMessage>
Chats::augmentWithAttachments(std::string text, std::vector<PendingAttachment> attachments,
                              std::optional<std::string> worktree) {
    if (attachments.empty() || !worktree) co_return app_store::AugmentedMessage{std::move(text), {}};
    auto hold = state_.sharedState();
    auto pending = std::make_shared<const std::vector<PendingAttachment>>(std::move(attachments));
    std::vector<std::string> paths;
    std::exception_ptr failure;
    try {
        auto write = [pending, root = *worktree] {
            return AttachmentMaterializer::materialize(*pending, root);
        };
        paths = co_await onBlocking(state_.blockingExecutor(), std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The message still goes, as typed and without references to files that may be missing.
        state_.setLastError("Attaching files failed: " + describe(failure));
        co_return app_store::AugmentedMessage{std::move(text), {}};
    }
    app_store::AugmentedMessage augmented{AttachmentMaterializer::augment(text, paths), {}};
    for (std::size_t i = 0; i < pending->size() && i < paths.size(); ++i)
        augmented.attachments.push_back(QueuedAttachment{makeUUIDString(), (*pending)[i].filename, paths[i]});
    co_return augmented;
}

asio::awaitable<std::pair<AgentInput, std::optional<QueuedMessage>>>
Chats::materializeRemoteAttachments(AgentInput input, SessionID forSession) {
    std::vector<WireAttachment> received = input.attachments();
    if (received.empty()) co_return std::pair{std::move(input), std::optional<QueuedMessage>()};
    auto hold = state_.sharedState();
    std::string plainText = input.plainText().value_or("");

    std::optional<std::string> worktree;
    if (auto found = state_.controllers().find(forSession);
        found != state_.controllers().end() && found->second) {
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        worktree = snapshot.session.worktreePath;
    }

    std::vector<PendingAttachment> pending;
    pending.reserve(received.size());
    for (auto& attachment : received)
        pending.push_back(PendingAttachment{std::move(attachment.filename),
                                            std::string(attachment.data.begin(), attachment.data.end())});
    app_store::AugmentedMessage augmented =
        co_await augmentWithAttachments(plainText, std::move(pending), std::move(worktree));
    QueuedMessage display{makeUUIDString(), std::move(plainText), std::move(augmented.attachments)};
    co_return std::pair{AgentInput::ofText(std::move(augmented.text)),
                        std::optional<QueuedMessage>(std::move(display))};
}

} // namespace morvane
