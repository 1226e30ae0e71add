// This computer's casts: numbered and kept by the metadata store when it keeps casts, broadcast
// to the paired devices, and handed to the feed and the cast consumers here as a peer's are.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/ActivityFeedItem.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

namespace asio = boost::asio;

struct CastPublishBodies {
    // `syncHostID`, else the host identifier of this computer's identity, which is looked for
    // once; without a keychain or an identity, an origin of this service's own.
    static asio::awaitable<std::string> origin(PeerCasts& casts) {
        AppStoreState& state = casts.state_;
        const RemoteAccess& remoteAccess = casts.services_.remoteAccess;
        if (remoteAccess.syncHostID() && !remoteAccess.syncHostID()->empty())
            co_return *remoteAccess.syncHostID();
        if (!casts.castOriginLooked_ && state.secrets()) {
            std::optional<std::string> derived;
            try {
                auto load = [keychain = state.secrets()] {
                    return HostIdentityStore(keychain).loadOrCreate().hostID();
                };
                derived = co_await callOn(state.blockingExecutor(), std::move(load));
            } catch (...) {
                logDroppedError(LogCategory::mesh, "No host identity for this computer's casts",
                                std::current_exception());
            }
            // Another publication may have looked meanwhile.
            if (!casts.castOriginLooked_ && derived) settle(casts, *derived);
        }
        casts.castOriginLooked_ = true;
        if (remoteAccess.syncHostID() && !remoteAccess.syncHostID()->empty())
            co_return *remoteAccess.syncHostID();
        if (casts.localCastOrigin_.empty()) settle(casts, makeUUIDString());
        co_return casts.localCastOrigin_;
    }

    // The messenger knows this computer's own messages by the same origin.
    static void settle(PeerCasts& casts, std::string origin) {
        casts.localCastOrigin_ = std::move(origin);
        casts.services_.meshMessenger.setLocalCastOrigin(casts.localCastOrigin_);
    }
};

asio::awaitable<void> PeerCasts::publishCast(std::string channel, std::string typeID,
                                             std::optional<std::string> key,
                                             std::vector<std::uint8_t> payload, bool deleted) {
    using Bodies = CastPublishBodies;
    auto alive = state_.sharedState();
    auto kept = std::dynamic_pointer_cast<CastPersisting>(state_.database());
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
                                             .sentAt = state_.now()()}};
        state_.setActivityFeed(
            ActivityFeedItem::merged(state_.activityFeed(), casts, OpenChat::activityFeedCap));
        services_.meshMessenger.deliverMeshMessages(casts);
        services_.runners.updateRunnerPresence(casts);
        services_.composerTyping.updateComposerTyping(casts);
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
    const Date sentAt = state_.now()();
    std::optional<WireCast> cast;
    std::exception_ptr failure;
    try {
        // The store numbers the cast after those it holds, so the numbers of an origin keep
        // rising across launches and peers that caught up before never see one again.
        auto write = [kept, origin, channel, mode, key, typeID, payload, deleted, sentAt] {
            return kept->publishCast(origin, channel, mode, key, typeID, payload, deleted, sentAt);
        };
        cast = co_await callOn(state_.blockingExecutor(), std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string reason = describe(failure);
        logError(LogCategory::mesh, "cast publish failed on " + channel + ": " + reason);
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::error,
                                         "cast publish failed on " + channel, reason, state_.now()());
        co_return;
    }
    const std::vector<WireCast> casts{*cast};
    state_.events().broadcast(HostBroadcast::casts(casts));
    state_.setActivityFeed(ActivityFeedItem::merged(state_.activityFeed(), casts, OpenChat::activityFeedCap));
    // This computer's own recipients and its own card take the same path as a peer's casts.
    services_.meshMessenger.deliverMeshMessages(casts);
    services_.runners.updateRunnerPresence(casts);
    services_.composerTyping.updateComposerTyping(casts);
    // Typing casts are the most frequent and would drown every other event.
    if (channel != MeshCastChannel::composerTyping)
        state_.meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::info,
                                         "cast \u2192 " + channel + " #" + std::to_string(cast->castSeq),
                                         std::nullopt, state_.now()());
}

} // namespace morvane
