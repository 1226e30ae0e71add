#pragma once

// The host's side of the exec agent: the small program of ours that is each container's first
// process and starts processes in it on request, much faster than a `runc exec` per process.
// The host hands it the new process's standard streams as file descriptors over the agent's
// Unix socket, so output flows straight from the process to the host.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerRuntime.h"

namespace morvane {

class ProcessHandle;

struct ExecAgentClient {
    // Where the agent lives inside a container, and where it listens there.
    static constexpr std::string_view guestBinaryPath = "/.morvane/exec-agent";
    static constexpr std::string_view guestSocketDir = "/run/morvane-exec";
    static constexpr std::string_view guestSocketPath = "/run/morvane-exec/agent.sock";

    // The agent program built with this application.
    static std::string binaryPath();
    // The agent's argument vector that runs `init` as the container's main process; with
    // `listenFd`, the agent accepts on that inherited listening socket instead of binding one.
    static std::vector<std::string> initArgv(const std::vector<std::string>& init,
                                             std::optional<int> listenFd = std::nullopt);

    // Called with the process's host pid before it runs, when the process must go into a
    // control group of its own (a per-process memory limit); throws to refuse the start.
    using PlaceProcess = std::function<void(pid_t hostPid)>;

    // Starts a process through the agent listening at `hostSocketPath`. The handle's
    // `processID()` is the pid inside the container. Throws `std::runtime_error` when the agent
    // cannot be reached or the process cannot start.
    static boost::asio::awaitable<std::shared_ptr<ProcessHandle>> spawn(boost::asio::any_io_executor executor,
                                                                        std::string hostSocketPath,
                                                                        RuntimeProcessConfig config,
                                                                        PlaceProcess place);
};

} // namespace morvane
