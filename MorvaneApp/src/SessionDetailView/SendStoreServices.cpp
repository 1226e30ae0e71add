/*
 * Connects the follow-up composer's service interface to the application's store. Attachments are
 * read by a coroutine run on the store's blocking executor, while sends and cancellations are
 * awaited on the open chat. The services share ownership of the store but hold the open chat and
 * the settings by reference. The store operations therefore take their own hold on the store
 * before they suspend.
 */
#include "SessionDetailView/SendStoreServices.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Composer/NewChatComposerStart.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "SessionDetailView/QueuedMessagesBar.h"
#include "Theme/SingularityPreparation.h"

namespace morvane {

namespace {

namespace asio = boost::asio;

// Wraps the blocking read as a coroutine so that it can be handed to another executor. It owns its
// attachments, because it runs after the caller's vector has been moved from, and it reads them
// all without suspending.
asio::awaitable<AttachmentReading<ComposerAttachment>>
readingOffMain(std::vector<ComposerAttachment> attachments) {
    co_return readComposerAttachments(attachments);
}

class StoreFollowUpServices final : public FollowUpServices<ComposerAttachment> {
public:
    using Recheck = std::function<asio::awaitable<std::optional<std::string>>(std::string)>;

    StoreFollowUpServices(std::shared_ptr<AppStoreState> store, OpenChat& openChat, SettingsStore& settings,
                          std::function<void()> scroll, Recheck recheck)
        : store_(std::move(store)), openChat_(openChat), settings_(settings), scroll_(std::move(scroll)),
          recheck_(std::move(recheck)) {}

    asio::awaitable<AttachmentReading<ComposerAttachment>>
    readAttachments(std::vector<ComposerAttachment> attachments) override {
        // The completion comes back through the awaiting task's executor: the main thread.
        asio::any_io_executor blocking = store_->blockingExecutor();
        // Nothing is read at this line: an awaitable starts suspended, and the work begins once
        // runOn takes it to the blocking executor.
        asio::awaitable<AttachmentReading<ComposerAttachment>> reading =
            readingOffMain(std::move(attachments));
        AttachmentReading<ComposerAttachment> read = co_await runOn(blocking, std::move(reading));
        co_return read;
    }
    std::string prepare(std::string text) override {
        return SingularityPreparation::prepare(text, settings_);
    }
    asio::awaitable<bool> sendToOpenSession(std::string text,
                                            std::vector<PendingAttachment> attachments) override {
        // Held until the send ends, with the open chat it is the store's.
        auto store = store_;
        // Copied into the coroutine's frame so that, once suspended, the send no longer goes
        // through this object; the services may then be released before it ends.
        OpenChat& openChat = openChat_;
        const bool sent = co_await openChat.sendToOpenSession(std::move(text), std::move(attachments));
        co_return sent;
    }
    asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string id) override {
        // The same hold as in sendToOpenSession: the store, and the open chat with it, must last
        // until the cancellation has answered.
        auto store = store_;
        OpenChat& openChat = openChat_;
        std::optional<QueuedMessage> removed = co_await openChat.cancelOpenQueuedMessage(std::move(id));
        co_return removed;
    }
    void setLastError(std::string message) override { store_->setLastError(std::move(message)); }
    std::optional<ComposerAttachment> restoredAttachment(const QueuedAttachment& queued,
                                                         const std::filesystem::path& file) override {
        return queuedComposerAttachment(queued, file);
    }
    void scrollToBottom() override {
        // Calling an empty std::function throws, so a caller that passed no scroll callback is
        // simply not asked.
        if (scroll_) scroll_();
    }
    asio::awaitable<std::optional<std::string>> cannotRunAfterProbe(std::string reason) override {
        if (!recheck_) co_return reason;
        // The new answer replaces the old reason: it may be the same sentence, a different one, or
        // nothing when the chat can now run.
        std::optional<std::string> still = co_await recheck_(std::move(reason));
        co_return still;
    }

private:
    // Shared ownership keeps the store, and so the open chat referred to below, valid for as long
    // as these services exist.
    std::shared_ptr<AppStoreState> store_;
    OpenChat& openChat_;
    SettingsStore& settings_;
    std::function<void()> scroll_;
    Recheck recheck_;
};

} // namespace

// Sorts the attachments into those read and those not, each group in its original order. Of three
// with an unreadable second, pending gets the first and third, unread gets the second, and
// problems gets the second's sentences. An empty list gives an empty reading.
AttachmentReading<ComposerAttachment>
readComposerAttachments(const std::vector<ComposerAttachment>& attachments) {
    AttachmentReading<ComposerAttachment> read;
    for (const ComposerAttachment& attachment : attachments) {
        // One at a time, so that each sentence belongs to the attachment that stays.
        ConvertedAttachments one = readAttachments({attachment});
        // Having nothing pending is what marks a failure, not the presence of a problem sentence.
        if (one.pending.empty()) {
            // The attachment itself is kept, not just its sentence, so the caller can still show
            // it and try it again.
            read.unread.push_back(attachment);
            for (std::string& problem : one.problems)
                read.problems.push_back(std::move(problem));
        } else {
            read.pending.push_back(std::move(one.pending.front()));
        }
    }
    return read;
}

std::shared_ptr<FollowUpServices<ComposerAttachment>> storeFollowUpServices(
    std::shared_ptr<AppStoreState> store, OpenChat& openChat, SettingsStore& settings,
    std::function<void()> scrollToBottom,
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string)> cannotRunAfterProbe) {
    // The callbacks are moved in as they are and may be empty; the services test each one before
    // calling it.
    return std::make_shared<StoreFollowUpServices>(std::move(store), openChat, settings,
                                                   std::move(scrollToBottom), std::move(cannotRunAfterProbe));
}

} // namespace morvane
