// Steps of the chat operations whose full form is still being written; each keeps the least
// behaviour its callers can rely on.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

// The chat keeps its placeholder title.
void AppStore::maybeNameSession(const SessionID& id, std::string firstMessage) {
    if (namedSessions().contains(id)) return;
    modifyNamedSessions([&](auto& named) { named.insert(id); });
    modifyFirstMessages([&](auto& messages) { messages[id] = std::move(firstMessage); });
}

// Attachments are dropped: the message goes as typed.
boost::asio::awaitable<AppStore::AugmentedMessage>
AppStore::augmentWithAttachments(std::string text, std::vector<PendingAttachment>,
                                 std::optional<std::string>) {
    co_return AugmentedMessage{std::move(text), {}};
}

} // namespace morvane
