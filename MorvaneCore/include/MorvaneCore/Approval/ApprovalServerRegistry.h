#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"

namespace morvane {

// One approval server per Linux container, so that every session in a container reaches the
// same server through the same control socket, and where on the host a container's sockets
// live. Made once at start-up and handed to every agent backend. Thread-safe.
class ApprovalServerRegistry {
public:
    explicit ApprovalServerRegistry(boost::asio::any_io_executor executor);

    // The server kept under the container name, made on first use (not started: the caller
    // starts it on the container's control socket).
    std::shared_ptr<MCPApprovalServer> server(std::string_view containerName);
    // Forgets the server under the name and waits for it to stop; nothing when there is none.
    boost::asio::awaitable<void> teardown(std::string containerName);
    // Forgets every server first, then stops them one after another.
    boost::asio::awaitable<void> stopAll();

    // The host paths of a container's control and token-proxy sockets, in the per-user runtime
    // folder. The name becomes one path component (escaped where it holds a "/" or starts with
    // "."): an agent names the containers it starts, and its name must not lead elsewhere.
    static std::string controlSocketPath(std::string_view containerName);
    static std::string proxySocketPath(std::string_view containerName);

private:
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MCPApprovalServer>, std::less<>> servers_;
};

} // namespace morvane
