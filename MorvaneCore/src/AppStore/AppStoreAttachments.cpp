// Files attached to a message go to the agent as files of the chat's working tree, named in a
// block of references appended to the text; the bytes are written off the main thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {
namespace asio = boost::asio;
using app_store_work::onBlocking;

asio::awaitable<AppStore::AugmentedMessage>
AppStore::augmentWithAttachments(std::string text, std::vector<PendingAttachment> attachments,
                                 std::optional<std::string> worktree) {
    if (attachments.empty() || !worktree) co_return AugmentedMessage{std::move(text), {}};
    auto self = shared_from_this();
    auto pending = std::make_shared<const std::vector<PendingAttachment>>(std::move(attachments));
    std::vector<std::string> paths;
    std::exception_ptr failure;
    try {
        auto write = [pending, root = *worktree] {
            return AttachmentMaterializer::materialize(*pending, root);
        };
        paths = co_await onBlocking(blockingExecutor(), std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The message still goes, as typed and without references to files that may be missing.
        setLastError("Attaching files failed: " + describe(failure));
        co_return AugmentedMessage{std::move(text), {}};
    }
    AugmentedMessage augmented{AttachmentMaterializer::augment(text, paths), {}};
    for (std::size_t i = 0; i < pending->size() && i < paths.size(); ++i)
        augmented.attachments.push_back(QueuedAttachment{makeUUIDString(), (*pending)[i].filename, paths[i]});
    co_return augmented;
}

asio::awaitable<std::pair<AgentInput, std::optional<QueuedMessage>>>
AppStore::materializeRemoteAttachments(AgentInput input, SessionID forSession) {
    std::vector<WireAttachment> received = input.attachments();
    if (received.empty()) co_return std::pair{std::move(input), std::optional<QueuedMessage>()};
    auto self = shared_from_this();
    std::string plainText = input.plainText().value_or("");

    std::optional<std::string> worktree;
    if (auto found = controllers().find(forSession); found != controllers().end() && found->second) {
        std::shared_ptr<SessionController> controller = found->second;
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        worktree = snapshot.session.worktreePath;
    }

    std::vector<PendingAttachment> pending;
    pending.reserve(received.size());
    for (auto& attachment : received)
        pending.push_back(PendingAttachment{std::move(attachment.filename),
                                            std::string(attachment.data.begin(), attachment.data.end())});
    AugmentedMessage augmented =
        co_await augmentWithAttachments(plainText, std::move(pending), std::move(worktree));
    QueuedMessage display{makeUUIDString(), std::move(plainText), std::move(augmented.attachments)};
    co_return std::pair{AgentInput::ofText(std::move(augmented.text)),
                        std::optional<QueuedMessage>(std::move(display))};
}

} // namespace morvane
