// morvane-power-helper: keeps the machine awake while the desktop application holds a lease.
//
//   morvane-power-helper [--socket PATH] [--state PATH] [--sleep-tool PATH]
//
// Started by systemd's socket activation it serves the socket handed over; otherwise it listens
// at PATH (by default the user's runtime folder's socket of the service). Sleep is held off by a
// logind inhibitor unless --sleep-tool names a tool that sets the machine's sleep setting
// itself; then --state's recovery file puts a setting back that a crash left changed.

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FullWakeCoordinator.h"
#include "LogindSleepControl.h"
#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "PowerHelperServer.h"
#include "ToolSleepControl.h"

namespace {

using namespace morvane;
using namespace morvane::powerhelper;

int usage(const std::string& problem) {
    std::cerr << "morvane-power-helper: " << problem << "\n"
              << "usage: morvane-power-helper [--socket PATH] [--state PATH] [--sleep-tool PATH]\n";
    return 2;
}

std::optional<std::filesystem::path> runtimeFile(const std::string& suffix) {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (!folder || folder[0] != '/') return std::nullopt;
    return std::filesystem::path(folder) / (MorvanePowerHelperConstants::serviceName() + suffix);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> socketPath, statePath;
    std::optional<std::string> sleepTool;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return usage(std::string(option) + " needs a value");
        if (option == "--socket")
            socketPath = argv[++i];
        else if (option == "--state")
            statePath = argv[++i];
        else if (option == "--sleep-tool")
            sleepTool = argv[++i];
        else
            return usage("unknown option " + std::string(option));
    }
    if (!statePath) statePath = runtimeFile(".state");
    if (!statePath) return usage("XDG_RUNTIME_DIR is not set: give --state");

    // Read from a descriptor by the server, so that a stop is served between two requests.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<SleepControl> control;
    if (sleepTool)
        control = std::make_unique<ToolSleepControl>(*sleepTool);
    else
        control = std::make_unique<LogindSleepControl>();
    // Before the socket is served: a setting left behind by a crash is put back first.
    FullWakeCoordinator coordinator(*control, *statePath);

    int listenFd = -1;
    bool ownsSocketFile = false;
    const int handedOver = socketPath ? 0 : sd_listen_fds(1);
    if (handedOver > 0) {
        if (handedOver != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0)
            return usage("systemd must hand over exactly one listening Unix stream socket");
        listenFd = SD_LISTEN_FDS_START;
    } else {
        if (!socketPath && !MorvanePowerHelperConstants::userSocketPath().empty())
            socketPath = MorvanePowerHelperConstants::userSocketPath();
        if (!socketPath) return usage("XDG_RUNTIME_DIR is not set: give --socket");
        std::string failure;
        listenFd = listenAt(*socketPath, failure);
        if (listenFd < 0) {
            std::cerr << "morvane-power-helper: " << failure << "\n";
            return 1;
        }
        ownsSocketFile = true;
    }

    int status = 0;
    {
        PowerHelperServer server(listenFd, coordinator);
        sd_notify(0, "READY=1");
        status = server.run();
    }
    if (ownsSocketFile) ::unlink(socketPath->c_str());
    return status;
}
