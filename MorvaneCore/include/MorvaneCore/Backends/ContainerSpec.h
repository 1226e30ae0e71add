#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// How the Linux container that runs an agent is to be started. The session controller builds
// it, the backends hand it on, the container runtime starts or reuses the container from it.
// Its fields are read-only so that the floor of one CPU and one GiB holds for every value;
// the derived copies go through the constructor again.
class ContainerSpec {
public:
    // One host directory shared into the container.
    struct Mount {
        std::string host;      // absolute host path
        std::string container; // absolute path inside the container
        bool readOnly = false;
        friend bool operator==(const Mount&, const Mount&) = default;
    };

    // A map, so that two environments with the same variables compare equal whatever order
    // they were put together in.
    using Environment = std::map<std::string, std::string>;

    // The in-container ends of the two sockets, and the loopback ports inside the container on
    // which bridges expose them: the runtime creates the bridges, the backends point the agent
    // at them, and both read these.
    static constexpr std::string_view controlSocketGuestPath = "/run/morvane/control.sock";
    static constexpr std::string_view proxySocketGuestPath = "/run/morvane/proxy.sock";
    static constexpr std::uint16_t controlBridgePort = 9099;
    static constexpr std::uint16_t proxyBridgePort = 9098;

    // `cpus` and `memoryGiB` below 1 are stored as 1.
    ContainerSpec(std::string name, std::string image, std::vector<Mount> mounts, std::string workdir,
                  Environment env, double idleTimeout, std::string claudeHomeStaging,
                  std::string claudeHomeWritable, bool installGitInterceptor, int cpus, int memoryGiB,
                  std::optional<std::int64_t> runAsUID, std::optional<std::int64_t> runAsGID,
                  std::optional<std::string> controlSocketHostPath,
                  std::optional<std::string> proxySocketHostPath);

    // Containers, their approval servers and their socket files are keyed by the name.
    const std::string& name() const { return name_; }
    const std::string& image() const { return image_; }
    const std::vector<Mount>& mounts() const { return mounts_; }
    const std::string& workdir() const { return workdir_; }
    const Environment& env() const { return env_; }
    // Seconds the container may stay idle before the runtime stops it.
    double idleTimeout() const { return idleTimeout_; }
    // Where inside the container the host user's agent configuration is staged.
    const std::string& claudeHomeStaging() const { return claudeHomeStaging_; }
    // The session's writable agent home; `HOME` in `env` names the same path.
    const std::string& claudeHomeWritable() const { return claudeHomeWritable_; }
    bool installGitInterceptor() const { return installGitInterceptor_; }
    int cpus() const { return cpus_; }
    int memoryGiB() const { return memoryGiB_; }
    const std::optional<std::int64_t>& runAsUID() const { return runAsUID_; }
    const std::optional<std::int64_t>& runAsGID() const { return runAsGID_; }
    // Absent: the container has no control socket (a valid value; a backend that needs the
    // approval server refuses such a run itself).
    const std::optional<std::string>& controlSocketHostPath() const { return controlSocketHostPath_; }
    // Present only when the credential token proxy serves this container.
    const std::optional<std::string>& proxySocketHostPath() const { return proxySocketHostPath_; }

    // A copy whose environment also holds `extra`; `extra` wins for a key both have.
    ContainerSpec mergingEnvironment(const Environment& extra) const;
    // A copy under another container name, everything else kept.
    ContainerSpec renamed(std::string newName) const;

    friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;

private:
    std::string name_;
    std::string image_;
    std::vector<Mount> mounts_;
    std::string workdir_;
    Environment env_;
    double idleTimeout_;
    std::string claudeHomeStaging_;
    std::string claudeHomeWritable_;
    bool installGitInterceptor_;
    int cpus_;
    int memoryGiB_;
    std::optional<std::int64_t> runAsUID_;
    std::optional<std::int64_t> runAsGID_;
    std::optional<std::string> controlSocketHostPath_;
    std::optional<std::string> proxySocketHostPath_;
};

} // namespace morvane
