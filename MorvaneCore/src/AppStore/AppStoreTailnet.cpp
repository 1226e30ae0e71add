// The tailnet node as remote access uses it: brought up with this computer's node configuration,
// its state mirrored into the store while it starts (the sign-in page included, while the
// tailnet waits for a browser login), and started or stopped on the user's word outside a start
// of remote access.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "State/ComputerName.h"

namespace morvane {

namespace asio = boost::asio;

struct AppStoreTailnetBodies {
    // Mirrors the node's statuses into the store until cancelled; writes only what changed.
    static asio::awaitable<void> watch(std::weak_ptr<AppStore> weak, std::shared_ptr<TailnetNode> node,
                                       TaskHandle task) {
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
            auto store = weak.lock();
            if (!store) co_return;
            const std::string label = status->label();
            if (store->tailnetStatus() != label) store->setTailnetStatus(label);
            std::optional<std::string> loginURL;
            if (const auto* page = status->payloadIf<TailnetStatus::NeedsLogin>()) loginURL = page->url;
            if (store->tailnetLoginURL() != loginURL) store->setTailnetLoginURL(std::move(loginURL));
        }
    }
};

std::shared_ptr<TailnetNode> AppStore::remoteAccessTailnetNode() {
    // Not the process's one node: that would outlive a store whose executor it runs on.
    if (!remoteAccessServices_.tailnetNode)
        remoteAccessServices_.tailnetNode = TailnetNode::make(engineExecutor(), unavailableTailnetBackend());
    return remoteAccessServices_.tailnetNode;
}

asio::awaitable<void> AppStore::bringUpTailnetNode() {
    auto self = shared_from_this();
    if (isPlaceholderHostName(syncHostName())) setSyncHostName(thisComputerName());
    TailnetConfig config = SyncTransportSetting::nodeConfig(syncHostName());
    std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
    setTailnetStatus(std::string("Starting\u2026"));
    auto body = [weak = weak_from_this(), node](TaskHandle task) {
        return AppStoreTailnetBodies::watch(weak, node, std::move(task));
    };
    TaskHandle watcher = startMainTask(std::move(body));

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
        setTailnetLoginURL(std::nullopt);
        std::rethrow_exception(failure);
    }
    const TailnetNode::Status status = co_await node->status();
    setTailnetStatus(status.label());
    watcher.cancel();
    setTailnetLoginURL(std::nullopt);
}

asio::awaitable<void> AppStore::startTailnetNode() {
    auto self = shared_from_this();
    // A start of remote access is handling the node.
    if (syncStartInFlight()) co_return;
    modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::tailnet); });
    std::exception_ptr failure;
    try {
        co_await bringUpTailnetNode();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::shared_ptr<TailnetNode> node = remoteAccessTailnetNode();
    const TailnetNode::Status status = co_await node->status();
    setTailnetStatus(status.label());
    co_await node->stop();
    const std::string problem = "Tailscale: " + describe(failure);
    modifySyncTransportHealth([&](auto& health) { health[SyncTransportHint::tailnet] = problem; });
}

asio::awaitable<void> AppStore::stopTailnetNode() {
    auto self = shared_from_this();
    // Running remote access owns the node; its stop stops it.
    if (syncRunning() || syncTailnetListener()) co_return;
    co_await remoteAccessTailnetNode()->stop();
    setTailnetStatus(std::nullopt);
    setTailnetLoginURL(std::nullopt);
    modifySyncTransportHealth([](auto& health) { health.erase(SyncTransportHint::tailnet); });
}

} // namespace morvane
