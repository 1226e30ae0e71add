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

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace asio = boost::asio;

struct AppStoreNamingBodies {
    static asio::awaitable<void> rename(std::weak_ptr<AppStore> weak, SessionID id,
                                        std::shared_ptr<SessionController> controller, std::string autoTitle,
                                        std::shared_ptr<IntelligenceProviding> intelligence,
                                        std::string firstMessage, AFMSessionRef ref) {
        const SessionController::Snapshot before = co_await controller->snapshot();
        if (before.session.title != autoTitle) co_return;
        const std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        std::string digest = HeuristicSummary::sessionDigest(history);
        if (!app_store_work::storeStillRunning(weak, id, controller)) co_return;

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
        co_await AppStore::applyAutomaticTitle(std::move(weak), std::move(id), std::move(controller),
                                               std::move(title), std::move(stillAutomatic));
    }
};

void AppStore::maybeRenameSession(const SessionID& id, std::shared_ptr<SessionController> controller) {
    if (!controller || renamedSessions().contains(id) || !namedSessions().contains(id)) return;
    auto message = firstMessages().find(id);
    if (message == firstMessages().end()) return;
    auto given = autoTitles().find(id);
    if (given == autoTitles().end()) return;
    std::string firstMessage = message->second;
    std::string autoTitle = given->second;
    // A title the model made from a message that said enough is kept.
    if (autoTitle != HeuristicTitle::fromMessage(firstMessage) &&
        !HeuristicTitle::isWeakFirstMessage(firstMessage))
        return;

    modifyRenamedSessions([&](auto& renamed) { renamed.insert(id); });
    AFMSessionRef ref{id, autoTitle};
    for (const auto& row : summaries()) {
        if (row.id != id) continue;
        ref.title = row.title;
        break;
    }
    std::shared_ptr<IntelligenceProviding> provider = intelligence();
    std::weak_ptr<AppStore> weak = weak_from_this();
    startMainTask([weak, id, controller = std::move(controller), autoTitle = std::move(autoTitle), provider,
                   firstMessage = std::move(firstMessage), ref](TaskHandle) {
        return AppStoreNamingBodies::rename(weak, id, controller, autoTitle, provider, firstMessage, ref);
    });
}

} // namespace morvane
