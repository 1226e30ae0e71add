// The chat rows' helpers: the lookup of a live chat by its branch, the automatic naming of a new
// chat from its first message, and the background search keywords of a chat.
//
// Both background tasks hold the store weakly and look again, after every wait, whether the
// chat still has the controller they started with: a chat deleted (or moved away) meanwhile gets
// no rename, no keywords and no row back, so it is never listed or stored again.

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
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

std::string rowTitle(const std::vector<SessionSummary>& rows, const SessionID& id) {
    for (const auto& row : rows)
        if (row.id == id) return row.title;
    return {};
}

std::string joinedKeywords(const std::vector<std::string>& keywords) {
    std::string joined;
    for (const auto& keyword : keywords) {
        if (!joined.empty()) joined += ", ";
        joined += keyword;
    }
    return joined;
}

} // namespace

struct ChatRowBodies {
    // The chat's row and, while it is open, its record, from the controller's current state.
    static void publish(Chats& chats, const SessionID& id, const SessionController::Snapshot& snapshot) {
        chats.state_.events().rowChanged(SessionSummary(snapshot.session, snapshot.pendingApprovals));
        if (chats.state_.openSessionID() == id) chats.state_.setOpenSession(snapshot.session);
    }

    static asio::awaitable<void> name(chats_work::Weak weak, SessionID id, std::string message,
                                      std::shared_ptr<IntelligenceProviding> intelligence,
                                      AFMSessionRef ref) {
        std::shared_ptr<SessionController> controller;
        {
            auto store = weak.lock();
            if (!store) co_return;
            auto found = store.state->controllers().find(id);
            if (found == store.state->controllers().end()) co_return;
            controller = found->second;
        }
        const SessionController::Snapshot before = co_await controller->snapshot();
        if (!RandomName::isGenerated(before.session.title)) co_return;

        std::optional<std::string> answer = co_await intelligence->sessionName(message, ref);
        std::string title =
            answer && !answer->empty() ? std::move(*answer) : HeuristicTitle::fromMessage(message);

        // The model may take long: a title the user or a peer gave meanwhile is kept.
        std::function<bool(const std::string&)> stillGenerated = [](const std::string& current) {
            return RandomName::isGenerated(current);
        };
        co_await Chats::applyAutomaticTitle(std::move(weak), std::move(id), std::move(controller),
                                            std::move(title), std::move(stillGenerated));
    }

    static asio::awaitable<void> keywords(chats_work::Weak weak, SessionID id,
                                          std::shared_ptr<SessionController> controller,
                                          std::shared_ptr<IntelligenceProviding> intelligence,
                                          AFMSessionRef ref) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        const std::vector<AgentEvent> history = co_await controller->transcriptSoFar();
        std::string digest = HeuristicSummary::sessionDigest(history);
        const std::vector<std::string> words =
            co_await intelligence->sessionKeywords(snapshot.session.title, std::move(digest), ref);
        std::string joined = joinedKeywords(words);

        // Keywords saved for a chat deleted meanwhile would store its record again.
        if (!chats_work::stillRunning(weak, id, controller)) co_return;
        co_await controller->setKeywords(std::move(joined));
        const SessionController::Snapshot after = co_await controller->snapshot();
        auto store = chats_work::stillRunning(weak, id, controller);
        if (!store) co_return;
        publish(*store, id, after);
    }

    static asio::awaitable<std::optional<Session>>
    liveSession(std::vector<std::shared_ptr<SessionController>> candidates, std::string branch) {
        for (const auto& controller : candidates) {
            const SessionController::Snapshot snapshot = co_await controller->snapshot();
            if (!snapshot.session.archived && snapshot.session.branch == branch) co_return snapshot.session;
        }
        co_return std::nullopt;
    }
};

asio::awaitable<std::optional<Session>> Chats::liveSession(std::string whoseBranchIs) {
    std::vector<std::shared_ptr<SessionController>> candidates;
    for (const auto& [id, controller] : state_.controllers())
        if (controller) candidates.push_back(controller);
    co_return co_await ChatRowBodies::liveSession(std::move(candidates), std::move(whoseBranchIs));
}

asio::awaitable<void> Chats::applyAutomaticTitle(chats_work::Weak weak, SessionID id,
                                                 std::shared_ptr<SessionController> controller,
                                                 std::string title,
                                                 std::function<bool(const std::string&)> stillApplies) {
    if (!chats_work::stillRunning(weak, id, controller)) co_return;
    const SessionController::Snapshot current = co_await controller->snapshot();
    if (!stillApplies(current.session.title)) co_return;
    if (!chats_work::stillRunning(weak, id, controller)) co_return;
    co_await controller->rename(title);

    auto store = chats_work::stillRunning(weak, id, controller);
    if (!store) co_return;
    store->table_.modifyAutoTitles([&](auto& titles) { titles[id] = title; });
    store = {};
    const SessionController::Snapshot renamed = co_await controller->snapshot();
    store = chats_work::stillRunning(weak, id, controller);
    if (!store) co_return;
    ChatRowBodies::publish(*store, id, renamed);
    store->scheduleSessionKeywords(id);
}

void Chats::maybeNameSession(const SessionID& id, std::string firstMessage) {
    if (state_.namedSessions().contains(id)) return;
    // Marked before any model work, so a second call never starts a second naming.
    state_.modifyNamedSessions([&](auto& named) { named.insert(id); });
    table_.modifyFirstMessages([&](auto& messages) { messages[id] = firstMessage; });

    std::shared_ptr<IntelligenceProviding> provider = state_.intelligence();
    AFMSessionRef ref{id, rowTitle(state_.summaries(), id)};
    chats_work::Weak weak{state_.weakState(), this};
    state_.startMainTask([weak, id, message = std::move(firstMessage), provider, ref](TaskHandle) {
        return ChatRowBodies::name(weak, id, message, provider, ref);
    });
}

void Chats::scheduleSessionKeywords(const SessionID& id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end() || !found->second) return;
    std::shared_ptr<SessionController> controller = found->second;
    table_.modifyKeywordedSessions([&](auto& asked) { asked.insert(id); });

    std::shared_ptr<IntelligenceProviding> provider = state_.intelligence();
    AFMSessionRef ref{id, rowTitle(state_.summaries(), id)};
    chats_work::Weak weak{state_.weakState(), this};
    state_.startMainTask([weak, id, controller, provider, ref](TaskHandle) {
        return ChatRowBodies::keywords(weak, id, controller, provider, ref);
    });
}

} // namespace morvane
