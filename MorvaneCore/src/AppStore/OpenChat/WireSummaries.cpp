// What paired devices see of this computer's chats, and the one way a command about another Mac's
// chat leaves this one.

#include <string>
#include <utility>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {

wire::SessionSummary OpenChat::wireSummary(const Session& session,
                                           const std::vector<ApprovalRequest>& pendingApprovals) const {
    wire::SessionSummary row;
    row.sessionID = session.id;
    row.projectID = session.projectID.rawValue();
    if (auto it = state_.projectsByID().find(session.projectID); it != state_.projectsByID().end())
        row.projectName = it->second.name;
    row.backend = session.backend;
    row.status = session.status;
    row.disposition = session.lastTurnDisposition;
    row.title = session.title;
    row.branch = session.branch.value_or("");
    row.lastSeq = session.lastSeq;
    row.revertEpoch = session.revertEpoch;
    row.diffStat = session.diffStat;
    row.pendingApprovalCount = static_cast<std::int64_t>(pendingApprovals.size());
    row.pendingQuestionCount = SessionSummary::pendingQuestionCountOf(pendingApprovals);
    if (!pendingApprovals.empty()) {
        row.firstApprovalID = pendingApprovals.front().id;
        row.firstApprovalIsHighRisk = isHigh(pendingApprovals.front().risk);
    }
    row.favorite = session.favorite;
    row.archived = session.archived;
    row.queuedMessage = session.queuedMessage;
    row.queuedMessages = session.queuedMessages;
    row.model = session.model;
    row.effort = session.effort;
    row.auto_ = session.auto_;
    row.autoShip = session.autoShip;
    row.shipBranch = session.shipBranch;
    row.contextInputTokens = std::nullopt;
    row.updatedAt = session.updatedAt;
    row.lastUserMessageAt = session.lastUserMessageAt;
    row.movedTo = mesh_.movedDestination(session);
    row.arrivedFrom = mesh_.arrivedSource(session);
    return row;
}

boost::asio::awaitable<void> OpenChat::sendToPeer(ClientMsg message, std::string host, std::string title) {
    // The owner applies the command by its own rules and publishes the result; nothing here
    // changes locally, whether the command went or not.
    std::string unreachable =
        "\u201C" + title +
        "\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed.";
    std::shared_ptr<PeerClient> client = state_.peerClient();
    bool sent = false;
    if (client) sent = co_await client->sendCommand(std::move(message), host);
    if (!sent) {
        state_.setLastError(std::move(unreachable));
        co_return;
    }
    if (std::shared_ptr<PeerClient> still = state_.peerClient()) {
        ClientMsg list = ClientMsg::listSessions();
        co_await still->sendCommand(std::move(list), host);
    }
}

} // namespace morvane
