/*
 * Keeps one approval server per container name, made on first request and dropped by teardown or
 * stopAll. The mutex guards the map alone: servers are taken out under it and stopped after it is
 * released, so no lock is held across a co_await.
 */
#include "MorvaneCore/Approval/ApprovalServerRegistry.h"

#include <chrono>
#include <vector>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/SafePathComponent.h"

namespace morvane {

namespace {

constexpr auto registryKeepaliveInterval = std::chrono::seconds(20);

// The suffix is added after the name is made safe, so both sockets of a container share one stem.
std::string socketPath(std::string_view containerName, std::string_view suffix) {
    return (runtimeDirectory() / (safePathComponent(containerName) + std::string(suffix))).string();
}

} // namespace

ApprovalServerRegistry::ApprovalServerRegistry(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

std::shared_ptr<MCPApprovalServer> ApprovalServerRegistry::server(std::string_view containerName) {
    // Held through creation, so that two callers asking for the same new name get the same server.
    std::lock_guard lock(mutex_);
    if (const auto it = servers_.find(containerName); it != servers_.end()) return it->second;
    auto made = MCPApprovalServer::create(executor_, registryKeepaliveInterval);
    servers_.emplace(std::string(containerName), made);
    return made;
}

boost::asio::awaitable<void> ApprovalServerRegistry::teardown(std::string containerName) {
    std::shared_ptr<MCPApprovalServer> server;
    {
        std::lock_guard lock(mutex_);
        const auto it = servers_.find(containerName);
        if (it == servers_.end()) co_return;
        server = std::move(it->second);
        // Removed before the stop, so a request for this name meanwhile makes a new server.
        servers_.erase(it);
    }
    co_await server->stop();
}

boost::asio::awaitable<void> ApprovalServerRegistry::stopAll() {
    std::vector<std::shared_ptr<MCPApprovalServer>> servers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, server] : servers_)
            servers.push_back(std::move(server));
        servers_.clear();
    }
    // Stopped one after another; the local vector keeps them alive until then.
    for (const auto& server : servers)
        co_await server->stop();
}

std::string ApprovalServerRegistry::controlSocketPath(std::string_view containerName) {
    return socketPath(containerName, ".sock");
}

std::string ApprovalServerRegistry::proxySocketPath(std::string_view containerName) {
    return socketPath(containerName, "-proxy.sock");
}

} // namespace morvane
