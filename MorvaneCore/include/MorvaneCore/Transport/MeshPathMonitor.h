#pragma once

// Watches this device's network path and calls back whenever its signature changes: whether
// the path is usable, which kinds of interface it uses (Wi-Fi, wired Ethernet, cellular, other,
// loopback) and whether it is expensive. The system reports link and address changes over
// rtnetlink; each report recomputes the signature, and only a signature different from the last
// one reported calls `onChange`, so a burst of reports for one change calls it once.
//
// The path: usable ("satisfied") when an interface other than loopback is up, has its carrier
// and holds an address that is neither IPv4 nor IPv6 link-local; it uses the kinds of the
// interfaces that are up with their carrier and an address, loopback included. This system
// knows no metered interfaces, so it is never expensive.
//
// `onChange` runs on a strand of the executor given at construction, with no lock held. The
// netlink socket and the interface list belong to the network namespace of the thread that
// calls `start` (for the application, the only one).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace morvane {

class MeshPathMonitor {
public:
    MeshPathMonitor(boost::asio::any_io_executor executor, std::function<void()> onChange);
    ~MeshPathMonitor();
    MeshPathMonitor(const MeshPathMonitor&) = delete;
    MeshPathMonitor& operator=(const MeshPathMonitor&) = delete;

    // Begins watching and reports the current path once; a second call does nothing.
    void start();
    // Stops watching and forgets the last signature, so that the first path after a new
    // `start` is reported again.
    void stop();

    // The signature of the path as it is now, in the form compared:
    // "<status>|<kinds, comma-separated>|<expensive>", such as "satisfied|wiredEthernet,loopback|false".
    // Reads the interfaces of the calling thread's network namespace.
    static std::string currentSignature();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace morvane
