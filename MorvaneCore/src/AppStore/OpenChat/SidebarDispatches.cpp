// The chats parked until a host of the mesh can take them, as the sidebar lists them: their
// status lines, showing one in the detail column, marking one failed, and cancelling one.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "OpenChatWork.h"

namespace morvane {

std::string OpenChat::pendingSpanfieldStatus(const PendingSpanfieldDispatch& dispatch) const {
    if (dispatch.failure) return *dispatch.failure;
    if (dispatch.waitingForRunner) return "Waiting for a runner to free up…";
    // One provisioning runs at a time; every chat that waits for it shares its phase.
    const AppStoreState::RunnerProvisionPhase& phase = state_.runnerProvisionPhase();
    const std::string_view step = phase.tag();
    if (step == "failed") return phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>()->message;
    if (step == "pairing") return "Runner ready — joining the mesh…";
    if (step == "joined") return "Runner joined — starting your chat…";
    return "Provisioning a cloud runner…";
}

void OpenChat::openPendingSpanfieldDispatch(PendingSpanfieldDispatch dispatch) {
    state_.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == dispatch.id; });
        list.push_back(dispatch);
    });
    state_.setOpenSessionID(std::nullopt);
    state_.setOpenPendingSpanfield(std::move(dispatch));
}

void OpenChat::mutatePendingSpanfield(const std::string& id,
                                      const std::function<void(PendingSpanfieldDispatch&)>& change) {
    const auto& listed = state_.pendingSpanfieldDispatches();
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& d) { return d.id == id; }))
        state_.modifyPendingSpanfieldDispatches([&](auto& list) {
            auto found = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
            change(*found);
        });
    // The card may show a chat the list no longer holds, and the other way round.
    if (state_.openPendingSpanfield() && state_.openPendingSpanfield()->id == id) {
        PendingSpanfieldDispatch shown = *state_.openPendingSpanfield();
        change(shown);
        state_.setOpenPendingSpanfield(std::move(shown));
    }
}

void OpenChat::failPendingSpanfield(const std::string& recordID, std::string reason) {
    mutatePendingSpanfield(recordID, [&](PendingSpanfieldDispatch& d) { d.failure = reason; });
}

void OpenChat::removePendingSpanfield(const std::string& recordID) {
    state_.modifyPendingSpanfieldDispatches([&](auto& list) {
        std::erase_if(list, [&](const PendingSpanfieldDispatch& d) { return d.id == recordID; });
    });
    if (state_.openPendingSpanfield() && state_.openPendingSpanfield()->id == recordID)
        state_.setOpenPendingSpanfield(std::nullopt);
}

void OpenChat::reopenPendingSpanfield(const std::string& id) {
    const auto& pending = state_.pendingSpanfieldDispatches();
    const auto found =
        std::find_if(pending.begin(), pending.end(), [&](const auto& d) { return d.id == id; });
    if (found == pending.end()) return;
    PendingSpanfieldDispatch chosen = *found;
    state_.setOpenSessionID(std::nullopt);
    state_.setOpenPendingSpanfield(std::move(chosen));
}

boost::asio::awaitable<void> OpenChat::cancelPendingSpanfield(std::string id) {
    open_chat_work::Weak weak{state_.weakState(), this};
    if (auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database())) {
        try {
            auto remove = [parked, id] { parked->removeMeshDispatch(id); };
            co_await callOn(state_.blockingExecutor(), std::move(remove));
        } catch (...) {
            logDroppedError(LogCategory::mesh, "Could not delete a parked cloud dispatch");
        }
    }
    auto held = weak.lock();
    if (!held) co_return;
    co_await held->mesh_.refreshQueuedDispatchCount();
    held->removePendingSpanfield(id);
}

} // namespace morvane
