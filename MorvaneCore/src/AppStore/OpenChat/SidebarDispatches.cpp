// The chats parked until a host of the mesh can take them, as the sidebar lists them: their
// status lines, showing one in the detail column, marking one failed, and cancelling one.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "OpenChatWork.h"

namespace morvane {

// The dispatch's own state is checked first: a failure hides everything else, and waiting for a
// runner hides the provisioning phase, which is not particular to this chat.
std::string OpenChat::pendingSpanfieldStatus(const PendingSpanfieldDispatch& dispatch) const {
    if (dispatch.failure) return *dispatch.failure;
    if (dispatch.waitingForRunner) return "Waiting for a runner to free up…";
    // One provisioning runs at a time; every chat that waits for it shares its phase.
    const AppStoreState::RunnerProvisionPhase& phase = runners_.runnerProvisionPhase();
    const std::string_view step = phase.tag();
    // The tag has just matched "failed", so the payload of that case is present and can be read
    // directly.
    if (step == "failed") return phase.payloadIf<Case<"failed", app_store::ProvisionFailed>>()->message;
    if (step == "pairing") return "Runner ready — joining the mesh…";
    if (step == "joined") return "Runner joined — starting your chat…";
    // Every phase not named above reads as provisioning.
    return "Provisioning a cloud runner…";
}

void OpenChat::openPendingSpanfieldDispatch(PendingSpanfieldDispatch dispatch) {
    // The qualified name is needed: a plain call would find this member instead of the shared
    // function. The two methods below do the same.
    morvane::openPendingSpanfieldDispatch(state_, std::move(dispatch));
}

void OpenChat::failPendingSpanfield(const std::string& recordID, std::string reason) {
    morvane::failPendingSpanfield(state_, recordID, std::move(reason));
}

void OpenChat::removePendingSpanfield(const std::string& recordID) {
    morvane::removePendingSpanfield(state_, recordID);
}

// An identifier that is no longer in the list changes nothing.
void OpenChat::reopenPendingSpanfield(const std::string& id) {
    const auto& pending = state_.pendingSpanfieldDispatches();
    const auto found =
        std::find_if(pending.begin(), pending.end(), [&](const auto& d) { return d.id == id; });
    if (found == pending.end()) return;
    // A copy, so that the setters below do not depend on an iterator into the state's list.
    PendingSpanfieldDispatch chosen = *found;
    state_.setOpenSessionID(std::nullopt);
    state_.setOpenPendingSpanfield(std::move(chosen));
}

// The stored record goes first and the sidebar's entry last. If the deletion throws, it is logged
// and the entry is still removed.
boost::asio::awaitable<void> OpenChat::cancelPendingSpanfield(std::string id) {
    // Only a weak handle is kept during the deletion, so the work ends quietly if the store has
    // gone by then.
    open_chat_work::Weak weak{state_.weakState(), this};
    // The cast gives null for a missing database or one that does not persist dispatches, and the
    // deletion is skipped.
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
    // The handle locked above stays alive across this second wait, so the removal after it still
    // has its store.
    co_await refreshQueuedDispatchCount(*held.state);
    held->removePendingSpanfield(id);
}

} // namespace morvane
