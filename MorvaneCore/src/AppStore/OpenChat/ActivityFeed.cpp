// The activity feed of this computer's chats and the bookkeeping of answered approvals.

#include <cctype>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// How an answer reads in the feed and the log: "approved", "answered", "denied", "cancelled".
std::string responseVerb(const Decision& decision, bool isQuestion) {
    if (decision.is<Decision::Deny>()) return "denied";
    if (decision.is<Decision::CancelRun>()) return "cancelled";
    return isQuestion ? "answered" : "approved";
}

// Changes the first byte alone. The cast to unsigned char is needed because std::toupper is
// undefined for a negative char, as the bytes of non-ASCII text can be.
std::string capitalised(std::string word) {
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

} // namespace

struct OpenChatFeedBodies {
    // A named function rather than a coroutine lambda: its arguments are kept in the coroutine
    // frame, so the payload outlives the closure that started it. The weak pointer is locked once
    // and then held across the wait; if the state is already gone, nothing is published.
    static asio::awaitable<void> publish(std::weak_ptr<AppStoreState> weak, OpenChat* chat,
                                         std::vector<std::uint8_t> payload) {
        std::shared_ptr<AppStoreState> state = weak.lock();
        if (!state) co_return;
        std::string channel(FeedEvent::channel);
        std::string typeID(FeedEvent::typeID);
        std::optional<std::string> key;
        CastToPublish cast{std::move(channel), std::move(typeID), std::move(key), std::move(payload), false};
        co_await state->events().castToPublish(std::move(cast));
    }
};

// ---------------------------------------------------------------------------------------------
// The feed

void OpenChat::recordFeedEvent(FeedEvent::Kind kind, const Session& session,
                               std::optional<std::string> detail, std::optional<ApprovalID> approvalID,
                               std::optional<std::string> counterpartHostID,
                               std::optional<std::string> counterpartHostName) {
    std::string projectName;
    // An unknown project leaves the name empty; the event is recorded all the same.
    if (auto project = state_.projectsByID().find(session.projectID); project != state_.projectsByID().end())
        projectName = project->second.name;
    // Titles and names are copied as they are now, so a later rename does not alter a recorded
    // event.
    FeedEvent event{.id = makeUUIDString(),
                    .kind = std::move(kind),
                    .sessionID = session.id,
                    .sessionTitle = session.title,
                    .projectName = std::move(projectName),
                    .hostName = remoteAccess_.syncHostName(),
                    .detail = std::move(detail),
                    .approvalID = std::move(approvalID),
                    .counterpartHostID = std::move(counterpartHostID),
                    .counterpartHostName = std::move(counterpartHostName),
                    .at = state_.now()()};
    std::vector<std::uint8_t> payload;
    try {
        payload = CBOREncoder().encode(event);
    } catch (const CodingError&) {
        // An event the coder refuses is not recorded; nobody waits for it.
        return;
    }
    // The caller does not wait for the cast to be published. Encoding has happened by then, so the
    // task carries finished bytes and not the session.
    state_.startMainTask([weak = state_.weakState(), this, payload = std::move(payload)](TaskHandle) {
        return OpenChatFeedBodies::publish(weak, this, payload);
    });
}

// Fills the feed from the store and restores the runner cards in the same pass over the stored
// tips. A tip names an origin and a channel; the reads go through the blocking executor, so this
// coroutine suspends for them, and a failed one is logged without ending the loop.
asio::awaitable<void> OpenChat::seedActivityFeed() {
    auto keep = state_.sharedState();
    auto kept = std::dynamic_pointer_cast<CastPersisting>(state_.database());
    if (!kept) co_return;
    // The feed has no table of its own: it is every activity cast the metadata store still
    // holds, this computer's and its peers' alike.
    std::vector<CastTip> tips = co_await storedCastTips(state_);
    std::vector<WireCast> stored;
    for (const CastTip& tip : tips) {
        if (tip.channel == MeshCastChannel::runnerPresence) {
            // The cards of the last run stand until their hosts publish again.
            std::vector<WireCast> cards;
            try {
                // Captured by value: the read runs on another executor, and the copy of kept holds
                // the store alive meanwhile.
                auto read = [kept, origin = tip.originHostID, channel = tip.channel] {
                    return kept->castStateSnapshot(origin, channel);
                };
                cards = co_await callOn(state_.blockingExecutor(), std::move(read));
            } catch (...) {
                logDroppedError(LogCategory::mesh,
                                "Could not read the stored presence of " + tip.originHostID);
            }
            runners_.updateRunnerPresence(cards);
            continue;
        }
        if (tip.channel != MeshCastChannel::activity) continue;
        try {
            auto read = [kept, origin = tip.originHostID, channel = tip.channel] {
                return kept->castsAfter(origin, channel, 0);
            };
            std::vector<WireCast> casts = co_await callOn(state_.blockingExecutor(), std::move(read));
            stored.insert(stored.end(), std::make_move_iterator(casts.begin()),
                          std::make_move_iterator(casts.end()));
        } catch (...) {
            // That origin's events stay out of this run's feed; the others still show.
            logDroppedError(LogCategory::mesh, "Could not read the stored activity of " + tip.originHostID);
        }
    }
    // The feed is read here, after the waits, so events that arrived during loading are merged
    // with the stored ones rather than overwritten. The cap bounds the result.
    state_.setActivityFeed(
        ActivityFeedItem::merged(state_.activityFeed(), stored, OpenChat::activityFeedCap));
    co_await refreshQueuedDispatchCount(state_);
}

std::int64_t OpenChat::feedUnreadCount() const {
    const Date seen = table_.feedLastSeenAt();
    std::int64_t unread = 0;
    // Strictly later: with the mark at 10:00, items of 9:59 and 10:00 are seen and one of 10:01 is
    // unread.
    for (const ActivityFeedItem& item : state_.activityFeed())
        if (item.event.at > seen) ++unread;
    return unread;
}

// One clock reading goes to both the table and the settings. The table comes first, so the count
// drops even when the settings cannot be written.
void OpenChat::markFeedSeen() {
    const Date seen = state_.now()();
    table_.setFeedLastSeenAt(seen);
    try {
        state_.userDefaults().set(feedLastSeenAtKey, seen.iso8601(true));
    } catch (...) {
        // The mark holds for this run; the next one shows these items as unread again.
        logDroppedError(LogCategory::store, "Could not keep when the activity feed was seen");
    }
}

// ---------------------------------------------------------------------------------------------
// Approval responses

void OpenChat::recordApprovalResponse(const ApprovalResolved& resolved, const Session& session) {
    // Copied before the erase, which invalidates the iterator. The entry goes for automatic
    // answers as well, hence ahead of the return below; a second call for the same id finds no
    // meta.
    std::optional<AppStoreState::ApprovalMeta> meta;
    if (auto found = state_.approvalMetaByID().find(resolved.id); found != state_.approvalMetaByID().end()) {
        meta = found->second;
        state_.modifyApprovalMetaByID([&](auto& all) { all.erase(resolved.id); });
    }
    // Only the marker says the system answered: a responder's label is whatever its Mac is named.
    if (resolved.automatic) return;

    const bool isQuestion = meta && meta->isQuestion;
    const std::string verb = responseVerb(resolved.decision, isQuestion);
    // A question titled "Which branch?" gives "Answered: Which branch?". Without meta the answer
    // counts as an approval and the detail is the bare verb, such as "Denied".
    std::string detail = capitalised(verb);
    if (meta) detail += ": " + meta->title;
    recordFeedEvent(FeedEvent::Kind::responded(), session, std::move(detail), resolved.id);

    const std::string noun = isQuestion ? "question" : "approval";
    // The log line names the responder by this part of the label, as in "question answered by" and
    // the name.
    const std::string name = ResponderLabel::split(resolved.decidedBy).name;
    std::optional<std::string> title;
    if (meta) title = meta->title;
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::approval, MeshDiagnosticsLevel::info,
                                     noun + " " + verb + " by " + name, std::move(title), state_.now()());
}

// ---------------------------------------------------------------------------------------------
// Unseen completions

asio::awaitable<void> OpenChat::reconcileUnseenCompletion(SessionID id,
                                                          SessionController::Snapshot snapshot) {
    // Brings the unseen mark in line with the chat's state: set for completed work in a chat that
    // is not open, cleared otherwise. A chat without a controller here is skipped.
    auto found = state_.controllers().find(id);
    if (found == state_.controllers().end()) co_return;
    auto keep = state_.sharedState();
    std::shared_ptr<SessionController> controller = found->second;

    const SessionSummary row(snapshot.session, snapshot.pendingApprovals);
    // Waiting for input counts as done only when the turn completed; a chat that waits with
    // another disposition gets no mark.
    const bool done =
        row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed);
    const bool wanted = done && state_.openSessionID() != id;
    // With the mark already right there is no controller call and no row change.
    if (wanted == snapshot.session.unseenCompletion) co_return;

    // The controller compares with its own record again: other calls may have run since the
    // snapshot was taken.
    co_await controller->setUnseenCompletion(wanted);
    // A fresh snapshot, since the one passed in predates the new mark.
    SessionController::Snapshot current = co_await controller->snapshot();
    // A chat removed meanwhile keeps no row.
    auto still = state_.controllers().find(id);
    // The pointer is compared too, because the id may by now belong to another controller.
    if (still == state_.controllers().end() || still->second != controller) co_return;
    state_.events().rowChanged(SessionSummary(current.session, current.pendingApprovals));
    // Asked anew: the user may have opened or left the chat during the two waits.
    if (state_.openSessionID() == id) state_.setOpenSession(current.session);
}

} // namespace morvane
