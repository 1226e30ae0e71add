// MorvaneVMAgent: answers the host from inside a guest. Listens on the virtual socket (port
// MORVANE_AGENT_PORT, else 2035), or on a Unix socket given as `--socket <path>` or by
// MORVANE_AGENT_SOCKET for a guest that is a local process.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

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
    if (const char* fromEnvironment = std::getenv("MORVANE_AGENT_SOCKET")) socketPath = fromEnvironment;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
            continue;
        }
        agentLog("usage: MorvaneVMAgent [--socket <path>]");
        return 2;
    }

    const std::uint32_t port = AgentWire::listenPort(std::getenv("MORVANE_AGENT_PORT"));
    const std::string version = std::to_string(AgentWire::version);
    agentLog(socketPath.empty()
                 ? "MorvaneVMAgent protocol v" + version + " starting on vsock port " + std::to_string(port)
                 : "MorvaneVMAgent protocol v" + version + " starting on unix socket " + socketPath);
    const GuestReadiness readiness = currentReadiness();
    agentLog("readiness: accessibility=" + flag(readiness.accessibility) + " screenRecording=" +
             flag(readiness.screenRecording) + " postEvent=" + flag(readiness.postEvent));

    int fd = -1;
    if (socketPath.empty()) {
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

    static AgentListener listener(fd, socketPath.empty() ? AgentListener::Transport::vsock
                                                         : AgentListener::Transport::unixSocket);
    std::thread([] { listener.run(); }).detach();
    for (;;)
        ::pause();
}
