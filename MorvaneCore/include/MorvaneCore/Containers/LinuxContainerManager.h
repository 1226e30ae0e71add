#pragma once

// The session-level owner of Linux containers. Callers speak in logical names; the manager maps
// each to the physical name the engine knows the container by, counts its users, stops it once
// it has stayed without users past its idle timeout, keeps a chat's container while the chat
// waits on background work, runs the stops and restarts of one container one at a time, removes
// a chat's container when the chat goes, and reconciles the disk with the chats that remain.
//
// An actor: its tables live on its strand, and every operation updates them before it first
// suspends, so an idle stop that runs meanwhile sees a container counted as used. Only the
// physical-name table is also read off the strand (`physical`, for backends that name the
// container to the engine), so it alone sits behind a mutex. Lives in a shared_ptr; idle timers
// hold it weakly and do nothing once it is gone.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Containers/ContainerEngine.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Platform/IdleTimers.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class OneShotEvent;
class SettingsStore;

class LinuxContainerManager final : public morvane::ContainerManager,
                                    public ClaudeCodeBackend::ContainerManager,
                                    public std::enable_shared_from_this<LinuxContainerManager> {
public:
    // Called with the logical name after a shared control container has been removed.
    using OnSharedContainerRemoved = std::function<boost::asio::awaitable<void>(std::string)>;
    // The logical name and the host's address on the container's network.
    using Started = ContainerEngine::Started;

    // Naming. Every name this build creates ends with the channel suffix, and disk
    // reconciliation removes only names that do.
    static constexpr std::string_view channelSuffix = "-canary";
    static constexpr std::array<std::string_view, 4> nonReleaseSuffixes = {"-local", "-canary", "-beta",
                                                                           "-rc"};
    static constexpr std::string_view sharedControlContainerName = "morvane-control-canary";
    static constexpr std::string_view claudeControlContainerName = "morvane-control-claude-canary";
    static constexpr std::string_view codexControlContainerName = "morvane-control-codex-canary";
    static constexpr std::string_view xaiControlContainerName = "morvane-control-xai-canary";
    static constexpr std::string_view opencodeControlContainerName = "morvane-control-opencode-canary";
    static constexpr std::string_view openclawControlContainerName = "morvane-control-openclaw-canary";
    static constexpr std::string_view hermesControlContainerName = "morvane-control-hermes-canary";
    static constexpr std::string_view cursorControlContainerName = "morvane-control-cursor-canary";
    // Generic first, then one per agent family; `allSharedControlContainerNames()` gives them
    // as strings.
    static constexpr std::array<std::string_view, 8> sharedControlContainerNames = {
        sharedControlContainerName, claudeControlContainerName,   codexControlContainerName,
        xaiControlContainerName,    opencodeControlContainerName, openclawControlContainerName,
        hermesControlContainerName, cursorControlContainerName};
    // The per-family names: each gets a physical name with a drawn word the first time it is
    // started in this process.
    static constexpr std::array<std::string_view, 7> randomizedControlNames = {
        claudeControlContainerName,   codexControlContainerName,    xaiControlContainerName,
        opencodeControlContainerName, openclawControlContainerName, hermesControlContainerName,
        cursorControlContainerName};
    static const std::array<std::string_view, 118> funWords;

    static constexpr double defaultIdleTimeoutSeconds = 900;
    // Polls of `teardown` waiting for a chat's processes to end: every 200 ms, 600 s at most.
    static constexpr std::uint64_t teardownPollNanos = 200'000'000;
    static constexpr int teardownMaxPolls = 3000;
    // A recovery waits for the container's users in the same steps, then probes it at most
    // three times, 2.5 s apart, before it restarts it.
    static constexpr std::uint64_t recoveryPollNanos = 200'000'000;
    static constexpr int recoveryMaxPolls = 3000;
    static constexpr int recoveryProbes = 3;
    static constexpr std::uint64_t recoveryProbePauseNanos = 2'500'000'000;

    // The agent tools' update, run in each running shared container as its root. The versions
    // are pinned to those this build is tested with (the tests' Node packages pin the same), and
    // an update counts only when the tools report them.
    static constexpr std::string_view pinnedCodexVersion = "0.177.3";
    static constexpr std::string_view pinnedClaudeCodeVersion = "2.1.348";
    static const std::map<std::string, std::string>& agentCLIUpdateEnvironment();
    static const std::vector<std::string>& agentCLIUpdateCommand();
    static const std::vector<std::string>& agentCLIVersionCommand();

    // "morvane-" + the session's short form in lower case + the channel suffix: the logical and
    // physical name of the chat's own container.
    static std::string containerName(const SessionID& session);
    // The shared control container a backend's chats use; with `split`, one per agent family.
    static std::string sharedContainerName(BackendID backend, bool split);
    static bool ownsContainer(std::string_view name);
    static bool isRandomizedControlName(std::string_view name);
    // "Claude", "Codex", …; "Shared" for the generic name and every other one.
    static std::string controlTypeLabel(std::string_view logicalName);
    // One of `funWords`, drawn uniformly from the system's random source.
    static std::string randomFunWord();
    static std::string physicalControlName(std::string_view word);

    // `settings` must outlive the manager; it is read at each exec. Idle timers and teardown's
    // polls are measured on `clock` (steady timers when none is given).
    static std::shared_ptr<LinuxContainerManager>
    create(boost::asio::any_io_executor executor, std::shared_ptr<ContainerEngine> engine,
           const SettingsStore& settings, OnSharedContainerRemoved onSharedContainerRemoved = {},
           std::shared_ptr<MonotonicClock> clock = nullptr);

    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };
    LinuxContainerManager(ConstructionKey, boost::asio::any_io_executor executor,
                          std::shared_ptr<ContainerEngine> engine, const SettingsStore& settings,
                          OnSharedContainerRemoved onSharedContainerRemoved,
                          std::shared_ptr<MonotonicClock> clock);
    ~LinuxContainerManager() override;
    LinuxContainerManager(const LinuxContainerManager&) = delete;
    LinuxContainerManager& operator=(const LinuxContainerManager&) = delete;

    // Starts or reuses the container and counts one user of it, whether or not the start
    // succeeds (a failed start gives the use back at once and arms the idle timer). Waits for a
    // stop or restart of the same name that is under way. Throws the engine's `ContainerError`
    // unchanged. The answer names the logical name, never the physical one.
    boost::asio::awaitable<Started> ensureRunningWithGateway(ContainerSpec spec);
    // Gives back one use; arms the idle timer when none is left.
    boost::asio::awaitable<void> finished(std::string name);
    // Whether the engine has the container running.
    boost::asio::awaitable<bool> isRunning(std::string name) override;
    // Stops the container, keeping its disk and its physical name; forgets its users and timeout.
    boost::asio::awaitable<void> stopAgentContainer(std::string name) override;
    // Stops and removes the container and forgets its physical name; true when its disk is gone.
    boost::asio::awaitable<bool> removeAgentContainer(std::string name) override;

    // The store's interface.
    std::shared_ptr<ContainerEngine> engine() override { return engine_; }
    boost::asio::awaitable<void> reconcile(std::vector<SessionID> activeSessions) override;
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID session,
                                                                bool waitForActive) override;
    // Removes every shared control container without users, calling `onSharedContainerRemoved`
    // for each name it removed (whether or not a container of that name existed).
    boost::asio::awaitable<void> teardownShared() override;
    // Removes every shared control container without users (calling `onSharedContainerRemoved`
    // for each) and the cached tree of the default image, so the next start pulls it afresh. A
    // container in use is spared: removing it would end its chats' runs.
    boost::asio::awaitable<void> recreateShared() override;
    // Restarts each shared container without users from the last settings the engine
    // recorded for it (one stopped for idleness starts again), one after the other and in turn
    // with the other stops and restarts of the same container.
    boost::asio::awaitable<void> restartShared() override;
    // Updates the agent tools in each running shared container, holding it as a user meanwhile;
    // one result per running container, in the shared order.
    boost::asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() override;
    // The control panel's state of the shared containers, walked in the shared order under
    // their physical names.
    boost::asio::awaitable<ControlContainerStatus> controlContainerStatus() override;
    boost::asio::awaitable<std::vector<SharedControlContainer>> controlContainers() override;
    boost::asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage() override;
    boost::asio::awaitable<std::optional<ContainerDownloadProgress>> controlDownloadProgress() override;
    boost::asio::awaitable<ImageUpdateStatus> checkImageUpdate();
    boost::asio::awaitable<void> reclaimMemoryNow();
    boost::asio::awaitable<void> holdForBackgroundWait(SessionID session) override;
    boost::asio::awaitable<void> releaseBackgroundWait(SessionID session) override;

    // The Claude Code backend's interface.
    std::vector<std::string> allSharedControlContainerNames() const override;
    boost::asio::awaitable<std::string> ensureRunning(ContainerSpec spec) override;
    // Runs a process in the container. A process started this way is no user of the container.
    // In a shared control container each process gets the per-session memory limit when one is
    // set. Throws `ContainerError::notRunning` (with the physical name) when the engine runs no
    // such container.
    boost::asio::awaitable<std::shared_ptr<ProcessHandle>> exec(std::string name, std::string workdir,
                                                                std::map<std::string, std::string> env,
                                                                std::vector<std::string> argv,
                                                                std::optional<std::int64_t> uid,
                                                                std::optional<std::int64_t> gid) override;
    // Any thread.
    std::string physical(const std::string& name) const override;
    // Any thread; the bookkeeping itself runs on the strand, after what was asked of the
    // manager before.
    void finishBookkeeping(const std::string& name) override;
    boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(std::string physicalName) override;
    boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(std::string physicalName) override;
    // Restarts the container once it is idle and its control plane failed three probes; one
    // recovery per name at a time, a second request returning at once. A container in use is
    // never restarted: the recovery gives up after 600 s of users, or when users come.
    boost::asio::awaitable<void> requestControlPlaneRecovery(std::string name) override;

    // Tests only: where the words of physical control names come from.
    void setWordSourceForTesting(std::function<std::string()> source);

    // The bodies that run on the strand, and the strand's background tasks.
    struct Bodies;

private:
    void checkOnStrand() const;
    // On the strand.
    std::string materializePhysical(const std::string& name);
    void finishOnStrand(const std::string& name);
    void armIdleTimer(const std::string& name);
    void cancelIdleTimer(const std::string& name);
    std::int64_t activeCount(const std::string& name) const;
    // Forgets the users, the timer and the timeout of a container that is being stopped or
    // removed.
    void forgetUse(const std::string& name);
    void forgetPhysical(const std::string& name);
    std::uint64_t idleTimeoutNanos(const std::string& name) const;

    boost::asio::any_io_executor strand_;
    std::shared_ptr<ContainerEngine> engine_;
    const SettingsStore& settings_;
    OnSharedContainerRemoved onSharedContainerRemoved_;
    std::shared_ptr<MonotonicClock> clock_;
    std::function<std::string()> wordSource_;

    // On the strand.
    std::map<std::string, std::int64_t> active_;
    std::map<std::string, double> idleTimeouts_;
    IdleTimers idleTimers_;
    std::set<std::string> pinned_;
    // The last stop or restart queued per name; set once it has finished.
    std::map<std::string, std::shared_ptr<OneShotEvent>> pendingLifecycle_;
    std::set<std::string> recoveryPending_;

    mutable std::mutex physicalMutex_;
    std::map<std::string, std::string> physicalNames_;
};

} // namespace morvane
