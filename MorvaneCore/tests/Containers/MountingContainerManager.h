#pragma once

// The real container manager, with extra read-only mounts added to every container it starts:
// the agent image carries the Claude Code and Codex CLIs alone, so tests of another agent mount
// the one they run, and tests that run a CLI by its host path mount that path.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"

namespace morvane::testing {

class MountingContainerManager final : public ClaudeCodeBackend::ContainerManager {
public:
    MountingContainerManager(std::shared_ptr<LinuxContainerManager> manager,
                             std::vector<ContainerSpec::Mount> extra)
        : manager_(std::move(manager)), extra_(std::move(extra)) {}

    std::vector<std::string> allSharedControlContainerNames() const override {
        return manager_->allSharedControlContainerNames();
    }
    boost::asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override {
        std::vector<ContainerSpec::Mount> mounts = spec.mounts();
        mounts.insert(mounts.end(), extra_.begin(), extra_.end());
        ContainerSpec mounted(spec.name(), spec.image(), std::move(mounts), spec.workdir(), spec.env(),
                              spec.idleTimeout(), spec.claudeHomeStaging(), spec.claudeHomeWritable(),
                              spec.installGitInterceptor(), spec.cpus(), spec.memoryGiB(), spec.runAsUID(),
                              spec.runAsGID(), spec.controlSocketHostPath(), spec.proxySocketHostPath());
        co_return co_await manager_->ensureRunning(std::move(mounted));
    }
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name, std::string workdir,
                                                                std::map<std::string, std::string> env,
                                                                std::vector<std::string> argv,
                                                                std::optional<std::int64_t> uid,
                                                                std::optional<std::int64_t> gid) override {
        co_return co_await manager_->exec(std::move(name), std::move(workdir), std::move(env),
                                          std::move(argv), uid, gid);
    }
    std::string physical(const std::string& name) const override { return manager_->physical(name); }
    void finishBookkeeping(const std::string& name) override { manager_->finishBookkeeping(name); }
    boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string physicalName) override {
        co_return co_await manager_->diagnoseKill(std::move(physicalName));
    }
    boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string physicalName) override {
        co_return co_await manager_->probeControlPlane(std::move(physicalName));
    }
    boost::asio::awaitable<void> requestControlPlaneRecovery(std::string name) override {
        co_await manager_->requestControlPlaneRecovery(std::move(name));
    }

private:
    std::shared_ptr<LinuxContainerManager> manager_;
    std::vector<ContainerSpec::Mount> extra_;
};

} // namespace morvane::testing
