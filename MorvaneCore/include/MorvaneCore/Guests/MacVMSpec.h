#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Guests/GuestOS.h"

namespace morvane {

// What a chat asks of the guest runtime when it wants its guest running.
struct MacVMSpec {
    // A host folder shared into the guest.
    struct Mount {
        std::string host;
        std::string name;
        bool readOnly = false;
        // The folder also appears inside the guest at its host path.
        bool recreateHostPath = false;
        std::optional<std::string> guestPath;
        friend bool operator==(const Mount&, const Mount&) = default;
    };

    std::string name;
    GuestOS os = GuestOS::macOS;
    int cpus = 1;
    int memoryGiB = 1;
    std::vector<Mount> mounts;
    std::optional<std::string> workdir;
    std::map<std::string, std::string> env;
    double idleTimeout = 0; // seconds
    std::string sshUser;
    bool computerUse = false;

    // Every field given; a CPU count or memory size below 1 becomes 1.
    static MacVMSpec make(std::string name, GuestOS os, int cpus, int memoryGiB, std::vector<Mount> mounts,
                          std::optional<std::string> workdir, std::map<std::string, std::string> env,
                          double idleTimeout, std::string sshUser, bool computerUse);
    // The same guest under another name (through `make`, so the bounds apply again).
    MacVMSpec renamed(std::string newName) const;

    // A shell prefix that enters the first candidate directory that exists: "cd '<path>'
    // 2>/dev/null" for each non-empty candidate (a quotation mark inside written '\''), joined by
    // " || ", then " || true; ". Empty when no candidate is.
    static std::string workdirPrefix(const std::vector<std::string>& candidates);

    friend bool operator==(const MacVMSpec&, const MacVMSpec&) = default;
};

} // namespace morvane
