/*
 * Builds JSON texts in the OCI runtime format from plain input structs. bundleConfig describes a
 * whole container with its process, mounts, namespaces, limits and call filter, while
 * processConfig describes a single process. The identity map functions lay out user and group
 * ranges in the form that bundleConfig writes as its mappings. Nothing is kept between calls, and
 * no function here touches the host.
 */
#include "MorvaneCore/Containers/OCIBundle.h"

#include <algorithm>

#include <boost/json.hpp>

namespace morvane::oci {

namespace json = boost::json;

namespace {

// The capabilities a container's root usually gets from a runtime: enough to install packages
// and change users, nothing that reaches the host (the user namespace confines them further).
constexpr const char* capabilities[] = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
    "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
    "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
    "CAP_KILL",    "CAP_AUDIT_WRITE",
};

// Calls a container's root has no business making even inside its namespaces: the kernel
// keyring is not namespaced (its keys would be shared with the host), eBPF and perf events
// expose kernel memory and other processes, module and kexec calls replace the kernel,
// handle-based opens escape bind mounts, and userfaultfd is the usual tool for widening
// kernel races. Mounts need no entry: the kernel lets a user namespace mount only in the mount
// namespaces it owns.
constexpr const char* deniedCalls[] = {
    "keyctl",          "add_key",     "request_key",  "bpf",           "perf_event_open",   "kexec_load",
    "kexec_file_load", "init_module", "finit_module", "delete_module", "open_by_handle_at", "userfaultfd",
    "swapon",          "swapoff",     "reboot",       "acct",          "lookup_dcookie",    "iopl",
    "ioperm",
};

// Takes the constant arrays above as well as string vectors. The JSON array holds its own copies,
// so the list need not outlive it.
json::array strings(const auto& list) {
    json::array out;
    for (const auto& s : list)
        out.emplace_back(json::string_view(s));
    return out;
}

json::array ranges(const std::vector<IdentityMap::Range>& list) {
    json::array out;
    for (const auto& r : list)
        out.push_back(json::object{{"containerID", r.containerID}, {"hostID", r.hostID}, {"size", r.size}});
    return out;
}

// Maps one container ID to a chosen host ID and the rest onto the block at `base`. With
// containerID 1000, hostID 1000, base 100000 and count 65536 it gives {0, 100000, 1000}, {1000,
// 1000, 1} and {1001, 101001, 64535}. Host ID 101000 stays unused, so the other IDs map just as
// they would without the split. The kernel refuses overlapping ranges, so hostID must not fall
// into the other two.
std::vector<IdentityMap::Range> split(std::uint32_t containerID, std::uint32_t hostID, std::uint32_t base,
                                      std::uint32_t count) {
    std::vector<IdentityMap::Range> out;
    // An ID past the block needs no hole: the block stays whole and the single ID is added to it.
    if (containerID >= count) {
        out.push_back({0, base, count});
        out.push_back({containerID, hostID, 1});
        return out;
    }
    // The kernel refuses ranges of length zero, so ID 0 gets no range before it and ID count - 1
    // none after it.
    if (containerID > 0) out.push_back({0, base, containerID});
    out.push_back({containerID, hostID, 1});
    if (containerID + 1 < count)
        out.push_back({containerID + 1, base + containerID + 1, count - containerID - 1});
    return out;
}

json::object mount(std::string_view destination, std::string_view type, std::string_view source,
                   std::initializer_list<const char*> options) {
    json::array opts;
    for (const char* o : options)
        opts.emplace_back(o);
    return {{"destination", destination}, {"type", type}, {"source", source}, {"options", std::move(opts)}};
}

// Allows by default and makes the listed calls fail with errno 1 (EPERM) instead of killing the
// caller, so programs that merely probe for them carry on. The two extra architectures bring
// 32-bit and x32 calls under the same list.
json::object seccomp() {
    json::array names = strings(deniedCalls);
    return {{"defaultAction", "SCMP_ACT_ALLOW"},
            {"architectures", json::array{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}},
            {"syscalls", json::array{json::object{
                             {"names", std::move(names)}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 1}}}}};
}

} // namespace

// Equals containerIdentityMap without a mapped user: container root becomes hostIDBase on the
// host.
IdentityMap baseIdentityMap() {
    IdentityMap map;
    map.uids.push_back({0, hostIDBase, containerIDCount});
    map.gids.push_back({0, hostIDBase, containerIDCount});
    return map;
}

IdentityMap containerIdentityMap(const std::optional<RuntimeMappedUser>& mappedUser) {
    return containerIdentityMap(mappedUser, hostIDBase, hostIDBase, containerIDCount);
}

IdentityMap containerIdentityMap(const std::optional<RuntimeMappedUser>& mappedUser, std::uint32_t uidBase,
                                 std::uint32_t gidBase, std::uint32_t count) {
    IdentityMap map;
    if (!mappedUser) {
        map.uids.push_back({0, uidBase, count});
        map.gids.push_back({0, gidBase, count});
        return map;
    }
    // Users and groups are split separately, so the two lists can differ in length, for instance
    // with container UID 1000 and GID 0.
    map.uids = split(mappedUser->containerUID, mappedUser->hostUID, uidBase, count);
    map.gids = split(mappedUser->containerGID, mappedUser->hostGID, gidBase, count);
    return map;
}

// Ensures there is a PATH: the one in `env` wins, then the image's, then a fixed default. Nothing
// else is taken from `imageEnv`. An empty "PATH=" counts as set.
std::vector<std::string> processEnvironment(const std::vector<std::string>& env,
                                            const std::vector<std::string>& imageEnv) {
    std::vector<std::string> out = env;
    const auto isPath = [](const std::string& entry) { return entry.starts_with("PATH="); };
    if (std::none_of(out.begin(), out.end(), isPath)) {
        const auto image = std::find_if(imageEnv.begin(), imageEnv.end(), isPath);
        out.push_back(image != imageEnv.end()
                          ? *image
                          : "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    }
    return out;
}

std::string bundleConfig(const BundleInputs& in) {
    json::array caps = strings(capabilities);
    // `in.env` is passed as both environments, so without a PATH in it the default is used. With
    // noNewPrivileges, setuid programs and file capabilities gain the process nothing.
    json::object process{
        {"terminal", false},
        {"user", json::object{{"uid", 0}, {"gid", 0}}},
        {"args", strings(in.args)},
        {"env", strings(processEnvironment(in.env, in.env))},
        {"cwd", "/"},
        {"noNewPrivileges", true},
        {"capabilities", json::object{{"bounding", caps}, {"effective", caps}, {"permitted", caps}}},
    };

    // The runtime mounts in list order, so /dev has to precede /dev/pts, /dev/shm and /dev/mqueue;
    // coming later, its tmpfs would hide them.
    json::array mounts{
        mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
        mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
        mount("/dev/pts", "devpts", "devpts",
              {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"}),
        mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
        mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
        mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
        mount("/tmp", "tmpfs", "tmpfs", {"nosuid", "nodev", "mode=1777"}),
    };
    // With an empty path there is no bind and the root filesystem's own file, if it has one, stays
    // visible.
    if (!in.resolvConf.empty())
        mounts.push_back(
            mount("/etc/resolv.conf", "bind", in.resolvConf, {"rbind", "ro", "nosuid", "nodev"}));
    // Added last so that a bind below /tmp or /dev lands on top of the tmpfs there instead of
    // under it.
    for (const auto& m : in.mounts) {
        json::object entry = mount(m.containerPath, "bind", m.hostPath, {"rbind", m.readOnly ? "ro" : "rw"});
        mounts.push_back(std::move(entry));
    }

    // Stays empty when memoryBytes is 0, and `resources` then gets no memory entry, which means no
    // memory limit.
    json::object memory;
    if (in.memoryBytes > 0) {
        memory["limit"] = static_cast<std::int64_t>(in.memoryBytes);
        // No swap beyond the limit: a container over it is killed instead of swapping the host.
        memory["swap"] = static_cast<std::int64_t>(in.memoryBytes);
    }
    // The quota is the period times the CPU count, so 2 CPUs may use twice the period in each
    // period; a count below 1 is taken as 1. The device rule names no type or number and so denies
    // every device by default.
    json::object resources{
        {"devices", json::array{json::object{{"allow", false}, {"access", "rwm"}}}},
        {"pids", json::object{{"limit", pidsLimit}}},
        {"cpu", json::object{{"quota", static_cast<std::int64_t>(std::max(in.cpus, 1) * cpuPeriodMicros)},
                             {"period", cpuPeriodMicros}}},
    };
    if (!memory.empty()) resources["memory"] = std::move(memory);
    if (!in.cpuLimit) resources.erase("cpu");

    // The ID mappings take effect through the "user" entry in the namespace list. Entries without
    // a path ask for new namespaces rather than joining existing ones.
    json::object linux{
        {"uidMappings", ranges(in.identities.uids)},
        {"gidMappings", ranges(in.identities.gids)},
        {"namespaces", json::array{json::object{{"type", "pid"}}, json::object{{"type", "network"}},
                                   json::object{{"type", "ipc"}}, json::object{{"type", "uts"}},
                                   json::object{{"type", "mount"}}, json::object{{"type", "cgroup"}},
                                   json::object{{"type", "user"}}}},
        {"seccomp", seccomp()},
        {"maskedPaths", json::array{"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys",
                                    "/proc/latency_stats", "/proc/timer_list", "/proc/timer_stats",
                                    "/proc/sched_debug", "/proc/scsi", "/sys/firmware"}},
        {"readonlyPaths",
         json::array{"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}},
    };

    // Without `limits` everything gathered in `resources` is dropped, the process count and device
    // rule included, and a given cgroupsPath is ignored too.
    if (in.limits) linux["resources"] = std::move(resources);
    if (in.limits && !in.cgroupsPath.empty()) linux["cgroupsPath"] = in.cgroupsPath;

    json::object config{
        {"ociVersion", "1.0.2"},
        {"process", std::move(process)},
        {"root", json::object{{"path", in.rootfs}, {"readonly", false}}},
        {"hostname", in.hostname},
        {"mounts", std::move(mounts)},
        {"linux", std::move(linux)},
    };
    return json::serialize(config);
}

// Unlike the bundle's process this one runs under the configured user and group, lists no
// capabilities and can take its PATH from the image. An empty workdir becomes "/", as the format
// demands an absolute path.
std::string processConfig(const RuntimeProcessConfig& config, const std::vector<std::string>& imageEnv) {
    json::object process{
        {"terminal", false},
        {"user", json::object{{"uid", config.uid}, {"gid", config.gid}}},
        {"args", strings(config.argv)},
        {"env", strings(processEnvironment(config.env, imageEnv))},
        {"cwd", config.workdir.empty() ? std::string("/") : config.workdir},
        {"noNewPrivileges", true},
    };
    return json::serialize(process);
}

} // namespace morvane::oci
