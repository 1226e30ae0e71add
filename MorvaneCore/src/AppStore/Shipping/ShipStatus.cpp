// What each status change of a chat's ship leaves: the status kept, notes in the chat, the
// banner and the chat's auto-ship marks after a conflict or failure, the feed event of a shipped
// chat, and the chat's locks given back once its work has merged.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Trunk/MergeQueue.h"
#include "MorvaneProtocol/AgentEventPayloads.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Adds no space of its own, so the text passed in has to begin with one.
std::string autoship(std::string_view rest) {
    return std::string(NoteEvent::autoshipPrefix) + std::string(rest);
}

// The case and its payload, for trace lines; paths joined by "," as every lock trace joins them.
std::string rendered(const ShipStatus& status) {
    // Only a status that carries a payload gets parentheses. One that matches none of the cases
    // below, such as merging, is traced as its bare tag.
    std::string text(status.tag());
    if (const auto* queued = status.payloadIf<ShipStatus::Queued>())
        return text + "(" + std::to_string(queued->position) + ")";
    if (const auto* merged = status.payloadIf<ShipStatus::Merged>()) return text + "(" + merged->commit + ")";
    if (const auto* conflicted = status.payloadIf<ShipStatus::Conflicted>())
        return text + "(" + text::joined(conflicted->paths, ",") + ")";
    if (const auto* failed = status.payloadIf<ShipStatus::Failed>())
        return text + "(" + failed->message + ")";
    if (const auto* skipped = status.payloadIf<ShipStatus::Skipped>())
        return text + "(" + skipped->message + ")";
    return text;
}

// The first three paths, and "…" when there are more.
std::string pathList(const std::vector<std::string>& paths) {
    // The minimum keeps the end of the range inside a list shorter than three. Five paths a to e
    // give "a, b, c…", two give "a, b", and none gives an empty text.
    std::vector<std::string> shown(paths.begin(), paths.begin() + std::min<std::size_t>(paths.size(), 3));
    std::string list = text::joined(shown, ", ");
    if (paths.size() > 3) list += "\u2026";
    return list;
}

} // namespace

// Runs as a task of its own, since setShipStatus cannot await the snapshot that the feed event
// needs.
struct ShipStatusBodies {
    static asio::awaitable<void> postShipped(std::weak_ptr<AppStoreState> weak,
                                             std::shared_ptr<SessionController> controller,
                                             std::string commit) {
        const SessionController::Snapshot snapshot = co_await controller->snapshot();
        // Locked only after the snapshot, so the wait does not keep a closing store alive. If the
        // store went away meanwhile, the event is dropped.
        std::shared_ptr<AppStoreState> alive = weak.lock();
        if (!alive) co_return;
        alive->events().feedMoment(FeedMoment{
            .kind = FeedEvent::Kind::shipped(), .session = snapshot.session, .detail = commit.substr(0, 7)});
    }
};

// Keeps two maps in step: a chat has a shipped time only while its status is merged or skipped. A
// chat that goes from merging to merged to queued gains the time at the second step and loses it
// at the third. No status at all clears both.
void Shipping::setShipStatus(const SessionID& id, std::optional<ShipStatus> status) {
    if (!status) {
        state_.modifyShipStatuses([&](auto& all) { all.erase(id); });
        state_.modifyShippedAt([&](auto& all) { all.erase(id); });
        return;
    }
    const bool shipped = status->is<ShipStatus::Merged>() || status->is<ShipStatus::Skipped>();
    std::optional<std::string> mergedCommit;
    // Copied out now, because the status is moved into the map on the next line and must not be
    // read after that.
    if (const auto* merged = status->payloadIf<ShipStatus::Merged>()) mergedCommit = merged->commit;
    state_.modifyShipStatuses([&](auto& all) { all.insert_or_assign(id, std::move(*status)); });
    if (shipped)
        state_.modifyShippedAt([&](auto& all) { all.insert_or_assign(id, state_.now()()); });
    else
        state_.modifyShippedAt([&](auto& all) { all.erase(id); });

    // A skipped ship has a time but no commit, so it ends here without a feed event.
    if (!mergedCommit) return;
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) return;
    std::weak_ptr<AppStoreState> weak = state_.weakState();
    // The task shares ownership of the controller, so the snapshot can still be taken if the chat
    // is removed from the map before the task runs. This function returns without waiting for the
    // event.
    state_.startMainTask([weak, controller = found->second, commit = *mergedCommit](TaskHandle) {
        return ShipStatusBodies::postShipped(weak, controller, commit);
    });
}

// Records the status before the first suspension, so readers on the main thread see it before the
// notes are written. The observer of the merge queue awaits this call before it takes the next
// update, which keeps the notes and the lock release of one ship ahead of the next update.
asio::awaitable<void> Shipping::handleShipUpdate(ShipUpdate update) {
    // Keeps the state, and this domain with it, alive through the suspensions below.
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const SessionID id = update.sessionID;
    // A copy in the coroutine's frame. The payload pointers taken below point into it and stay
    // valid across the awaits.
    const ShipStatus status = update.status;
    setShipStatus(id, status);
    logNotice(LogCategory::locks, "LOCKTRACE ship session=" + id.rawValue() + " status=" + rendered(status));

    // Stays null when the chat has been removed. The notes are then left out, but the lock release
    // and the error banner below still happen.
    std::shared_ptr<SessionController> controller;
    if (auto found = state_.controllers().find(id); found != state_.controllers().end())
        controller = found->second;

    if (status.is<ShipStatus::Merging>()) {
        const std::string label = co_await shipTargetLabel(id);
        if (controller)
            co_await controller->note(autoship(" merging into " + label + "\u2026"), "arrow.triangle.merge");
        co_return;
    }
    if (const auto* merged = status.payloadIf<ShipStatus::Merged>()) {
        const std::string label = co_await shipTargetLabel(id);
        if (controller)
            co_await controller->note(
                autoship(" merged into " + label + " \u00b7 " + merged->commit.substr(0, 7)),
                "checkmark.seal", true);
        // Other chats wait for the landed work before they get these paths again.
        std::vector<DavevaHead> heads = co_await fileLocks_.landedRequiredHeads(id);
        // Stands outside the controller check, so the locks of a chat removed during its merge are
        // released as well. The heads have to be gathered first, as they travel with the release.
        co_await fileLocks_.publishLockRelease(id, std::nullopt, std::move(heads));
        state_.modifyAgentMergeShippedSessions([&](auto& all) { all.insert(id); });
        // Clears the mark an earlier conflict may have left. A chat that still had it would be
        // passed over by requeueCompletedShips at the next start.
        co_await chats_.mutateSession(id, [](SessionController& c) { return c.clearAutoShipConflict(); });
        co_return;
    }
    if (const auto* conflicted = status.payloadIf<ShipStatus::Conflicted>()) {
        // Auto-ship stays on: the next finished turn ships the chat again.
        co_await chats_.mutateSession(id, [](SessionController& c) { return c.markAutoShipConflict(); });
        // Awaited before the banner is set, so the two setters below run without a suspension
        // between them and no other main-thread work sees the message without its chat.
        const std::string label = co_await shipErrorLabel(id);
        const std::string paths = pathList(conflicted->paths);
        if (controller)
            co_await controller->note(
                autoship(" merge conflict in " + paths +
                         " \u2014 branch left intact. Autoship stays armed; resolve the "
                         "conflict and it ships on the next merge."),
                "exclamationmark.triangle");
        // The message first: setting it clears the chat it belongs to.
        state_.setLastError("Autoship for " + label + " hit a merge conflict (" + paths +
                            "). Branch left intact; autoship is still armed and needs attention.");
        state_.setLastErrorSessionID(id);
        co_return;
    }
    if (const auto* failed = status.payloadIf<ShipStatus::Failed>()) {
        // Unlike a conflict, a failure ends auto-ship for the chat. The mark is set before the
        // note and the banner say so, and clearAutoShipFailedSeen at the end relies on it being
        // there.
        co_await chats_.mutateSession(id, [](SessionController& c) { return c.markAutoShipFailed(); });
        const std::string label = co_await shipErrorLabel(id);
        if (controller)
            co_await controller->note(
                autoship(" failed \u2014 " + failed->message + ". Autoship turned off."),
                "exclamationmark.triangle");
        state_.setLastError("Autoship for " + label + " failed: " + failed->message +
                            ". Autoship turned off for this chat.");
        state_.setLastErrorSessionID(id);
        // Goes last: if the user has this chat open, the failure is already in view and the mark
        // need not stay.
        co_await clearAutoShipFailedSeen(id);
    }
    // `queued` and `skipped` are only recorded.
}

// Also used by performShip for its git step notes. A chat whose controller or project cannot be
// found gets a general name instead of an error, so callers always have something to print.
asio::awaitable<std::string> Shipping::shipTargetLabel(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::string("the default branch");
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    // Looked up after the snapshot, and nothing suspends before it is used, so the iterator cannot
    // go stale.
    const auto project = state_.projectsByID().find(snapshot.session.projectID);
    if (project == state_.projectsByID().end()) co_return std::string("the default branch");
    co_return snapshot.session.shipDestination(project->second).value;
}

// A chat titled Fix login on branch fix-login becomes “Fix login” on branch fix-login. The branch
// part is left out when there is none, and a chat that is gone is called "this chat", which still
// fits the sentences built around it.
asio::awaitable<std::string> Shipping::shipErrorLabel(SessionID id) {
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return std::string("this chat");
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot snapshot = co_await controller->snapshot();
    std::string label = "\u201c" + snapshot.session.title + "\u201d";
    if (snapshot.session.branch) label += " on branch " + *snapshot.session.branch;
    co_return label;
}

// Acts only for the chat that is open now. For another chat the mark stays, so the failure is not
// lost before the user has looked at it.
asio::awaitable<void> Shipping::clearAutoShipFailedSeen(SessionID id) {
    if (state_.openSessionID() != id) co_return;
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;
    const SessionController::Snapshot before = co_await controller->snapshot();
    // Without the mark there is nothing to clear, and the row is not announced as changed.
    if (!before.session.autoShipFailed) co_return;
    co_await controller->clearAutoShipFailed();
    // The first snapshot is a copy that still carries the mark, so a fresh one is needed for the
    // row and the open chat.
    const SessionController::Snapshot after = co_await controller->snapshot();
    state_.events().rowChanged(SessionSummary(after.session, after.pendingApprovals));
    // Asked again because the user may have switched chats during the awaits. Without this check
    // the chat now open would be overwritten with the session of this one.
    if (state_.openSessionID() == id) state_.setOpenSession(after.session);
}

} // namespace morvane
