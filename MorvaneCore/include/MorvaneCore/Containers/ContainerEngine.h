#pragma once

// The low-level owner of Linux containers: images, root filesystems, running containers and the
// processes in them. `LinuxContainerEngine` is the real one; the defaults here are what a build
// without the container service answers, so that callers written against this interface (the
// store, the manager, their fakes) need override only what they use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ContainerKillDiagnosis.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Containers/ContainerDownloadProgress.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"

namespace morvane {

class ProcessHandle;

class ContainerEngine {
public:
    struct Started {
        std::string name;
        std::string hostGateway; // dotted IPv4 address of the host on the container's network
    };
    struct Captured {
        std::int32_t exitCode = 0;
        std::string output; // the last 60 lines of output, then of errors, joined by "\n"
    };

    virtual ~ContainerEngine();

    // Whether the registry has a newer default image than the one installed; a failed check is
    // `unknown` with its reason, never an exception.
    virtual boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() = 0;
    // One pass of memory reclamation over the running containers. The argument is not used.
    virtual boost::asio::awaitable<void> adjustBalloons(std::int64_t unused) = 0;

    // Operations that create something throw `ContainerError` (by default `unavailable`);
    // the others never throw.
    virtual boost::asio::awaitable<Started> ensureRunning(ContainerSpec spec);
    virtual boost::asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(std::string name, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t> uid, std::optional<std::int64_t> gid,
         std::optional<std::uint64_t> memoryLimitBytes);
    virtual boost::asio::awaitable<std::optional<Captured>>
    runCapturing(std::string name, std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::int64_t uid, std::int64_t gid);
    virtual boost::asio::awaitable<void> stop(std::string name);
    virtual boost::asio::awaitable<bool> restart(std::string name);
    virtual boost::asio::awaitable<bool> remove(std::string name);
    virtual boost::asio::awaitable<bool> isRunning(std::string name);
    virtual boost::asio::awaitable<bool> containerExists(std::string name);
    virtual boost::asio::awaitable<std::vector<std::string>> list();
    virtual boost::asio::awaitable<std::optional<ContainerResourceSample>>
    sampleResourceUsage(std::string name);
    virtual boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string name);
    virtual boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string name);
    // Removes the disks of this build's containers not named in `keepNames`.
    virtual boost::asio::awaitable<void> reconcileDisk(std::set<std::string> keepNames);
    virtual boost::asio::awaitable<void> removeDefaultRootfs();
    virtual boost::asio::awaitable<void> reclaimMemoryNow();
    virtual boost::asio::awaitable<std::optional<ContainerDownloadProgress>> currentDownloadProgress();
};

} // namespace morvane
