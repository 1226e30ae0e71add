#include "AccessibilityListener.h"

#include <thread>

namespace morvane::vmagent {

void startAccessibilityListener(AgentListener::Transport transport, const std::string& unixPath,
                                const std::string& tcpAddress, const std::vector<std::uint32_t>& tcpPeers,
                                const std::string& keyFile) {
    using Transport = AgentListener::Transport;
    int fd = -1;
    std::string where;
    if (transport == Transport::unixSocket) {
        if (unixPath.empty()) return;
        where = "unix socket " + unixPath;
        if (const auto error = AgentListener::listenUnix(unixPath, fd)) {
            agentLog("accessibility port not served: " + error->text());
            return;
        }
    } else if (transport == Transport::tcp) {
        where = "tcp " + tcpAddress + ":" + std::to_string(accessibilityPort);
        if (const auto error = AgentListener::listenTcp(tcpAddress, accessibilityPort, fd)) {
            agentLog("accessibility port not served: " + error->text());
            return;
        }
    } else {
        where = "vsock port " + std::to_string(accessibilityPort);
        fd = morvane_vsock_listen(accessibilityPort, AgentListener::backlog);
        if (fd < 0) {
            agentLog("accessibility port not served: " +
                     AgentError{"vsock listen(:" + std::to_string(accessibilityPort) + ")", -fd}.text());
            return;
        }
    }
    // Lives as long as the process, like the request port's listener.
    auto* listener = new AgentListener(fd, transport, tcpPeers, keyFile);
    listener->serveAccessibilityOnly();
    agentLog("accessibility agent listening on " + where);
    std::thread([listener] { listener->run(); }).detach();
}

} // namespace morvane::vmagent
