// The file-lock queue as the control panel lists it, inside the snapshot and on its own: the
// lock manager's tables with each chat's title and task from its controller.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ControlPanelWork.h"
#include "MorvaneCore/AppStore/ControlPanel/ControlPanel.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// The title and the summary, each trimmed, the blank ones left out, joined by an em dash.
std::string lockTaskOf(const Session& session) {
    std::vector<std::string> parts;
    if (std::string title = text::trimmed(session.title); !title.empty()) parts.push_back(std::move(title));
    if (session.summary)
        if (std::string summary = text::trimmed(*session.summary); !summary.empty())
            parts.push_back(std::move(summary));
    return text::joined(parts, " \u2014 ");
}

bool wantsOverlap(const std::vector<std::string>& wanted, const std::string& path) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return DavevaLockManager::overlaps(w, path); });
}

} // namespace

namespace control_panel_work {

ControlChatFacts controlChatFacts(const Session& session) {
    return ControlChatFacts{.id = session.id,
                            .projectID = session.projectID,
                            .title = session.title,
                            .task = lockTaskOf(session),
                            .archived = session.archived,
                            .autoShip = session.autoShip,
                            .shipBranch = session.shipBranch,
                            .parentRef = session.parentRef};
}

LockQueueSnapshot controlLockQueue(const std::vector<DavevaLockManager::RawHold>& rawHolds,
                                   const std::vector<DavevaLockManager::RawWait>& waits,
                                   std::vector<std::string> releasing,
                                   const std::map<SessionID, const ControlChatFacts*>& chats) {
    std::map<SessionID, LockParticipant> participants;
    const auto participant = [&](const SessionID& id) -> const LockParticipant& {
        auto [entry, added] = participants.try_emplace(id, LockParticipant{id, id.rawValue(), ""});
        if (added)
            if (const auto found = chats.find(id); found != chats.end()) {
                entry->second.title = found->second->title;
                entry->second.task = found->second->task;
            }
        return entry->second;
    };

    std::vector<DavevaLockManager::RawHold> holds = rawHolds;
    std::stable_sort(holds.begin(), holds.end(),
                     [](const DavevaLockManager::RawHold& a, const DavevaLockManager::RawHold& b) {
                         return AppStoreState::plainStringLess(a.path, b.path);
                     });
    std::vector<std::string> paths;
    std::map<std::string, std::vector<LockParticipant>> holders, fileWaiters;
    for (const auto& hold : holds) {
        auto [entry, first] = holders.try_emplace(hold.path);
        if (first) paths.push_back(hold.path);
        entry->second.push_back(participant(hold.session));
    }

    LockQueueSnapshot snapshot;
    for (const auto& wait : waits) {
        const LockParticipant& waiting = participant(wait.session);
        for (const std::string& path : paths) {
            if (!wantsOverlap(wait.delta, path)) continue;
            std::vector<LockParticipant>& listed = fileWaiters[path];
            if (std::none_of(listed.begin(), listed.end(),
                             [&](const LockParticipant& p) { return p.sessionID == wait.session; }))
                listed.push_back(waiting);
        }
        std::vector<LockParticipant> blockers;
        for (const auto& hold : holds)
            if (hold.domain == wait.domain && hold.session != wait.session &&
                wantsOverlap(wait.delta, hold.path))
                blockers.push_back(participant(hold.session));
        snapshot.waiters.push_back({wait.session, waiting.title, waiting.task, wait.delta,
                                    AppStoreState::dedupedParticipants(std::move(blockers))});
    }
    for (const std::string& path : paths)
        snapshot.files.push_back({path, AppStoreState::dedupedParticipants(holders[path]),
                                  AppStoreState::dedupedParticipants(std::move(fileWaiters[path]))});
    snapshot.releasing = std::move(releasing);
    return snapshot;
}

} // namespace control_panel_work

boost::asio::awaitable<LockQueueSnapshot> ControlPanel::lockQueueSnapshot() {
    requireMainThread(*state_.mainExecutor(), "lockQueueSnapshot");
    auto keep = state_.sharedState();
    std::shared_ptr<DavevaLockManager> locks = state_.lockManager();
    const DavevaLockManager::RawState raw = co_await locks->rawState();

    std::vector<ControlChatFacts> facts;
    std::set<SessionID> seen;
    const auto visit = [&](const SessionID& id) {
        if (!seen.insert(id).second) return std::shared_ptr<SessionController>();
        const auto found = state_.controllers().find(id);
        return found == state_.controllers().end() ? std::shared_ptr<SessionController>() : found->second;
    };
    std::vector<SessionID> taking;
    for (const auto& hold : raw.holds)
        taking.push_back(hold.session);
    for (const auto& wait : raw.waits)
        taking.push_back(wait.session);
    for (const SessionID& id : taking)
        if (std::shared_ptr<SessionController> controller = visit(id)) {
            const SessionController::Snapshot current = co_await controller->snapshot();
            facts.push_back(control_panel_work::controlChatFacts(current.session));
        }
    std::map<SessionID, const ControlChatFacts*> byID;
    for (const ControlChatFacts& chat : facts)
        byID.try_emplace(chat.id, &chat);
    std::vector<std::string> releasing = co_await locks->allReleasingPaths();
    co_return control_panel_work::controlLockQueue(raw.holds, raw.waits, std::move(releasing), byID);
}

} // namespace morvane
