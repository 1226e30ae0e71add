// The chat this computer asks another computer to start in one of that computer's projects.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneProtocol/ClientMsg.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::startRemoteChat(ProjectSummary in, std::string message,
                                                std::optional<std::string> model,
                                                std::optional<std::string> effort, bool autoApprove) {
    if (!in.hostID) co_return;
    auto self = shared_from_this();
    const std::string host = *in.hostID;
    const std::string unreachable = in.hostLabel.value_or("That computer") +
                                    " isn\u2019t reachable right now \u2014 the chat wasn\u2019t started.";
    std::shared_ptr<PeerClient> client = peerClient();
    if (!client) {
        setLastError(unreachable);
        co_return;
    }
    // Whatever the composer holds, the owner decides the rest: a worktree of its own, its
    // default branch, no files from here and no answer to wait for.
    StartChatRequest request{
        .projectID = in.id,
        .message = std::move(message),
        .model = std::move(model),
        .effort = std::move(effort),
        .baseBranch = std::nullopt,
        .useWorktree = true,
        .auto_ = autoApprove,
        .attachments = {},
        .requestID = std::nullopt,
        .spanfieldOriginDeviceID = std::nullopt,
    };
    ClientMsg start = ClientMsg::startChat(std::move(request));
    const bool sent = co_await client->sendCommand(std::move(start), host);
    if (!sent) {
        setLastError(unreachable);
        co_return;
    }
    // The owner's lists bring the new chat here once it exists.
    if (std::shared_ptr<PeerClient> still = peerClient()) {
        ClientMsg sessions = ClientMsg::listSessions();
        co_await still->sendCommand(std::move(sessions), host);
    }
    if (std::shared_ptr<PeerClient> still = peerClient()) {
        ClientMsg dashboard = ClientMsg::listDashboard();
        co_await still->sendCommand(std::move(dashboard), host);
    }
}

} // namespace morvane
