#pragma once

// What the open chat's composer holds and how it becomes a follow-up message, decided without
// Qt. The composer clears at once when a message goes, so a second press finds nothing to send;
// the files are read away from the main thread and the message handed to the store. Nothing the
// user wrote or attached is lost on the way: a message the store could not hand over, and files
// that could not go with it, come back into the composer ahead of anything typed since.
//
// The attachment type is the composer's own (`A`: a copyable value with the members `id` and
// `filename`); the services that read files, prepare the text and reach the store are injected.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneAppRules/ComposerRules.h"
#include "MorvaneAppRules/ComposerTypingBroadcast.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/QueuedMessage.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

inline constexpr std::string_view queuedMessageHelp =
    "This message will send automatically when the agent finishes its current turn.";
inline constexpr std::string_view cancelQueuedHelp = "Cancel this queued message";

// The one line a queued message shows: its text as typed when there is one (spaces included),
// else the names of its files joined by ", ".
std::string queuedDisplayText(const QueuedMessage& message);

// Where the copy of a queued message's file lies: `relativePath` inside the worktree. Nothing
// for a path that is empty, absolute or climbs out of the worktree: such a record was not
// written by this application, and the composer must never pick up a file from elsewhere.
std::optional<std::filesystem::path> queuedAttachmentPath(std::string_view worktree,
                                                          const QueuedAttachment& attachment);

// `added` after `current`, separated by a blank line; either alone when the other holds no more
// than whitespace.
std::string draftWithAppended(std::string_view current, std::string_view added);

// The sentence for files that stay behind because the chat runs on another computer, which has no
// access to this one's files.
std::string remoteAttachmentsKeptMessage(const std::vector<std::string>& filenames);

template <class A> struct ComposerContent {
    std::string draft;
    std::vector<A> attachments;

    bool operator==(const ComposerContent&) const = default;
    bool empty() const { return text::trimmed(draft).empty() && attachments.empty(); }
};

// The files of a message as read for the store: those read, in order, and those that could not
// be, each with a sentence that names it.
template <class A> struct AttachmentReading {
    std::vector<PendingAttachment> pending;
    std::vector<A> unread;
    std::vector<std::string> problems;
};

// The open chat as the composer needs it now.
struct FollowUpChat {
    std::optional<SessionID> id;
    bool onAnotherMac = false;
    std::optional<std::string> worktreePath;
    ComposerSituation situation;

    bool operator==(const FollowUpChat&) const = default;
};

template <class A> class FollowUpServices {
public:
    virtual ~FollowUpServices() = default;
    // Reads the files away from the main thread and resumes on it.
    virtual boost::asio::awaitable<AttachmentReading<A>> readAttachments(std::vector<A> attachments) = 0;
    // The outgoing text as it is sent (a setting may add to it).
    virtual std::string prepare(std::string text) = 0;
    // True when the store handed the message over; a failure is in the store's error already.
    virtual boost::asio::awaitable<bool> sendToOpenSession(std::string text,
                                                           std::vector<PendingAttachment> attachments) = 0;
    virtual boost::asio::awaitable<std::optional<QueuedMessage>> cancelOpenQueuedMessage(std::string id) = 0;
    virtual void setLastError(std::string message) = 0;
    // A composer attachment of the file at `file`, a fresh one each time; nothing when none can
    // be made of it.
    virtual std::optional<A> restoredAttachment(const QueuedAttachment& queued,
                                                const std::filesystem::path& file) = 0;
    // The transcript scrolls to its end (a message is on its way).
    virtual void scrollToBottom() = 0;
    // Asked when a send is refused for `reason` because the agent's tool was missing: whether
    // the open chat's agent still cannot run once the tools were looked for again (the user may
    // have installed it as the refusal told them). The reason when it still holds; by default
    // nothing is looked for and it holds.
    virtual boost::asio::awaitable<std::optional<std::string>> cannotRunAfterProbe(std::string reason) {
        co_return reason;
    }
};

template <class A> class FollowUpComposer : public std::enable_shared_from_this<FollowUpComposer<A>> {
public:
    FollowUpComposer(boost::asio::any_io_executor main, std::shared_ptr<FollowUpServices<A>> services,
                     std::shared_ptr<ComposerTypingBroadcast> typing)
        : main_(std::move(main)), services_(std::move(services)), typing_(std::move(typing)) {}

    const ComposerContent<A>& content() const { return content_; }
    const FollowUpChat& chat() const { return chat_; }
    bool canSend() const { return morvane::canSend(content_.draft, content_.attachments.size()); }

    // Called after every change of the content, whoever made it (the view re-renders).
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }

    // The user's edit of the text.
    void setDraft(std::string draft) {
        assignDraft(std::move(draft));
        changed();
    }
    void addAttachments(std::vector<A> added) {
        if (added.empty()) return;
        for (A& attachment : added)
            content_.attachments.push_back(std::move(attachment));
        changed();
    }
    void removeAttachment(const std::string& id) {
        std::erase_if(content_.attachments, [&](const A& attachment) { return attachment.id == id; });
        changed();
    }

    // The open chat as it is now. The content survives a switch; only the typing state of the
    // chat left is ended.
    void setChat(FollowUpChat chat) {
        const std::optional<SessionID> left = chat_.id;
        chat_ = std::move(chat);
        if (left && left != chat_.id) typing_->composerDraftEnded(*left);
    }
    // The composer left the window.
    void leave() {
        if (chat_.id) typing_->composerDraftEnded(*chat_.id);
    }

    // Clears the composer and starts handing its message over; false, with nothing touched, when
    // another device types into the chat or there is nothing to send. While the agent cannot run
    // the tools are looked for again, and the send goes once they are there; else it is refused
    // with the reason as the store's error, the content kept.
    bool send() {
        if (chat_.situation.remoteTyping) return false;
        if (chat_.situation.cannotRun) {
            if (canSend() && !probing_) {
                probing_ = true;
                boost::asio::co_spawn(main_,
                                      probingThenSending(this->weak_from_this(), services_, chat_.id,
                                                         *chat_.situation.cannotRun),
                                      boost::asio::detached);
            }
            return false;
        }
        std::string message = text::trimmed(content_.draft);
        if (message.empty() && content_.attachments.empty()) return false;
        std::vector<A> attachments = std::move(content_.attachments);
        content_.attachments.clear();
        assignDraft({});
        changed();
        services_->scrollToBottom();
        std::string prepared = services_->prepare(message);
        boost::asio::co_spawn(main_,
                              delivering(this->weak_from_this(), services_, chat_.onAnotherMac,
                                         std::move(message), std::move(prepared), std::move(attachments)),
                              boost::asio::detached);
        return true;
    }

    // Takes the message out of the chat's queue and back into the composer: as the whole
    // content when the composer is empty, else after what it holds.
    boost::asio::awaitable<void> cancelQueued(QueuedMessage message) {
        return cancelling(this->weak_from_this(), services_, chat_.worktreePath, std::move(message.id));
    }

private:
    void assignDraft(std::string draft) {
        if (draft == content_.draft) return;
        content_.draft = std::move(draft);
        if (chat_.id && composerBroadcastsDraft(chat_.situation))
            typing_->composerDraftChanged(*chat_.id, content_.draft);
    }
    void changed() {
        if (onChanged_) onChanged_();
    }
    // `text` and `attachments` back ahead of what the composer holds now.
    void restore(const std::string& text, std::vector<A> attachments) {
        if (text::trimmed(text).empty() && attachments.empty()) return;
        std::string draft = draftWithAppended(text, content_.draft);
        for (A& attachment : content_.attachments)
            attachments.push_back(std::move(attachment));
        content_.attachments = std::move(attachments);
        assignDraft(std::move(draft));
        changed();
    }
    void append(const std::string& text, std::vector<A> attachments) {
        std::string draft = content_.empty() ? text : draftWithAppended(content_.draft, text);
        if (content_.empty()) content_.attachments.clear();
        for (A& attachment : attachments)
            content_.attachments.push_back(std::move(attachment));
        assignDraft(std::move(draft));
        changed();
    }

    static std::vector<std::string> names(const std::vector<A>& attachments) {
        std::vector<std::string> filenames;
        for (const A& attachment : attachments)
            filenames.push_back(attachment.filename);
        return filenames;
    }

    static boost::asio::awaitable<void> delivering(std::weak_ptr<FollowUpComposer> weak,
                                                   std::shared_ptr<FollowUpServices<A>> services,
                                                   bool onAnotherMac, std::string message,
                                                   std::string prepared, std::vector<A> attachments) {
        std::vector<PendingAttachment> pending;
        std::vector<A> kept;
        std::vector<std::string> problems;
        bool sent = false;
        try {
            if (onAnotherMac) {
                kept = attachments;
                if (!kept.empty()) problems.push_back(remoteAttachmentsKeptMessage(names(kept)));
            } else if (!attachments.empty()) {
                std::vector<A> reading = attachments;
                AttachmentReading<A> read = co_await services->readAttachments(std::move(reading));
                pending = std::move(read.pending);
                kept = std::move(read.unread);
                problems = std::move(read.problems);
            }
            // Only a text or a file that could be read makes a message.
            if (!message.empty() || !pending.empty()) {
                std::string text = prepared;
                const bool handedOver =
                    co_await services->sendToOpenSession(std::move(text), std::move(pending));
                sent = handedOver;
            } else {
                sent = true;
            }
        } catch (...) {
            logDroppedError(LogCategory::session, "Sending a follow-up failed");
            sent = false;
        }
        std::shared_ptr<FollowUpComposer> self = weak.lock();
        if (!sent) {
            // The store's error already says why; everything goes back as it was.
            if (self) self->restore(message, std::move(attachments));
            co_return;
        }
        if (!problems.empty()) {
            std::string sentence = problems.front();
            for (std::size_t i = 1; i < problems.size(); ++i)
                sentence += " " + problems[i];
            services->setLastError(std::move(sentence));
        }
        if (self) self->restore({}, std::move(kept));
    }

    static boost::asio::awaitable<void> probingThenSending(std::weak_ptr<FollowUpComposer> weak,
                                                           std::shared_ptr<FollowUpServices<A>> services,
                                                           std::optional<SessionID> chat,
                                                           std::string reason) {
        std::optional<std::string> still;
        try {
            still = co_await services->cannotRunAfterProbe(reason);
        } catch (...) {
            logDroppedError(LogCategory::session, "Looking for the agent's tool again failed");
            still = std::move(reason);
        }
        std::shared_ptr<FollowUpComposer> self = weak.lock();
        if (!self) co_return;
        self->probing_ = false;
        if (still) {
            services->setLastError(std::move(*still));
            co_return;
        }
        // The message was written for that chat: another one opened meanwhile gets nothing.
        if (self->chat_.id != chat) co_return;
        self->chat_.situation.cannotRun.reset();
        self->send();
    }

    static boost::asio::awaitable<void> cancelling(std::weak_ptr<FollowUpComposer> weak,
                                                   std::shared_ptr<FollowUpServices<A>> services,
                                                   std::optional<std::string> worktree, std::string id) {
        // The worktree is the chat's the message was queued in, even when another is open by now.
        std::optional<QueuedMessage> removed = co_await services->cancelOpenQueuedMessage(std::move(id));
        if (!removed) co_return;
        std::vector<A> attachments;
        if (worktree) {
            for (const QueuedAttachment& queued : removed->attachments) {
                std::optional<std::filesystem::path> file = queuedAttachmentPath(*worktree, queued);
                if (!file) continue;
                std::optional<A> attachment = services->restoredAttachment(queued, *file);
                if (attachment) attachments.push_back(std::move(*attachment));
            }
        }
        std::shared_ptr<FollowUpComposer> self = weak.lock();
        if (self) self->append(removed->text, std::move(attachments));
    }

    boost::asio::any_io_executor main_;
    std::shared_ptr<FollowUpServices<A>> services_;
    std::shared_ptr<ComposerTypingBroadcast> typing_;
    std::function<void()> onChanged_;
    ComposerContent<A> content_;
    FollowUpChat chat_;
    // A refused send's probe is under way: another press waits for its answer.
    bool probing_ = false;
};

} // namespace morvane
