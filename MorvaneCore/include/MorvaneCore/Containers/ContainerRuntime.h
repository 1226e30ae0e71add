#pragma once

// The platform layer under `LinuxContainerEngine`: what it needs of the program that really runs
// containers. `RuncContainerRuntime` drives Debian's runc; tests of the engine pass a fake.
//
// Every operation may be called from any thread; awaitables complete on the awaiting
// coroutine's executor. Blocking work (runc, mounts) runs off the caller's executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/IdentityMap.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"

namespace morvane {

class ProcessHandle;

// A host folder bound into the container.
struct RuntimeMount {
    std::string hostPath;
    std::string containerPath;
    bool readOnly = false;
    friend bool operator==(const RuntimeMount&, const RuntimeMount&) = default;
};

// A host Unix socket that processes in the container reach at `guestPath`. The runtime listens
// on its own private end and connects to `hostPath` afresh for each connection, so the host
// server may start (or restart) after the container.
struct RuntimeSocketRelay {
    std::string hostPath;
    std::string guestPath; // under "/run/morvane/"
    friend bool operator==(const RuntimeSocketRelay&, const RuntimeSocketRelay&) = default;
};

// A container user that stands for the owner of the host files bound into it: files it writes
// through the mounts belong to that host user.
struct RuntimeMappedUser {
    std::uint32_t containerUID = 0;
    std::uint32_t containerGID = 0;
    std::uint32_t hostUID = 0;
    std::uint32_t hostGID = 0;
    friend bool operator==(const RuntimeMappedUser&, const RuntimeMappedUser&) = default;
};

struct RuntimeContainerConfig {
    std::string name;
    // The image's unpacked tree (shared by every container of the image, never written) and
    // the container's own writable layer over it; both folders exist.
    std::string imageTree;
    std::string upperDir;
    std::string workDir;
    // The container's main process; runs as container root in "/".
    std::vector<std::string> initArgs;
    // The image's environment ("KEY=value"), given to the main process and to every exec that
    // does not bring its own PATH.
    std::vector<std::string> imageEnv;
    int cpus = 1;
    std::uint64_t memoryBytes = 0;
    std::vector<RuntimeMount> mounts;
    std::vector<RuntimeSocketRelay> relays;
    std::optional<RuntimeMappedUser> mappedUser;
};

struct RuntimeProcessConfig {
    std::vector<std::string> argv;
    std::vector<std::string> env; // "KEY=value"
    std::string workdir = "/";
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // A limit of this process (and what it starts) alone, inside the container's own.
    std::optional<std::uint64_t> memoryLimitBytes;
};

// One reading of a container's control group.
struct ContainerStatistics {
    struct Memory {
        std::uint64_t usageBytes = 0;
        std::uint64_t limitBytes = 0;
    };
    std::optional<std::uint64_t> cpuUsageMicros;
    std::optional<Memory> memory;
    // Processes the kernel killed for lack of memory in the container's group.
    std::optional<std::int64_t> oomKills;
};

class ContainerRuntime {
public:
    virtual ~ContainerRuntime() = default;

    // Why containers cannot run on this machine (naming what is missing), or nothing. Probed
    // once; later calls answer the same.
    virtual boost::asio::awaitable<std::optional<std::string>> unsupportedReason() = 0;
    // The ids the image trees are unpacked with (container id → host id).
    virtual IdentityMap imageIdentityMap() const = 0;
    // The host's address as containers see it on their network.
    virtual std::string gatewayAddress() const = 0;

    // Creates and starts the container; its main process runs when this returns. Throws
    // `std::runtime_error` whose text says what failed (runc's own error included); nothing of
    // the container is left behind then.
    virtual boost::asio::awaitable<void> start(RuntimeContainerConfig config) = 0;
    // Kills and deletes the container, its network and relays, and unmounts its layer; the
    // writable layer's files stay. Never throws; a container it does not know is no error.
    virtual boost::asio::awaitable<void> stop(std::string name) = 0;
    // A process in the running container. Throws `std::runtime_error` when it cannot start.
    virtual boost::asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name,
                                                                        RuntimeProcessConfig config) = 0;
    // Nothing when the container is not running or its group cannot be read.
    virtual boost::asio::awaitable<std::optional<ContainerStatistics>> statistics(std::string name) = 0;
    // The memory the container should be kept to, reclaiming above it (the balloon's target).
    // Ignored for a container that is not running.
    virtual boost::asio::awaitable<void> setMemoryTarget(std::string name, std::uint64_t bytes) = 0;
    // Force-deletes what an earlier run of the application left: containers, mounts, networks.
    virtual boost::asio::awaitable<void> removeLeftovers() = 0;

    // Unpacks an image's layers into `targetDir` (which must not exist) with ownership moved
    // through `ids` (container id → host id), as `OCILayerUnpacker::unpack` does and with its
    // errors; a failed unpack leaves no `targetDir`. By default that unpacker, on a thread of
    // its own; a runtime whose ids only it may give files to unpacks where it can.
    virtual boost::asio::awaitable<void> unpackLayers(std::vector<OCILayer> layers, std::string targetDir,
                                                      IdentityMap ids);
    // Deletes the tree at `path` (files of the containers' ids included); whether nothing is
    // left there. Never throws. By default a recursive delete right where it is awaited, so
    // callers await it off their strands.
    virtual boost::asio::awaitable<bool> removeTree(std::string path);
};

} // namespace morvane
