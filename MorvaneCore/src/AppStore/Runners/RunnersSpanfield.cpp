// What the store knows at start-up of the chats it handed to other hosts of the mesh: the last
// summaries it saw of them, and the dispatches still parked until a host can take them.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Mesh/SpanfieldSessionMirrorStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Store/MeshDispatchPersisting.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

void Runners::loadSpanfieldMirrors() {
    // Marked before anything else, so that a load runs at most once per process.
    if (table_.spanfieldMirrorsLoaded()) return;
    table_.setSpanfieldMirrorsLoaded(true);

    const Date current = state_.now() ? state_.now()() : Date::now();
    const auto& mirrorStore = state_.spanfieldMirrorStore();
    std::map<SessionID, SpanfieldSessionMirror> kept;
    for (auto& mirror : mirrorStore->all()) {
        if (current.secondsSince(mirror.updatedAt) >= SpanfieldSessionMirrorStore::staleTTL) continue;
        kept.insert_or_assign(mirror.sessionID, std::move(mirror));
    }
    table_.setSpanfieldMirrors(kept);

    // Rewritten only when something was dropped: an unreadable stored value reads as no mirrors
    // and so stays as it is.
    if (mirrorStore->all().size() == kept.size()) return;
    std::vector<SpanfieldSessionMirror> values;
    values.reserve(kept.size());
    for (auto& entry : kept)
        values.push_back(std::move(entry.second));
    try {
        mirrorStore->replaceAll(values);
    } catch (...) {
        logDroppedError(LogCategory::mesh,
                        "Could not write back the cloud session mirrors without the stale ones");
    }
}

boost::asio::awaitable<void> Runners::rehydratePendingSpanfield() {
    auto parked = std::dynamic_pointer_cast<MeshDispatchPersisting>(state_.database());
    if (!parked) co_return;
    std::vector<MeshDispatchRecord> records;
    try {
        auto read = [parked] { return parked->queuedMeshDispatches(); };
        records = co_await callOn(state_.blockingExecutor(), std::move(read));
    } catch (...) {
        logDroppedError(LogCategory::mesh, "Could not read the parked mesh dispatches");
        records.clear();
    }

    std::set<std::string> alreadyPending;
    for (const auto& pending : state_.pendingSpanfieldDispatches())
        alreadyPending.insert(pending.id);
    for (const auto& record : records) {
        // A record of a deleted project stays parked; it is only not shown.
        if (alreadyPending.contains(record.id) || !state_.projectsByID().contains(record.projectID)) continue;
        PendingSpanfieldDispatch entry{.id = record.id,
                                       .projectID = record.projectID,
                                       .message = record.message,
                                       .createdAt = record.createdAt,
                                       .waitingForRunner = true,
                                       .failure = std::nullopt};
        state_.modifyPendingSpanfieldDispatches([&](auto& list) { list.push_back(std::move(entry)); });
    }
}

} // namespace morvane
