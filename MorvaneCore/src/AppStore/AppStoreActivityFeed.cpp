// The activity feed of this Mac's chats and the bookkeeping of answered approvals.

#include <cctype>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The feed keeps the newest this many items, whatever it merges.
constexpr std::int64_t activityFeedCap = 300;

// How an answer reads in the feed and the log: "approved", "answered", "denied", "cancelled".
std::string responseVerb(const Decision& decision, bool isQuestion) {
    if (decision.is<Decision::Deny>()) return "denied";
    if (decision.is<Decision::CancelRun>()) return "cancelled";
    return isQuestion ? "answered" : "approved";
}

std::string capitalised(std::string word) {
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

} // namespace

struct AppStoreCastPublishBodies {
    // `syncHostID`, else the host identifier of this computer's identity, which is looked for
    // once; without a keychain or an identity, an origin of this store's own.
    static asio::awaitable<std::string> origin(AppStore& store) {
        if (store.syncHostID() && !store.syncHostID()->empty()) co_return *store.syncHostID();
        if (!store.castOriginLooked_ && store.secrets()) {
            std::optional<std::string> derived;
            try {
                auto load = [keychain = store.secrets()] {
                    return HostIdentityStore(keychain).loadOrCreate().hostID();
                };
                derived = co_await app_store_work::onBlocking(store.blockingExecutor(), std::move(load));
            } catch (...) {
                logDroppedError(LogCategory::mesh, "No host identity for this computer's casts",
                                std::current_exception());
            }
            // Another publication may have looked meanwhile.
            if (!store.castOriginLooked_ && derived) store.localCastOrigin_ = *derived;
        }
        store.castOriginLooked_ = true;
        if (store.syncHostID() && !store.syncHostID()->empty()) co_return *store.syncHostID();
        if (store.localCastOrigin_.empty()) store.localCastOrigin_ = makeUUIDString();
        co_return store.localCastOrigin_;
    }
};

struct AppStoreFeedBodies {
    static asio::awaitable<void> publish(std::weak_ptr<AppStore> weak, std::vector<std::uint8_t> payload) {
        std::shared_ptr<AppStore> store = weak.lock();
        if (!store) co_return;
        std::string channel(FeedEvent::channel);
        std::string typeID(FeedEvent::typeID);
        std::optional<std::string> key;
        co_await store->publishCast(std::move(channel), std::move(typeID), std::move(key), std::move(payload),
                                    false);
    }
};

// ---------------------------------------------------------------------------------------------
// The feed

void AppStore::recordFeedEvent(FeedEvent::Kind kind, const Session& session,
                               std::optional<std::string> detail, std::optional<ApprovalID> approvalID,
                               std::optional<std::string> counterpartHostID,
                               std::optional<std::string> counterpartHostName) {
    std::string projectName;
    if (auto project = projectsByID().find(session.projectID); project != projectsByID().end())
        projectName = project->second.name;
    FeedEvent event{.id = makeUUIDString(),
                    .kind = std::move(kind),
                    .sessionID = session.id,
                    .sessionTitle = session.title,
                    .projectName = std::move(projectName),
                    .hostName = syncHostName(),
                    .detail = std::move(detail),
                    .approvalID = std::move(approvalID),
                    .counterpartHostID = std::move(counterpartHostID),
                    .counterpartHostName = std::move(counterpartHostName),
                    .at = now()()};
    std::vector<std::uint8_t> payload;
    try {
        payload = CBOREncoder().encode(event);
    } catch (const CodingError&) {
        // An event the coder refuses is not recorded; nobody waits for it.
        return;
    }
    std::weak_ptr<AppStore> weak = weak_from_this();
    startMainTask([weak, payload = std::move(payload)](TaskHandle) {
        return AppStoreFeedBodies::publish(weak, payload);
    });
}

asio::awaitable<void> AppStore::publishCast(std::string channel, std::string typeID,
                                            std::optional<std::string> key, std::vector<std::uint8_t> payload,
                                            bool deleted) {
    using Bodies = AppStoreCastPublishBodies;
    auto self = shared_from_this();
    auto kept = std::dynamic_pointer_cast<CastPersisting>(database());
    if (!kept) {
        // Without cast persistence the cast stays on this computer: it is numbered within this
        // run and shown in the feed, and no peer ever hears of it.
        const std::string origin = co_await Bodies::origin(*this);
        std::uint64_t& last = lastPublishedCastSeq_[{origin, channel}];
        std::vector<WireCast> casts{WireCast{.originHostID = origin,
                                             .channel = std::move(channel),
                                             .castSeq = ++last,
                                             .mode = CastMode::stream(),
                                             .key = std::move(key),
                                             .typeID = std::move(typeID),
                                             .payload = std::move(payload),
                                             .deleted = deleted,
                                             .sentAt = now()()}};
        setActivityFeed(ActivityFeedItem::merged(activityFeed(), casts, activityFeedCap));
        meshMessenger_->deliverMeshMessages(casts);
        runners_->updateRunnerPresence(casts);
        updateComposerTyping(casts);
        co_return;
    }
    // Checked before anything is stored or sent: an oversized cast costs no write.
    const CastChannelPolicy policy = CastChannelRegistry::policy(channel);
    if (static_cast<std::int64_t>(payload.size()) > policy.maxPayloadBytes) {
        logError(LogCategory::mesh,
                 "cast dropped: payload " + std::to_string(payload.size()) + "B over cap on " + channel);
        co_return;
    }
    const CastMode mode = policy.mode.value_or(CastMode::stream());
    if (mode == CastMode::state() && !key) {
        logError(LogCategory::mesh, "cast dropped: state channel " + channel + " requires a key");
        co_return;
    }
    const std::string origin = co_await Bodies::origin(*this);
    const Date sentAt = now()();
    std::optional<WireCast> cast;
    std::exception_ptr failure;
    try {
        // The store numbers the cast after those it holds, so the numbers of an origin keep
        // rising across launches and peers that caught up before never see one again.
        auto write = [kept, origin, channel, mode, key, typeID, payload, deleted, sentAt] {
            return kept->publishCast(origin, channel, mode, key, typeID, payload, deleted, sentAt);
        };
        cast = co_await app_store_work::onBlocking(blockingExecutor(), std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string reason = describe(failure);
        logError(LogCategory::mesh, "cast publish failed on " + channel + ": " + reason);
        meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::error,
                                  "cast publish failed on " + channel, reason, now()());
        co_return;
    }
    const std::vector<WireCast> casts{*cast};
    broadcast(HostBroadcast::casts(casts));
    setActivityFeed(ActivityFeedItem::merged(activityFeed(), casts, activityFeedCap));
    // This computer's own recipients and its own card take the same path as a peer's casts.
    meshMessenger_->deliverMeshMessages(casts);
    runners_->updateRunnerPresence(casts);
    updateComposerTyping(casts);
    // Typing casts are the most frequent and would drown every other event.
    if (channel != MeshCastChannel::composerTyping)
        meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::info,
                                  "cast \u2192 " + channel + " #" + std::to_string(cast->castSeq),
                                  std::nullopt, now()());
}

asio::awaitable<void> AppStore::seedActivityFeed() {
    auto self = shared_from_this();
    auto kept = std::dynamic_pointer_cast<CastPersisting>(database());
    if (!kept) co_return;
    // The feed has no table of its own: it is every activity cast the metadata store still
    // holds, this computer's and its peers' alike.
    std::vector<CastTip> tips = co_await castTips();
    std::vector<WireCast> stored;
    for (const CastTip& tip : tips) {
        if (tip.channel == MeshCastChannel::runnerPresence) {
            // The cards of the last run stand until their hosts publish again.
            std::vector<WireCast> cards;
            try {
                auto read = [kept, origin = tip.originHostID, channel = tip.channel] {
                    return kept->castStateSnapshot(origin, channel);
                };
                cards = co_await app_store_work::onBlocking(blockingExecutor(), std::move(read));
            } catch (...) {
                logDroppedError(LogCategory::mesh,
                                "Could not read the stored presence of " + tip.originHostID);
            }
            runners_->updateRunnerPresence(cards);
            continue;
        }
        if (tip.channel != MeshCastChannel::activity) continue;
        try {
            auto read = [kept, origin = tip.originHostID, channel = tip.channel] {
                return kept->castsAfter(origin, channel, 0);
            };
            std::vector<WireCast> casts =
                co_await app_store_work::onBlocking(blockingExecutor(), std::move(read));
            stored.insert(stored.end(), std::make_move_iterator(casts.begin()),
                          std::make_move_iterator(casts.end()));
        } catch (...) {
            // That origin's events stay out of this run's feed; the others still show.
            logDroppedError(LogCategory::mesh, "Could not read the stored activity of " + tip.originHostID);
        }
    }
    setActivityFeed(ActivityFeedItem::merged(activityFeed(), stored, activityFeedCap));
    co_await refreshQueuedDispatchCount();
}

std::int64_t AppStore::feedUnreadCount() const {
    const Date seen = feedLastSeenAt();
    std::int64_t unread = 0;
    for (const ActivityFeedItem& item : activityFeed())
        if (item.event.at > seen) ++unread;
    return unread;
}

void AppStore::markFeedSeen() {
    const Date seen = now()();
    setFeedLastSeenAt(seen);
    try {
        userDefaults().set(feedLastSeenAtKey, seen.iso8601(true));
    } catch (...) {
        // The mark holds for this run; the next one shows these items as unread again.
        logDroppedError(LogCategory::store, "Could not keep when the activity feed was seen");
    }
}

// ---------------------------------------------------------------------------------------------
// Approval responses

void AppStore::recordApprovalResponse(const ApprovalResolved& resolved, const Session& session) {
    std::optional<ApprovalMeta> meta;
    if (auto found = approvalMetaByID().find(resolved.id); found != approvalMetaByID().end()) {
        meta = found->second;
        modifyApprovalMetaByID([&](auto& all) { all.erase(resolved.id); });
    }
    // Only the marker says the system answered: a responder's label is whatever its Mac is named.
    if (resolved.automatic) return;

    const bool isQuestion = meta && meta->isQuestion;
    const std::string verb = responseVerb(resolved.decision, isQuestion);
    std::string detail = capitalised(verb);
    if (meta) detail += ": " + meta->title;
    recordFeedEvent(FeedEvent::Kind::responded(), session, std::move(detail), resolved.id);

    const std::string noun = isQuestion ? "question" : "approval";
    const std::string name = ResponderLabel::split(resolved.decidedBy).name;
    std::optional<std::string> title;
    if (meta) title = meta->title;
    meshDiagnostics()->record(MeshDiagnosticsCategory::approval, MeshDiagnosticsLevel::info,
                              noun + " " + verb + " by " + name, std::move(title), now()());
}

// ---------------------------------------------------------------------------------------------
// Unseen completions

asio::awaitable<void> AppStore::reconcileUnseenCompletion(SessionID id,
                                                          SessionController::Snapshot snapshot) {
    auto found = controllers().find(id);
    if (found == controllers().end()) co_return;
    auto self = shared_from_this();
    std::shared_ptr<SessionController> controller = found->second;

    const SessionSummary row(snapshot.session, snapshot.pendingApprovals);
    const bool done =
        row.status == SessionStatus::finished ||
        (row.status == SessionStatus::awaitingInput && row.disposition == TurnDisposition::completed);
    const bool wanted = done && openSessionID() != id;
    if (wanted == snapshot.session.unseenCompletion) co_return;

    // The controller compares with its own record again: other calls may have run since the
    // snapshot was taken.
    co_await controller->setUnseenCompletion(wanted);
    SessionController::Snapshot current = co_await controller->snapshot();
    // A chat removed meanwhile keeps no row.
    auto still = controllers().find(id);
    if (still == controllers().end() || still->second != controller) co_return;
    upsertSummary(SessionSummary(current.session, current.pendingApprovals));
    if (openSessionID() == id) setOpenSession(current.session);
}

} // namespace morvane
