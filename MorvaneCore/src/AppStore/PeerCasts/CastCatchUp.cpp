// What this computer holds of every origin's casts, and the catch-up a peer standing behind gets
// of one origin and channel: read from the metadata store anew on every call, so compaction
// there shows at once, and cut into batches the sync host sends one message each.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/CastPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/CastChannelRegistry.h"
#include "MorvaneProtocol/CastSubscribe.h"

namespace morvane {

namespace asio = boost::asio;

struct CastCatchUpBodies {
    static std::shared_ptr<CastPersisting> persistence(const AppStoreState& state) {
        return std::dynamic_pointer_cast<CastPersisting>(state.database());
    }

    static void logFailure(const std::string& channel, const std::exception_ptr& failure) {
        logError(LogCategory::mesh, "cast catch-up failed for " + channel + ": " + describe(failure));
    }
};

asio::awaitable<std::vector<CastTip>> PeerCasts::castTips() {
    return storedCastTips(state_);
}

asio::awaitable<std::vector<CastCatchUp>> PeerCasts::castCatchUp(std::string origin, std::string channel,
                                                                 std::uint64_t afterSeq) {
    auto alive = state_.sharedState();
    std::shared_ptr<CastPersisting> kept = CastCatchUpBodies::persistence(state_);
    if (!kept) co_return std::vector<CastCatchUp>{};

    // Everything held of the pair is read in one indexed range: its tip, its floor and its
    // mode are those of the held casts, the same the store's tips give, without a scan of
    // every origin's casts for each pair a subscriber catches up on. What is read is bounded
    // by the channel's retention, and a state channel or a gap is sent whole anyway.
    std::vector<WireCast> held;
    std::exception_ptr failure;
    try {
        auto read = [kept, origin, channel] { return kept->castsAfter(origin, channel, 0); };
        held = co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        CastCatchUpBodies::logFailure(channel, failure);
        co_return std::vector<CastCatchUp>{};
    }
    // Nothing held of the pair: no batch at all, not an empty one.
    if (held.empty()) co_return std::vector<CastCatchUp>{};
    // As the tips record it: the lower mode text when the pair holds casts of both.
    CastMode stored = held.front().mode;
    for (const WireCast& cast : held)
        if (cast.mode.rawValue() < stored.rawValue()) stored = cast.mode;
    co_return CastCatchUp::batches(origin, channel, stored, afterSeq, held);
}

void PeerCasts::recordCastIngest(const std::vector<WireCast>& casts, const std::string& from, bool catchUp) {
    // Typing casts come many a second and would drown every other line.
    std::map<std::string, std::size_t> perChannel;
    for (const WireCast& cast : casts)
        if (cast.channel != MeshCastChannel::composerTyping) ++perChannel[cast.channel];
    if (perChannel.empty()) return;
    // Sorted as rendered: a channel whose name continues another's sorts by the text after it.
    std::vector<std::string> groups;
    for (const auto& [channel, count] : perChannel)
        groups.push_back(channel + "\u00D7" + std::to_string(count));
    std::sort(groups.begin(), groups.end());
    std::string detail;
    for (const std::string& group : groups) {
        if (!detail.empty()) detail += ", ";
        detail += group;
    }
    std::string message = "casts \u21D0 " + services_.remoteAccess.meshHostLabel(from);
    if (catchUp) message += " (catch-up)";
    state_.meshDiagnostics()->record(MeshDiagnosticsCategory::cast, MeshDiagnosticsLevel::info,
                                     std::move(message), std::move(detail), state_.now()());
}

} // namespace morvane
