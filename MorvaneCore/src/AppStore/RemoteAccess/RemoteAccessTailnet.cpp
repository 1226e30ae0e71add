// The tailnet node as remote access uses it: brought up with this computer's node configuration,
// its state mirrored into the store while it starts (the sign-in page included, while the
// tailnet waits for a browser login), and started or stopped on the user's word outside a start
// of remote access.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../State/ComputerName.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/SyncTransportHint.h"

namespace morvane {

namespace asio = boost::asio;

struct RemoteAccessTailnetBodies {
    // Mirrors the node's statuses into the store until cancelled; writes only what changed.
    static asio::awaitable<void> watch(std::weak_ptr<AppStoreState> weak, RemoteAccess* self,
                                       std::shared_ptr<TailnetNode> node, TaskHandle task) {
        std::unique_ptr<TailnetNode::StatusStream> stream;
        try {
            stream = co_await node->statusStream();
        } catch (...) {
            co_return;
        }
        for (;;) {
            std::optional<TailnetStatus> status;
            try {
                status = co_await stream->next();
            } catch (...) {
                co_return;
            }
            if (!status || task.isCancelled()) co_return;
            auto state = weak.lock();
            if (!state) co_return;
            const std::string label = status->label();
            RemoteAccessState& table = self->table_;
            if (table.tailnetStatus() != label) table.setTailnetStatus(label);
            std::optional<std::string> loginURL;
            if (const auto* page = status->payloadIf<TailnetStatus::NeedsLogin>()) loginURL = page->url;
            if (table.tailnetLoginURL() != loginURL) table.setTailnetLoginURL(std::move(loginURL));
        }
    }
};

std::shared_ptr<TailnetNode> RemoteAccess::remoteAccessTailnetNode() {
    // Not the process's one node: that would outlive a store whose executor it runs on.
    if (!remoteAccessServices_.tailnetNode)
        remoteAccessServices_.tailnetNode =
            TailnetNode::make(state_.engineExecutor(), unavailableTailnetBackend());
    return remoteAccessServices_.tailnetNode;
}

asio::awaitable<void> RemoteAccess::bringUpTailnetNode() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    if (isPlaceholderHostName(table_.syncHostName())) table_.setSyncHostName(thisComputerName());
    TailnetConfig config = SyncTransportSetting::nodeConfig(table_.syncHostName());
    std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
    table_.setTailnetStatus(std::string("Starting\u2026"));
    auto body = [weak = state_.weakState(), self = this, node](TaskHandle task) {
        return RemoteAccessTailnetBodies::watch(weak, self, node, std::move(task));
    };
    TaskHandle watcher = state_.startMainTask(std::move(body));

    std::exception_ptr failure;
    try {
        co_await node->ensureRunning(std::move(config), remoteAccessServices_.tailnetUpTimeout,
                                     remoteAccessServices_.tailnetLoginTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The watcher's last label stays: it says where the node stopped.
        watcher.cancel();
        table_.setTailnetLoginURL(std::nullopt);
        std::rethrow_exception(failure);
    }
    const TailnetNode::Status status = co_await node->status();
    table_.setTailnetStatus(status.label());
    watcher.cancel();
    table_.setTailnetLoginURL(std::nullopt);
}

asio::awaitable<void> RemoteAccess::startTailnetNode() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // A start of remote access is handling the node.
    if (table_.syncStartInFlight()) co_return;
    table_.modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::tailnet); });
    std::exception_ptr failure;
    try {
        co_await bringUpTailnetNode();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
    const TailnetNode::Status status = co_await node->status();
    table_.setTailnetStatus(status.label());
    co_await node->stop();
    const std::string problem = "Tailscale: " + describe(failure);
    table_.modifySyncTransportHealth([&](auto& health) { health[SyncTransportHint::tailnet] = problem; });
}

asio::awaitable<void> RemoteAccess::stopTailnetNode() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // Running remote access owns the node; its stop stops it.
    if (table_.syncRunning() || table_.syncTailnetListener()) co_return;
    co_await remoteAccessTailnetNode()->stop();
    table_.setTailnetStatus(std::nullopt);
    table_.setTailnetLoginURL(std::nullopt);
    table_.modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::tailnet); });
}

} // namespace morvane
