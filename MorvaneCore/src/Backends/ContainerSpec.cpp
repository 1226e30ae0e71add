#include "MorvaneCore/Backends/ContainerSpec.h"

#include <algorithm>
#include <utility>

namespace morvane {

ContainerSpec::ContainerSpec(std::string name, std::string image, std::vector<Mount> mounts,
                             std::string workdir, Environment env, double idleTimeout,
                             std::string claudeHomeStaging, std::string claudeHomeWritable,
                             bool installGitInterceptor, int cpus, int memoryGiB,
                             std::optional<std::int64_t> runAsUID, std::optional<std::int64_t> runAsGID,
                             std::optional<std::string> controlSocketHostPath,
                             std::optional<std::string> proxySocketHostPath)
    : name_(std::move(name)), image_(std::move(image)), mounts_(std::move(mounts)),
      workdir_(std::move(workdir)), env_(std::move(env)), idleTimeout_(idleTimeout),
      claudeHomeStaging_(std::move(claudeHomeStaging)), claudeHomeWritable_(std::move(claudeHomeWritable)),
      installGitInterceptor_(installGitInterceptor), cpus_(std::max(cpus, 1)),
      memoryGiB_(std::max(memoryGiB, 1)), runAsUID_(runAsUID), runAsGID_(runAsGID),
      controlSocketHostPath_(std::move(controlSocketHostPath)),
      proxySocketHostPath_(std::move(proxySocketHostPath)) {}

ContainerSpec ContainerSpec::mergingEnvironment(const Environment& extra) const {
    Environment merged = env_;
    for (const auto& [key, value] : extra)
        merged.insert_or_assign(key, value);
    return ContainerSpec(name_, image_, mounts_, workdir_, std::move(merged), idleTimeout_,
                         claudeHomeStaging_, claudeHomeWritable_, installGitInterceptor_, cpus_, memoryGiB_,
                         runAsUID_, runAsGID_, controlSocketHostPath_, proxySocketHostPath_);
}

ContainerSpec ContainerSpec::renamed(std::string newName) const {
    ContainerSpec copy = *this;
    copy.name_ = std::move(newName);
    return copy;
}

} // namespace morvane
