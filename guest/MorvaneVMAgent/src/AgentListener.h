#pragma once

// The listening socket and its accept loop. A host connects over the virtual socket (only the
// host's context identifier is served) or, through the emulator's user network, over TCP to the
// guest's address (only connections the emulator forwards, which come from its host address, are
// served); a local-process guest and the tests connect over a Unix socket in a folder private to
// the agent's user (only peers of the same user are served).
// Each connection is served on a thread of its own, at most `maxConnections` at once; beyond
// that the next connection waits in the backlog until one ends.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AgentLog.h"

namespace morvane::vmagent {

// The listening AF_VSOCK socket on `port` of any context identifier, or the negated errno.
int morvane_vsock_listen(std::uint32_t port, int backlog);

class AgentListener {
public:
    enum class Transport { vsock, unixSocket, tcp };

    // Where the emulator's user network delivers forwarded connections from: its own gateway, or,
    // for a network that lets the guest out, the gateway slirp4netns gives the emulator's
    // namespace, whose forwards arrive through it.
    static constexpr const char* userNetworkHost = "10.0.2.2";
    static constexpr const char* namespaceNetworkHost = "192.0.2.2";

    static constexpr int backlog = 4;
    static constexpr int maxConnections = 64;

    // Listens on the Unix socket `path`, replacing a stale socket there; refuses when the folder
    // holding it is not the agent user's alone (mode 0700).
    static std::optional<AgentError> listenUnix(const std::string& path, int& fd);

    // Listens on TCP `port` of the IPv4 `address` (one address, never all of them).
    static std::optional<AgentError> listenTcp(const std::string& address, std::uint32_t port, int& fd);

    // For TCP, `tcpPeers` are the IPv4 addresses (network order) whose connections are served.
    // With `keyFile`, a connection is served only once it opened with the key that file holds:
    // behind the emulator's forwards every host process arrives from the one peer address.
    AgentListener(int fd, Transport transport, std::vector<std::uint32_t> tcpPeers = {},
                  std::string keyFile = {})
        : fd_(fd), transport_(transport), tcpPeers_(std::move(tcpPeers)), keyFile_(std::move(keyFile)) {}

    // Connections accepted from now on serve only "ping" and the accessibility operations.
    void serveAccessibilityOnly() { accessibilityOnly_ = true; }

    [[noreturn]] void run();

private:
    bool peerAllowed(int connection, const void* address) const;

    int fd_;
    Transport transport_;
    std::vector<std::uint32_t> tcpPeers_;
    std::string keyFile_;
    bool accessibilityOnly_ = false;
};

} // namespace morvane::vmagent
