#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Process/ProcessStallConfig.h"
#include "MorvaneCore/Process/StallResolution.h"

namespace morvane {

class ProcessHandle;

// Watches one supervised process and says when it looks stalled (no output, no CPU, no disk
// traffic for long enough) and again when it recovers or exits, so that the user can be asked
// whether to stop it. It only reports: it never signals the process.
//
// Two tasks run on a strand over the handle's executor: the sampling loop and a watcher of the
// process's end. Both hold the monitor only weakly until they begin: a monitor released before
// then is never watched; once running, the loop keeps it alive until it finishes and the exit
// watcher until the process ends (or `cancel()`).
//
// Modes. Output mode applies when no sampler is given or when `outputIdleCounts` is true: a
// stall needs the output silent for `idleThresholdNanos` and `lowCPUSustainNanos` of quiet
// samples. Otherwise (quiet-only mode) a stall needs max(idleThresholdNanos,
// lowCPUSustainNanos) of quiet samples, whatever the output does. A sample is quiet unless its
// CPU delta per interval reaches `cpuFractionThreshold` or its disk-byte delta reaches
// `ioByteThreshold`; a reading that went down counts as no activity.
//
// Callbacks are awaited on the monitor's strand, one sample at a time; `onResolve(exited)` may
// run while `onStall` is still suspended, so both must tolerate that. Exactly one `onStall`
// precedes each resolution, and nothing is delivered once `cancel()` returned.
class ProcessStallMonitor : public std::enable_shared_from_this<ProcessStallMonitor> {
public:
    // A running total (CPU nanoseconds, disk bytes). Empty when not sampled.
    using Sampler = std::function<std::uint64_t()>;
    // Whole seconds since the last output.
    using StallCallback = std::function<boost::asio::awaitable<void>(std::int64_t secondsSinceOutput)>;
    using ResolveCallback = std::function<boost::asio::awaitable<void>(StallResolution)>;

    // Where the monitor's time comes from: the uptime clock that stamps output activity, and a
    // sleep that returns early (without throwing) when the monitor is cancelled.
    struct Clock {
        std::function<std::uint64_t()> nowNanos;
        std::function<boost::asio::awaitable<void>(std::uint64_t nanos)> sleep;

        static Clock uptime();
    };

    // Stores the arguments; starts nothing.
    static std::shared_ptr<ProcessStallMonitor> create(std::shared_ptr<ProcessHandle> handle,
                                                       ProcessStallConfig config, Sampler cpuSampler,
                                                       Sampler ioSampler, bool outputIdleCounts,
                                                       StallCallback onStall, ResolveCallback onResolve,
                                                       Clock clock = Clock::uptime());

    // Starts the sampling loop and the exit watcher; returns at once. Later calls do nothing.
    void start();
    // Stops the monitor; no callback starts after this, even with a stall outstanding.
    void cancel();

    ProcessStallMonitor(const ProcessStallMonitor&) = delete;
    ProcessStallMonitor& operator=(const ProcessStallMonitor&) = delete;
    ~ProcessStallMonitor();

private:
    struct TaskSlot;

    ProcessStallMonitor(std::shared_ptr<ProcessHandle> handle, ProcessStallConfig config, Sampler cpuSampler,
                        Sampler ioSampler, bool outputIdleCounts, StallCallback onStall,
                        ResolveCallback onResolve, Clock clock);

    boost::asio::awaitable<void> runLoop();
    boost::asio::awaitable<void> watchExit();
    boost::asio::awaitable<void> conclude(StallResolution resolution);
    boost::asio::awaitable<void> deliverStall(std::int64_t seconds);
    boost::asio::awaitable<void> deliverResolve(StallResolution resolution);
    std::shared_ptr<TaskSlot> spawn(boost::asio::awaitable<void> (ProcessStallMonitor::*body)());
    void cancelTask(const std::shared_ptr<TaskSlot>& task);

    const std::shared_ptr<ProcessHandle> handle_;
    const ProcessStallConfig config_;
    const Sampler cpuSampler_;
    const Sampler ioSampler_;
    const bool outputIdleCounts_;
    const StallCallback onStall_;
    const ResolveCallback onResolve_;
    const Clock clock_;
    const boost::asio::any_io_executor strand_;

    std::mutex lock_;
    std::shared_ptr<TaskSlot> loopTask_;
    std::shared_ptr<TaskSlot> exitTask_;
    bool started_ = false;
    bool finished_ = false;
    bool alerted_ = false;
};

} // namespace morvane
