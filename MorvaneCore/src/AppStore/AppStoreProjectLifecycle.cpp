// The small steps that chat deletion and a project's end share: forgetting a chat's shipping
// bookkeeping and recounting the parked dispatches.

#include <cstdint>
#include <memory>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

void AppStore::forgetShipState(const SessionID& id) {
    if (shipStatuses().contains(id)) modifyShipStatuses([&](auto& all) { all.erase(id); });
    if (shippedAt().contains(id)) modifyShippedAt([&](auto& all) { all.erase(id); });
    if (agentMergeShippedSessions().contains(id))
        modifyAgentMergeShippedSessions([&](auto& all) { all.erase(id); });
    if (editToolUseByPath().contains(id)) modifyEditToolUseByPath([&](auto& all) { all.erase(id); });
    if (materializedLockWork().contains(id)) modifyMaterializedLockWork([&](auto& all) { all.erase(id); });
}

asio::awaitable<void> AppStore::refreshQueuedDispatchCount() {
    auto self = shared_from_this();
    std::int64_t count = 0;
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database())) {
        try {
            auto read = [parked] { return parked->queuedMeshDispatches().size(); };
            count = static_cast<std::int64_t>(co_await onBlocking(blockingExecutor(), std::move(read)));
        } catch (...) {
            logDroppedError(LogCategory::store, "Could not count the parked mesh dispatches");
        }
    }
    if (count != queuedMeshDispatchCount()) setQueuedMeshDispatchCount(count);
}

} // namespace morvane
