// The casts that hosts push to this computer over its peer client, the replicated records of the
// mesh's broadcast channels. A batch is stored first; only what the store newly applied goes on
// to this computer's own clients and to the activity feed, so a batch resent after a reconnect
// changes nothing.

#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// The feed keeps the newest this many items, whatever it merges.
constexpr std::int64_t peerCastsFeedCap = 300;

} // namespace

struct PeerCastsBodies {
    static std::shared_ptr<CastPersisting> persistence(const AppStoreState& state) {
        return std::dynamic_pointer_cast<CastPersisting>(state.database());
    }

    // A presence card is keyed by the host it describes, and only that host may publish it: a
    // relaying host could otherwise offer chats to a computer in another's name, or take one's
    // card away. Such a cast is neither stored nor passed on.
    static bool speaksForItself(const WireCast& cast) {
        return cast.channel != MeshCastChannel::runnerPresence || cast.key == cast.originHostID;
    }
    static void dropForeignPresence(std::vector<WireCast>& casts) {
        std::erase_if(casts, [](const WireCast& cast) { return !speaksForItself(cast); });
    }
    static void dropForeignPresence(std::variant<std::vector<WireCast>, CastCatchUp>& event) {
        if (auto* live = std::get_if<std::vector<WireCast>>(&event))
            dropForeignPresence(*live);
        else
            dropForeignPresence(std::get<CastCatchUp>(event).casts);
    }

    // The casts of the batch that the store now holds and did not before: all of a catch-up that
    // resets its channel, otherwise the ones the store reports as new.
    static asio::awaitable<std::vector<WireCast>>
    keep(AppStoreState& state, std::shared_ptr<CastPersisting> kept,
         std::variant<std::vector<WireCast>, CastCatchUp> event) {
        if (auto* live = std::get_if<std::vector<WireCast>>(&event)) {
            auto ingest = [kept, casts = std::move(*live)] { return kept->ingestCasts(casts); };
            co_return co_await callOn(state.blockingExecutor(), std::move(ingest));
        }
        CastCatchUp& batch = std::get<CastCatchUp>(event);
        if (!batch.reset) {
            auto ingest = [kept, casts = std::move(batch.casts)] { return kept->ingestCasts(casts); };
            co_return co_await callOn(state.blockingExecutor(), std::move(ingest));
        }
        auto replace = [kept, origin = batch.originHostID, channel = batch.channel, casts = batch.casts] {
            kept->replaceCasts(origin, channel, casts);
        };
        co_await callOn(state.blockingExecutor(), std::move(replace));
        co_return std::move(batch.casts);
    }
};

PeerCasts::PeerCasts(AppStoreState& state, Services services) : state_(state), services_(services) {}

asio::awaitable<std::vector<CastCursor>> PeerCasts::castSubscribeCursors() {
    auto alive = state_.sharedState();
    std::shared_ptr<CastPersisting> kept = PeerCastsBodies::persistence(state_);
    if (!kept) co_return std::vector<CastCursor>{};
    std::vector<CastTip> tips;
    std::exception_ptr failure;
    try {
        auto read = [kept] { return kept->castTips(); };
        tips = co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        failure = std::current_exception();
    }
    // Without tips the hosts send what they hold from the start; storing it again changes nothing.
    if (failure) logDroppedError(LogCategory::mesh, "Could not read the stored cast tips", failure);
    std::vector<CastCursor> cursors;
    cursors.reserve(tips.size());
    for (CastTip& tip : tips)
        cursors.push_back(CastCursor{.originHostID = std::move(tip.originHostID),
                                     .channel = std::move(tip.channel),
                                     .afterSeq = tip.tipSeq});
    co_return cursors;
}

asio::awaitable<void> PeerCasts::ingestPeerCasts(std::variant<std::vector<WireCast>, CastCatchUp> event,
                                                 std::string from) {
    auto alive = state_.sharedState();
    std::shared_ptr<CastPersisting> kept = PeerCastsBodies::persistence(state_);
    if (!kept) co_return;
    const bool catchUp = std::holds_alternative<CastCatchUp>(event);
    PeerCastsBodies::dropForeignPresence(event);
    std::vector<WireCast> applied;
    std::exception_ptr failure;
    try {
        applied = co_await PeerCastsBodies::keep(state_, kept, std::move(event));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing retries the batch: the next subscription resumes from what was stored.
        const std::string text = describe(failure);
        logError(LogCategory::mesh, "peer cast ingest failed: " + text);
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::error,
                                         "peer cast ingest failed from " +
                                             services_.remoteAccess.meshHostLabel(from),
                                         text, state_.now()());
        co_return;
    }
    if (applied.empty()) co_return;

    // This computer's own clients (phones, other computers linked to its host) see them too.
    state_.events().broadcast(HostBroadcast::casts(applied));
    state_.setActivityFeed(ActivityFeedItem::merged(state_.activityFeed(), applied, peerCastsFeedCap));
    services_.meshMessenger.deliverMeshMessages(applied);
    services_.runners.updateRunnerPresence(applied);
    services_.composerTyping.updateComposerTyping(applied);
    recordCastIngest(applied, from, catchUp);
}

} // namespace morvane
