// What the store does with the git and gh runs and shell events agents report: the project
// registry watches them; an agent's merge it saw is marked shipped here as the merge queue would
// have marked it.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Session/SessionController.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::observeGitOp(SessionID sessionID, std::vector<std::string> argv,
                                             std::int64_t exitCode) {
    return projectRegistry_->observeGitOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> AppStore::observeGhOp(SessionID sessionID, std::vector<std::string> argv,
                                            std::int64_t exitCode) {
    return projectRegistry_->observeGhOp(std::move(sessionID), std::move(argv), exitCode);
}

asio::awaitable<void> AppStore::observeShellEvent(SessionID sessionID,
                                                  MCPReportRecords::ShellReportCall call) {
    return projectRegistry_->observeShellEvent(std::move(sessionID), std::move(call));
}

asio::awaitable<void> AppStore::markShippedIfLanded(SessionID sessionID) {
    auto found = controllers().find(sessionID);
    if (found == controllers().end()) co_return;
    std::shared_ptr<SessionController> controller = found->second;
    const Session session = (co_await controller->snapshot()).session;
    if (!controller->hasWorktree()) co_return;

    bool unlanded = false;
    try {
        unlanded = !(co_await controller->shippableFiles()).empty();
    } catch (const std::exception&) {
        unlanded = session.diffStat && session.diffStat->filesChanged > 0;
    }
    if (unlanded) co_return;

    if (session.autoShip || shipStatuses().contains(sessionID)) {
        auto status = shipStatuses().find(sessionID);
        if (status == shipStatuses().end() || !status->second.is<ShipStatus::Merged>())
            shipping().setShipStatus(sessionID, ShipStatus::merged(""));
    }
    if (session.autoShipConflict)
        co_await chats_->mutateSession(sessionID,
                                       [](SessionController& c) { return c.clearAutoShipConflict(); });
    if (!session.autoShip || agentMergeShippedSessions().contains(sessionID)) co_return;
    modifyAgentMergeShippedSessions([&](auto& all) { all.insert(sessionID); });
    const std::string target = co_await shipping().shipTargetLabel(sessionID);
    co_await controller->note("Autoship: merged into " + target + " by the agent",
                              std::string("checkmark.seal"), true);
}

} // namespace morvane
