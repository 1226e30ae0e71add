// MorvaneVMAgent: answers the host from inside a guest. Listens on the virtual socket (port
// MORVANE_AGENT_PORT, else 2035); on that port of the IPv4 address given as `--tcp <address>`
// for a guest reached through the emulator's user network, serving only connections from
// `--tcp-peer <address>` (else the user network's host address); or on a Unix socket given as
// `--socket <path>` or by MORVANE_AGENT_SOCKET for a guest that is a local process.
// The accessibility port (2036) is served beside it the same way; a local-process guest names its
// Unix socket with `--accessibility-socket <path>` or MORVANE_AGENT_ACCESSIBILITY_SOCKET.
// With `--key-file <path>`, each connection must open with the key that file holds (read anew
// for each one): behind the emulator's forwards, any process of the host arrives from the one
// peer address, and only the host that booted the guest knows its key.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AccessibilityListener.h"
#include "AgentListener.h"
#include "AgentLog.h"
#include "GuestReadiness.h"
#include "VMAgentCore/AgentWire.h"

namespace {

// A command's standard streams are placed on 0, 1 and 2; started with one of them closed, the
// agent would hand out a pipe there and the placing would clobber it.
void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

int main(int argc, char** argv) {
    using namespace morvane::vmagent;
    ::signal(SIGPIPE, SIG_IGN);
    keepStandardDescriptorsOpen();

    std::string socketPath;
    std::string tcpAddress;
    // The forwarding host's addresses: those given, else both the emulator's user network may
    // deliver its forwards from.
    std::vector<std::string> tcpPeers;
    if (const char* fromEnvironment = std::getenv("MORVANE_AGENT_SOCKET")) socketPath = fromEnvironment;
    std::string accessibilitySocketPath;
    std::string keyFile;
    constexpr const char* usage = "usage: MorvaneVMAgent [--socket <path> | --tcp <address> [--tcp-peer "
                                  "<address>]...] [--key-file <path>]";
    if (const char* fromEnvironment = std::getenv("MORVANE_AGENT_ACCESSIBILITY_SOCKET"))
        accessibilitySocketPath = fromEnvironment;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option(argv[i]);
        if (option == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
            continue;
        }
        if (option == "--accessibility-socket" && i + 1 < argc) {
            accessibilitySocketPath = argv[++i];
            continue;
        }
        if (option == "--tcp" && i + 1 < argc) {
            tcpAddress = argv[++i];
            continue;
        }
        if (option == "--tcp-peer" && i + 1 < argc) {
            tcpPeers.emplace_back(argv[++i]);
            continue;
        }
        if (option == "--key-file" && i + 1 < argc && *argv[i + 1] != '\0') {
            keyFile = argv[++i];
            continue;
        }
        agentLog(usage);
        return 2;
    }
    if (tcpPeers.empty()) tcpPeers = {AgentListener::userNetworkHost, AgentListener::namespaceNetworkHost};
    std::vector<std::uint32_t> allowedPeers;
    std::string peerList;
    for (const std::string& peer : tcpPeers) {
        in_addr allowed{};
        if (!tcpAddress.empty() && ::inet_pton(AF_INET, peer.c_str(), &allowed) != 1) {
            agentLog(usage);
            return 2;
        }
        allowedPeers.push_back(allowed.s_addr);
        peerList += (peerList.empty() ? "" : " and ") + peer;
    }
    if (!tcpAddress.empty() && !socketPath.empty()) {
        agentLog(usage);
        return 2;
    }

    const std::uint32_t port = AgentWire::listenPort(std::getenv("MORVANE_AGENT_PORT"));
    const std::string version = std::to_string(AgentWire::version);
    const std::string where = !tcpAddress.empty()
                                  ? "tcp " + tcpAddress + ":" + std::to_string(port) + " for " + peerList
                              : socketPath.empty() ? "vsock port " + std::to_string(port)
                                                   : "unix socket " + socketPath;
    agentLog("MorvaneVMAgent protocol v" + version + " starting on " + where +
             (keyFile.empty() ? "" : ", connections opening with the key in " + keyFile));
    const GuestReadiness readiness = currentReadiness();
    agentLog("readiness: accessibility=" + flag(readiness.accessibility) + " screenRecording=" +
             flag(readiness.screenRecording) + " postEvent=" + flag(readiness.postEvent));

    int fd = -1;
    auto transport = AgentListener::Transport::unixSocket;
    if (!tcpAddress.empty()) {
        transport = AgentListener::Transport::tcp;
        if (const auto error = AgentListener::listenTcp(tcpAddress, port, fd)) {
            agentLog("FATAL: " + error->text());
            return 1;
        }
    } else if (socketPath.empty()) {
        transport = AgentListener::Transport::vsock;
        fd = morvane_vsock_listen(port, AgentListener::backlog);
        if (fd < 0) {
            const AgentError error{"vsock listen(:" + std::to_string(port) + ")", -fd};
            agentLog("FATAL: " + error.text() +
                     " — is this running inside a macOS guest VM? (AF_VSOCK fails ENODEV on a host)");
            return 1;
        }
    } else if (const auto error = AgentListener::listenUnix(socketPath, fd)) {
        agentLog("FATAL: " + error->text());
        return 1;
    }

    startAccessibilityListener(transport, accessibilitySocketPath, tcpAddress, allowedPeers, keyFile);
    static AgentListener listener(fd, transport, allowedPeers, keyFile);
    std::thread([] { listener.run(); }).detach();
    for (;;)
        ::pause();
}
