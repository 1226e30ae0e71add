#pragma once

// The background monitors of one chat: a shell command whose standard output lines are events,
// or a WebSocket whose inbound messages are events, kept running outside the agent's turns.
// Events are collected into batches and handed to the chat's monitor sink, which delivers each
// as a new turn; a monitor ends when its source ends, its time-out lapses, it produces too many
// events, or the chat shuts down, and every end but the last is announced the same way.
//
// Part of the backend actor: its state lives on the backend's strand, every member but `takeRun`
// and `call` must be used there, and the tasks it starts (pumps, time-outs, flushes, deliveries)
// hold it weakly. One monitor's deliveries go to the sink one at a time, in the order they were
// taken, whatever the sink's own pace.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Backends/OrchestrationCallbacks.h"

namespace morvane {

class ProcessHost;
class SettingsStore;

// Where command monitors run: the session's container when it has a running one, else the
// host in the worktree.
struct ClaudeMonitorSpawnContext {
    std::optional<std::string> containerName;
    std::optional<ContainerSpec> cspec;
    std::string workdir;
    std::map<std::string, std::string> env;
    std::optional<std::int64_t> uid;
    std::optional<std::int64_t> gid;

    // The context of a run: its container's workdir, environment and ids, else its worktree.
    static ClaudeMonitorSpawnContext of(std::optional<std::string> activeContainerName,
                                        const std::optional<ContainerSpec>& container,
                                        const std::string& worktree);
};

class ClaudeMonitors : public std::enable_shared_from_this<ClaudeMonitors> {
public:
    using ContainerManager = ClaudeCodeBackend::ContainerManager;
    // The permission prompt a source passes before it starts: a command as a "Bash" call of it,
    // a WebSocket as a network call ("WebFetch") of its URL.
    using Gate = std::function<boost::asio::awaitable<MCPToolRecords::Reply>(MCPToolRecords::ApprovalCall)>;

    static constexpr std::size_t maxRunning = 8;
    static constexpr std::int64_t maxEvents = 200;
    static constexpr std::uint64_t batchingDelayNanos = 400'000'000ULL;
    static constexpr std::int64_t defaultTimeoutMs = 300'000;
    static constexpr std::int64_t minTimeoutMs = 1'000;
    static constexpr std::int64_t maxTimeoutMs = 3'600'000;
    static constexpr std::uint64_t treeGraceNanos = 3'000'000'000ULL;
    static constexpr std::size_t labelCharacters = 60;

    // `strand` is the backend's; `processHost` and `settings` must outlive this object.
    static std::shared_ptr<ClaudeMonitors> create(boost::asio::any_io_executor strand,
                                                  ProcessHost& processHost,
                                                  std::shared_ptr<ContainerManager> containerManager,
                                                  const SettingsStore& settings);
    // Whatever still runs is stopped without notice.
    ~ClaudeMonitors();

    // The time-out a call asks for: the default when absent, else within the bounds.
    static std::int64_t effectiveTimeoutMs(std::optional<std::int64_t> requested);
    // The first non-empty line of the trimmed command, cut to `labelCharacters` and "…".
    static std::string commandLabel(const std::string& command);

    // A new run's sink and spawn context, from any executor; running monitors deliver through
    // the new sink.
    boost::asio::awaitable<void> takeRun(MonitorEventSink sink, ClaudeMonitorSpawnContext context);
    // The tool's reply to one call, from any executor: hops onto the strand. Never throws.
    boost::asio::awaitable<std::string> call(MCPToolRecords::MonitorCall call, Gate gate);
    // Ends every monitor without notice, its source stopped and its container use given back;
    // later calls are refused and nothing more is delivered.
    boost::asio::awaitable<void> teardownMonitors();
    // Whether any monitor is running: what a finished run reports as waiting on the background.
    bool hasActiveMonitors() const;

    // Tests only: a shorter wait before a batch is delivered.
    void setBatchingDelayForTesting(std::uint64_t nanos) { batchingDelay_ = nanos; }

    struct MonitorRun;
    struct Bodies;

private:
    ClaudeMonitors(boost::asio::any_io_executor strand, ProcessHost& processHost,
                   std::shared_ptr<ContainerManager> containerManager, const SettingsStore& settings);

    void checkOnStrand() const;

    boost::asio::any_io_executor strand_;
    ProcessHost& processHost_;
    std::shared_ptr<ContainerManager> containerManager_;
    const SettingsStore& settings_;

    std::map<std::string, std::shared_ptr<MonitorRun>> activeMonitors_;
    std::uint64_t monitorSeq_ = 0;
    // Calls between their checks and their registration, counted against the limit.
    std::size_t arming_ = 0;
    std::optional<ClaudeMonitorSpawnContext> spawnContext_;
    MonitorEventSink sink_;
    bool tornDown_ = false;
    std::uint64_t batchingDelay_ = batchingDelayNanos;
};

} // namespace morvane
