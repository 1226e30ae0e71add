#pragma once

#include <optional>
#include <string>

namespace morvane {

// This device's preferred IPv4 address, for pairing payloads and the addresses given to peers.
struct LANAddress {
    // The first address of an interface whose name begins with "en" (wired Ethernet by the
    // system's naming: enp…, eno…, ens…), else the first of any other interface, in the
    // system's order; only interfaces that are up and not loopback, never a link-local
    // (169.254.x.x) address. Nothing when there is none or the interfaces cannot be read.
    // No state; any thread. Answers for the network namespace of the calling thread.
    static std::optional<std::string> primaryIPv4();
};

} // namespace morvane
