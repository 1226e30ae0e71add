// The chats parked until a host of the mesh can take them, as the sidebar lists them: their
// status lines, showing one in the detail column, marking one failed, and cancelling one.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

// The first match wins: the chat's own failure hides everything else, and waiting for a runner
// hides the shared phase. A tag not tested here falls through to the general provisioning text.
std::string AppStore::pendingSpanfieldStatus(const PendingSpanfieldDispatch& dispatch) const {
    if (dispatch.failure) return *dispatch.failure;
    if (dispatch.waitingForRunner) return "Waiting for a runner to free up…";
    // One provisioning runs at a time; every chat that waits for it shares its phase.
    const RunnerProvisionPhase& phase = runnerProvisionPhase();
    const std::string_view step = phase.tag();
    if (step == "failed") return phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>()->message;
    if (step == "pairing") return "Runner ready — joining the mesh…";
    if (step == "joined") return "Runner joined — starting your chat…";
    return "Provisioning a cloud runner…";
}

// An id stays unique in the list: opening "a" in [a, b] drops the old entry and appends the new
// one, giving [b, a].
void AppStore::openPendingSpanfieldDispatch(PendingSpanfieldDispatch dispatch) {
    modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == dispatch.id; });
        list.push_back(dispatch);
    });
    setOpenSessionID(std::nullopt);
    // The move comes last because the list's copy and the id comparison above still need the
    // record.
    setOpenPendingSpanfield(std::move(dispatch));
}

// The change can run twice, once on the list's entry and once on the card's copy, so it must give
// the same result each time. An id found in neither place changes nothing.
void AppStore::mutatePendingSpanfield(const std::string& id,
                                      const std::function<void(PendingSpanfieldDispatch&)>& change) {
    const auto& listed = pendingSpanfieldDispatches();
    // Checking first means an unknown id never starts a list modification, and lets the lambda
    // dereference its search result without an end test.
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& d) { return d.id == id; }))
        modifyPendingSpanfieldDispatches([&](auto& list) {
            auto found = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
            change(*found);
        });
    // The card may show a chat the list no longer holds, and the other way round.
    if (openPendingSpanfield() && openPendingSpanfield()->id == id) {
        PendingSpanfieldDispatch shown = *openPendingSpanfield();
        change(shown);
        setOpenPendingSpanfield(std::move(shown));
    }
}

void AppStore::failPendingSpanfield(const std::string& recordID, std::string reason) {
    // The reason is copied, not moved, since a second run for the open card would otherwise find
    // it emptied.
    mutatePendingSpanfield(recordID, [&](PendingSpanfieldDispatch& d) { d.failure = reason; });
}

void AppStore::removePendingSpanfield(const std::string& recordID) {
    modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; });
    });
    if (openPendingSpanfield() && openPendingSpanfield()->id == recordID)
        setOpenPendingSpanfield(std::nullopt);
}

// Unlike opening, this leaves the list as it is; an id no longer listed leaves the current
// selection alone.
void AppStore::reopenPendingSpanfield(const std::string& id) {
    const auto& pending = pendingSpanfieldDispatches();
    const auto found =
        std::find_if(pending.begin(), pending.end(), [&](const auto& d) { return d.id == id; });
    if (found == pending.end()) return;
    PendingSpanfieldDispatch chosen = *found;
    setOpenSessionID(std::nullopt);
    setOpenPendingSpanfield(std::move(chosen));
}

// Only a weak reference spans the blocking delete, whose job owns its database pointer and id. A
// failed delete is logged and the row still goes; a database without dispatch storage skips the
// delete.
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
    self->removePendingSpanfield(id);
}

} // namespace morvane
