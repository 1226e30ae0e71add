#pragma once

// The OCI runtime configuration (a bundle's config.json) of one container and of one process
// run in it, as runc reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Containers/IdentityMap.h"

namespace morvane::oci {

// Container ids 0…65535 land on this unprivileged host range; no host user of the machine owns it.
inline constexpr std::uint32_t hostIDBase = 100000;
inline constexpr std::uint32_t containerIDCount = 65536;
// Enough for a build with many compilers and test runners, few enough that a fork bomb stops.
inline constexpr std::int64_t pidsLimit = 4096;
inline constexpr std::uint64_t cpuPeriodMicros = 100000;

// Every container id on the base range, for unpacking image trees.
IdentityMap baseIdentityMap();
// The base range with the mapped user (if any) cut out of it and mapped 1:1 onto its host ids.
IdentityMap containerIdentityMap(const std::optional<RuntimeMappedUser>& mappedUser);
// The same cut out of a base range of `count` ids starting at `uidBase`/`gidBase`.
IdentityMap containerIdentityMap(const std::optional<RuntimeMappedUser>& mappedUser, std::uint32_t uidBase,
                                 std::uint32_t gidBase, std::uint32_t count);

struct BundleInputs {
    std::string hostname;
    std::string rootfs; // the mounted overlay
    std::vector<std::string> args;
    std::vector<std::string> env;
    int cpus = 1;
    std::uint64_t memoryBytes = 0;
    IdentityMap identities;
    // Bind mounts after the fixed ones, in order.
    std::vector<RuntimeMount> mounts;
    std::string resolvConf; // host file bound read-only at /etc/resolv.conf; empty for none
    // False where runc can reach no control group of ours: no limits are asked for then.
    bool limits = true;
    // False where the cpu controller is not ours to use (a user's delegated group without it).
    bool cpuLimit = true;
    // The container's group from the hierarchy's root; empty for runc's default.
    std::string cgroupsPath;
};

// config.json of the container.
std::string bundleConfig(const BundleInputs& inputs);

// The process file of `runc exec --process`: it alone carries the environment.
std::string processConfig(const RuntimeProcessConfig& config, const std::vector<std::string>& imageEnv);

// The process's environment: its own, plus the image's PATH when it brings none.
std::vector<std::string> processEnvironment(const std::vector<std::string>& env,
                                            const std::vector<std::string>& imageEnv);

} // namespace morvane::oci
