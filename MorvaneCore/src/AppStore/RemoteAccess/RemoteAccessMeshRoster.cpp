// The roster that hosts push to this computer over its peer client: who belongs to the mesh,
// folded into the paired devices with the scope each sender was granted.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/MeshRosterMerge.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> RemoteAccess::mergeMeshRoster(MeshRosterPush push, std::string from) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::shared_ptr<PairedDeviceStore> paired = state_.syncPairedStore();
    const std::optional<std::string> selfID = state_.syncHostID();
    if (!paired || !selfID) co_return;
    // Who belongs to the mesh is changed only by a computer this one is paired with, and only
    // as far as the scope it was granted allows.
    auto lookUp = [paired, from] { return paired->device(from); };
    std::optional<PairedDevice> sender = co_await callOn(state_.blockingExecutor(), std::move(lookUp));
    if (!sender || !sender->kind.canOwnSessions()) co_return;
    auto merge = [paired, push = std::move(push), selfID = *selfID, scope = sender->scope] {
        return MeshRosterMerge::apply(push, *paired, selfID, scope);
    };
    const bool changed = co_await callOn(state_.blockingExecutor(), std::move(merge));
    if (changed) co_await meshPeersChanged();
}

} // namespace morvane
