// The roster that hosts push to this computer over its peer client: who belongs to the mesh,
// folded into the paired devices with the scope each sender was granted.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshRosterMerge.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/SyncHost/SyncHost.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> RemoteAccess::mergeMeshRoster(MeshRosterPush push, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<PairedDeviceStore> paired = table_.syncPairedStore();
    const std::optional<std::string> selfID = table_.syncHostID();
    if (!paired || !selfID) co_return;
    // Who belongs to the mesh is changed only by a computer this one is paired with, and only
    // as far as the scope it was granted allows.
    auto lookUp = [paired, from] { return paired->device(from); };
    std::optional<PairedDevice> sender = co_await callOn(state_.blockingExecutor(), std::move(lookUp));
    if (!sender || !sender->kind.canOwnSessions()) co_return;
    struct Merged {
        bool changed = false;
        bool removedAny = false;
        bool removedKeyHolder = false;
    };
    auto merge = [paired, push = std::move(push), selfID = *selfID, scope = sender->scope] {
        const std::vector<PairedDevice> before = paired->all();
        Merged merged;
        // A computer of the mesh at control scope that lists this one as paired after the
        // removals it was told of has let it in again: the computers that told it are dialled
        // again, and one that still refuses it says so again.
        if (scope == DeviceScope::control)
            for (const MeshMember& member : push.members)
                if (member.deviceID == selfID) {
                    const std::vector<RemovedBy> removals = paired->removedBy();
                    const bool readmitted =
                        !removals.empty() &&
                        std::all_of(removals.begin(), removals.end(),
                                    [&](const RemovedBy& r) { return r.at < member.pairedAt; });
                    if (readmitted) {
                        paired->forgetRemovedBy();
                        merged.changed = true;
                    }
                }
        merged.changed = MeshRosterMerge::apply(push, *paired, selfID, scope) || merged.changed;
        if (merged.changed)
            for (const PairedDevice& device : before)
                if (!paired->device(device.deviceID) && paired->isTombstoned(device.deviceID)) {
                    merged.removedAny = true;
                    if (RemoteAccess::mayHoldProjectKeys(device)) merged.removedKeyHolder = true;
                }
        return merged;
    };
    const Merged merged = co_await callOn(state_.blockingExecutor(), std::move(merge));
    if (!merged.changed) co_return;
    // A device removed elsewhere is cut off here at once, before anything else this roster
    // brings: its links would otherwise go on being served until it dropped them itself.
    std::shared_ptr<SyncHost> host = merged.removedAny ? table_.syncHost() : nullptr;
    if (host) {
        auto closing = host->closeLinksOfRemovedDevices();
        co_await std::move(closing);
    }
    co_await meshPeersChanged();
    // Once the roster went on to the others, so that none of them hands the new keys on to the
    // removed device before it has heard of the removal.
    if (merged.removedAny) co_await revokeRemovedDevices(merged.removedKeyHolder);
}

} // namespace morvane
