#pragma once

// The daemon's socket: every accepted connection of the daemon's own user is one lease holder,
// served one JSON line at a time (PowerHelperProtocol.h); its lease goes back when it ends.
// Connections of other users are closed before they are read.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FullWakeCoordinator.h"
#include "MorvanePowerProtocol/PowerHelperProtocol.h"

namespace morvane::powerhelper {

class PowerHelperServer {
public:
    // Serves on `listenFd`, a listening stream socket that the server owns from now on.
    PowerHelperServer(int listenFd, FullWakeCoordinator& coordinator);
    ~PowerHelperServer();
    PowerHelperServer(const PowerHelperServer&) = delete;
    PowerHelperServer& operator=(const PowerHelperServer&) = delete;

    // Serves until SIGTERM, SIGINT or SIGHUP, then gives every lease back; those signals must be
    // blocked in every thread before it is called. Returns the exit status.
    int run();

private:
    struct Connection {
        FullWakeCoordinator::Lease lease;
        MorvanePowerHelperProtocol::LineReader reader;
    };

    void accept();
    // False when the connection is done with.
    bool serve(int fd, Connection& connection);
    void close(int fd);

    int listenFd_;
    FullWakeCoordinator& coordinator_;
    const uid_t owner_;
    FullWakeCoordinator::Lease nextLease_ = 1;
    std::map<int, Connection> connections_;
};

// A listening socket bound at `path`, mode 0600, or why there is none. A socket at `path` that
// still accepts belongs to a daemon already running, and is left alone; a stale one is replaced;
// anything else there is refused.
int listenAt(const std::filesystem::path& path, std::string& failure);

} // namespace morvane::powerhelper
