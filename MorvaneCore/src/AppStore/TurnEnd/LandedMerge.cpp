// A merge the chat's agent made itself, marked shipped as the merge queue would have marked it
// once nothing of the chat's branch is left to land.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/TurnEnd/TurnEnd.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

boost::asio::awaitable<void> TurnEnd::markShippedIfLanded(SessionID sessionID) {
    auto found = state_.controllers().find(sessionID);
    if (found == state_.controllers().end()) co_return;
    // The copied pointer keeps the controller alive across the suspensions below, even if its map
    // entry goes.
    std::shared_ptr<SessionController> controller = found->second;
    const Session session = (co_await controller->snapshot()).session;
    if (!controller->hasWorktree()) co_return;

    bool unlanded = false;
    try {
        unlanded = !(co_await controller->shippableFiles()).empty();
    } catch (const std::exception&) {
        // When the listing throws, the stored figures decide: 3 changed files stop here, while 0
        // or no diff stat at all counts as landed.
        unlanded = session.diffStat && session.diffStat->filesChanged > 0;
    }
    if (unlanded) co_return;

    // A chat without autoship gets the merged status only if it already has a ship status; one
    // already merged is left as it stands.
    if (session.autoShip || state_.shipStatuses().contains(sessionID)) {
        auto status = state_.shipStatuses().find(sessionID);
        if (status == state_.shipStatuses().end() || !status->second.is<ShipStatus::Merged>())
            services_.shipping.setShipStatus(sessionID, ShipStatus::merged(""));
    }
    if (session.autoShipConflict)
        co_await services_.chats.mutateSession(
            sessionID, [](SessionController& c) { return c.clearAutoShipConflict(); });
    // The autoship flag is the one read in the snapshot at the start, so a change made during the
    // awaits is not seen here.
    if (!session.autoShip || state_.agentMergeShippedSessions().contains(sessionID)) co_return;
    // Recorded before the next suspension, so a second call arriving while the label is fetched
    // returns above and the note is not posted twice.
    state_.modifyAgentMergeShippedSessions([&](auto& all) { all.insert(sessionID); });
    const std::string target = co_await services_.shipping.shipTargetLabel(sessionID);
    co_await controller->note("Autoship: merged into " + target + " by the agent",
                              std::string("checkmark.seal"), true);
}

} // namespace morvane
