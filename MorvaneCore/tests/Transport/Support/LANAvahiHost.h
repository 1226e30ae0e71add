#pragma once

// A machine of the rig made a DNS-SD host: a /run of its own holding a D-Bus system bus and an
// avahi-daemon that serves only the machine's given interface. The machine's own thread is
// moved onto that /run too, so an Avahi client made there (and the thread it starts) reaches
// this daemon and no other, as on a computer of its own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/NetnsRig.h"

namespace morvane::testing {

class LANAvahiHost {
public:
    // Starts the bus and the daemon and waits until the daemon has announced its host name.
    // Throws std::runtime_error with the daemons' logs when they do not come up.
    LANAvahiHost(NetnsRig& rig, NetnsMachine& machine, std::string hostName, std::string interface);

    NetnsMachine& machine() { return machine_; }
    const std::string& hostName() const { return hostName_; }

    // Options that put a command on this host's /run (and so on its bus).
    NetnsSpawnOptions options() const;
    // Runs a command on this host to its end, at most `timeout`.
    NetnsCommandResult run(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A long-running command on this host (avahi-publish).
    std::shared_ptr<NetnsProcess> spawn(const std::vector<std::string>& argv);

    // `avahi-browse -rpt <type>`: the resolved ("=") lines, split at their semicolons.
    std::vector<std::vector<std::string>> browseResolved(const std::string& type);

    // Stops avahi-daemon and starts it again, as a system update would.
    void restartDaemon();

private:
    void startDaemon();

    NetnsMachine& machine_;
    std::string hostName_;
    std::filesystem::path run_;
    std::filesystem::path avahiConfig_;
    std::shared_ptr<NetnsProcess> bus_;
    std::shared_ptr<NetnsProcess> avahi_;
};

} // namespace morvane::testing
