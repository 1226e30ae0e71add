// The chats parked until a cloud runner can take them, as the sidebar lists them: their status
// lines, showing one in the detail column, and cancelling one.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

std::string AppStore::pendingSpanfieldStatus(const PendingSpanfieldDispatch& dispatch) const {
    if (dispatch.failure) return *dispatch.failure;
    if (dispatch.waitingForRunner) return "Waiting for a runner to free up…";
    // No runner is provisioned from here yet, so the phase is always the idle one.
    return "Provisioning a cloud runner…";
}

void AppStore::reopenPendingSpanfield(const std::string& id) {
    const auto& pending = pendingSpanfieldDispatches();
    const auto found =
        std::find_if(pending.begin(), pending.end(), [&](const auto& d) { return d.id == id; });
    if (found == pending.end()) return;
    PendingSpanfieldDispatch chosen = *found;
    setOpenSessionID(std::nullopt);
    setOpenPendingSpanfield(std::move(chosen));
}

boost::asio::awaitable<void> AppStore::cancelPendingSpanfield(std::string id) {
    auto weak = weak_from_this();
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(database())) {
        try {
            auto remove = [parked, id] { parked->removeMeshDispatch(id); };
            co_await app_store_work::onBlocking(blockingExecutor(), std::move(remove));
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not delete a parked cloud dispatch");
        }
    }
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->refreshQueuedDispatchCount();
    self->modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == id; });
    });
    // The detail column shows nothing of a chat that no longer waits.
    if (self->openPendingSpanfield() && self->openPendingSpanfield()->id == id)
        self->setOpenPendingSpanfield(std::nullopt);
}

} // namespace morvane
