// The second title a chat is offered after a later turn, when its first title was only a guess.
//
// Like the first naming, the task holds the store weakly and looks again after every wait
// whether the chat still runs on the controller it started with, and whether its title is still
// the one given automatically: a chat deleted meanwhile is not stored or listed again, and a
// title the user gave while the model thought is kept.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChatsWork.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace asio = boost::asio;

struct ChatNamingBodies {
    static asio::awaitable<void> rename(chats_work::Weak weak, SessionID id,
                                        std::shared_ptr<SessionController> controller, std::string autoTitle,
                                        std::shared_ptr<IntelligenceProviding> intelligence,
                                        std::string firstMessage, AFMSessionRef ref) {
        const SessionController::Snapshot before = co_await controller->snapshot();
        if (before.session.title != autoTitle) co_return;
        const std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        std::string digest = HeuristicSummary::sessionDigest(history);
        if (!chats_work::stillRunning(weak, id, controller)) co_return;

        std::optional<std::string> answer =
            co_await intelligence->sessionName(std::move(firstMessage), std::move(digest), ref);
        // Compared as the controller will store it, so that the automatic title is the stored
        // one and an answer of white space counts as none.
        const std::string title = answer ? text::trimmed(*answer) : std::string();
        if (title.empty() || title == autoTitle) co_return;

        // A title the user gave while the model thought is kept.
        std::function<bool(const std::string&)> stillAutomatic = [autoTitle](const std::string& current) {
            return current == autoTitle;
        };
        co_await Chats::applyAutomaticTitle(std::move(weak), std::move(id), std::move(controller),
                                            std::move(title), std::move(stillAutomatic));
    }
};

void Chats::maybeRenameSession(const SessionID& id, std::shared_ptr<SessionController> controller) {
    if (!controller || table_.renamedSessions().contains(id) || !state_.namedSessions().contains(id)) return;
    auto message = table_.firstMessages().find(id);
    if (message == table_.firstMessages().end()) return;
    auto given = table_.autoTitles().find(id);
    if (given == table_.autoTitles().end()) return;
    std::string firstMessage = message->second;
    std::string autoTitle = given->second;
    // A title the model made from a message that said enough is kept.
    if (autoTitle != HeuristicTitle::fromMessage(firstMessage) &&
        !HeuristicTitle::isWeakFirstMessage(firstMessage))
        return;

    table_.modifyRenamedSessions([&](auto& renamed) { renamed.insert(id); });
    AFMSessionRef ref{id, autoTitle};
    for (const auto& row : state_.summaries()) {
        if (row.id != id) continue;
        ref.title = row.title;
        break;
    }
    std::shared_ptr<IntelligenceProviding> provider = state_.intelligence();
    chats_work::Weak weak{state_.weakState(), this};
    state_.startMainTask([weak, id, controller = std::move(controller), autoTitle = std::move(autoTitle),
                          provider, firstMessage = std::move(firstMessage), ref](TaskHandle) {
        return ChatNamingBodies::rename(weak, id, controller, autoTitle, provider, firstMessage, ref);
    });
}

} // namespace morvane
