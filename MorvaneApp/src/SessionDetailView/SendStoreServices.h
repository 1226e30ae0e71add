#pragma once

// The open chat's composer services over the application's store: files read on the store's
// blocking-work executor and the result brought back to the main thread, the text prepared by
// the user's settings, the message and cancellations handed to the store's open-chat operations.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Composer/ComposerAttachment.h"
#include "MorvaneAppRules/SendRules.h"

namespace morvane {

class AppStoreState;
class OpenChat;
class SettingsStore;

// Per attachment: pasted data as it is, a file read whole; one that cannot be read stays unread
// with the sentence that names it. Blocking: run it off the main thread.
AttachmentReading<ComposerAttachment>
readComposerAttachments(const std::vector<ComposerAttachment>& attachments);

// Over the store's state, which the services hold, and its open chat; `settings` outlives the
// services; `scrollToBottom` asks the transcript to show its end;
// `cannotRunAfterProbe` looks for the agent tools again after a refused send (none: the refusal
// stands).
std::shared_ptr<FollowUpServices<ComposerAttachment>> storeFollowUpServices(
    std::shared_ptr<AppStoreState> store, OpenChat& openChat, SettingsStore& settings,
    std::function<void()> scrollToBottom,
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string)> cannotRunAfterProbe = {});

} // namespace morvane
