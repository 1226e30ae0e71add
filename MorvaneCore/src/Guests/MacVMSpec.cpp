/*
 * Builds guest specs through one factory, which raises CPU count and memory to at least 1, so a
 * request for 0 gives 1. A renamed copy goes through the same factory, and a new field has to be
 * passed on there too.
 */
#include "MorvaneCore/Guests/MacVMSpec.h"

#include <algorithm>

namespace morvane {

MacVMSpec MacVMSpec::make(std::string name, GuestOS os, int cpus, int memoryGiB, std::vector<Mount> mounts,
                          std::optional<std::string> workdir, std::map<std::string, std::string> env,
                          double idleTimeout, std::string sshUser, bool computerUse) {
    MacVMSpec spec;
    spec.name = std::move(name);
    spec.os = os;
    spec.cpus = std::max(cpus, 1);
    spec.memoryGiB = std::max(memoryGiB, 1);
    spec.mounts = std::move(mounts);
    spec.workdir = std::move(workdir);
    spec.env = std::move(env);
    spec.idleTimeout = idleTimeout;
    spec.sshUser = std::move(sshUser);
    spec.computerUse = computerUse;
    return spec;
}

MacVMSpec MacVMSpec::renamed(std::string newName) const {
    return make(std::move(newName), os, cpus, memoryGiB, mounts, workdir, env, idleTimeout, sshUser,
                computerUse);
}

// The first directory that can be entered ends the chain, and the final true keeps a total miss
// from counting as failure. {"/a", "/it's"} gives: cd '/a' 2>/dev/null || cd '/it'\''s'
// 2>/dev/null || true;
std::string MacVMSpec::workdirPrefix(const std::vector<std::string>& candidates) {
    std::string prefix;
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        std::string quoted;
        for (const char c : candidate)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        prefix += "cd '" + quoted + "' 2>/dev/null || ";
    }
    if (prefix.empty()) return prefix;
    return prefix + "true; ";
}

} // namespace morvane
