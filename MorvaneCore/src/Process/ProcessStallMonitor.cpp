/*
 * Watches a running process and reports when it seems stalled and when that ends. Two coroutines
 * share one strand: runLoop samples CPU, I/O and output silence at a fixed interval, and watchExit
 * waits for the process to end. They meet in finished_ and alerted_, which are guarded by lock_
 * because start() and cancel() may come from other threads. A stall is reported once per episode,
 * and resolved either by renewed activity or by the exit. Callbacks are awaited with the lock
 * released.
 */
#include "MorvaneCore/Process/ProcessStallMonitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/ActivityClock.h"
#include "MorvaneCore/Process/ProcessHandle.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;

// Growth of a running total since the last reading; a total that fell (a member of the tree
// exited) shows no activity rather than wrapping around to a huge delta.
std::uint64_t growth(std::uint64_t previous, std::uint64_t current) {
    return current >= previous ? current - previous : 0;
}

} // namespace

// One of the monitor's two tasks. The signal lives here, outside the coroutine, because a
// cancellation may be posted from any thread after the coroutine has already ended.
struct ProcessStallMonitor::TaskSlot {
    asio::cancellation_signal signal;
};

ProcessStallMonitor::Clock ProcessStallMonitor::Clock::uptime() {
    Clock clock;
    clock.nowNanos = [] { return uptimeNanos(); };
    // Returns normally when cancelled too, so whoever awaits it must check for cancellation
    // itself.
    clock.sleep = [](std::uint64_t nanos) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(nanos));
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::exception&) {
            // Cancelled: the caller looks at why it woke.
        }
    };
    return clock;
}

// Ownership by shared_ptr is required: spawn() uses weak_from_this(), which yields an empty
// pointer for an object not held by one, and the tasks would then end at once.
std::shared_ptr<ProcessStallMonitor> ProcessStallMonitor::create(std::shared_ptr<ProcessHandle> handle,
                                                                 ProcessStallConfig config,
                                                                 Sampler cpuSampler, Sampler ioSampler,
                                                                 bool outputIdleCounts, StallCallback onStall,
                                                                 ResolveCallback onResolve, Clock clock) {
    return std::shared_ptr<ProcessStallMonitor>(new ProcessStallMonitor(
        std::move(handle), config, std::move(cpuSampler), std::move(ioSampler), outputIdleCounts,
        std::move(onStall), std::move(onResolve), std::move(clock)));
}

ProcessStallMonitor::ProcessStallMonitor(std::shared_ptr<ProcessHandle> handle, ProcessStallConfig config,
                                         Sampler cpuSampler, Sampler ioSampler, bool outputIdleCounts,
                                         StallCallback onStall, ResolveCallback onResolve, Clock clock)
    : handle_(std::move(handle)), config_(config), cpuSampler_(std::move(cpuSampler)),
      ioSampler_(std::move(ioSampler)), outputIdleCounts_(outputIdleCounts), onStall_(std::move(onStall)),
      onResolve_(std::move(onResolve)), clock_(std::move(clock)),
      strand_(asio::make_strand(handle_->executor())) {}

ProcessStallMonitor::~ProcessStallMonitor() = default;

void ProcessStallMonitor::start() {
    std::lock_guard guard(lock_);
    // A monitor runs at most once: a second start() does nothing, and neither does one that
    // follows cancel().
    if (started_ || finished_) return;
    started_ = true;
    loopTask_ = spawn(&ProcessStallMonitor::runLoop);
    exitTask_ = spawn(&ProcessStallMonitor::watchExit);
}

void ProcessStallMonitor::cancel() {
    std::shared_ptr<TaskSlot> loop, exit;
    {
        std::lock_guard guard(lock_);
        // Set before the signals are posted, so a loop that wakes in between sees it and stops,
        // and a watchExit that completes late finds it set and delivers no resolution.
        finished_ = true;
        // Moving the slots out makes a repeated cancel() harmless, since cancelTask ignores null.
        loop = std::move(loopTask_);
        exit = std::move(exitTask_);
    }
    cancelTask(loop);
    cancelTask(exit);
}

std::shared_ptr<ProcessStallMonitor::TaskSlot>
ProcessStallMonitor::spawn(asio::awaitable<void> (ProcessStallMonitor::*body)()) {
    auto task = std::make_shared<TaskSlot>();
    std::weak_ptr<ProcessStallMonitor> weak = weak_from_this();
    // The completion handler holds the task as well, so the signal outlives the coroutine bound to
    // its slot even after loopTask_ or exitTask_ has been cleared.
    asio::co_spawn(
        strand_,
        [weak, body]() -> asio::awaitable<void> {
            // The weak pointer matters only until the body starts. From here the coroutine owns
            // the monitor, which therefore stays alive until the body ends through exit or
            // cancel().
            auto self = weak.lock();
            if (!self) co_return;
            co_await ((*self).*body)();
        },
        asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {}));
    return task;
}

void ProcessStallMonitor::cancelTask(const std::shared_ptr<TaskSlot>& task) {
    if (!task) return;
    // A cancellation signal may only be emitted where its task runs.
    asio::post(strand_, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> ProcessStallMonitor::runLoop() {
    // Without any sampler, silence is the only evidence there is, so output mode is forced
    // whatever outputIdleCounts_ says.
    const bool outputMode = (!cpuSampler_ && !ioSampler_) || outputIdleCounts_;
    // In output mode the idle threshold is tested against the silence itself further down, so the
    // streak covers only the sustain time. Otherwise the streak must cover the longer of the two.
    const std::uint64_t requiredQuietNanos =
        outputMode ? config_.lowCPUSustainNanos
                   : std::max(config_.idleThresholdNanos, config_.lowCPUSustainNanos);
    // An interval of 0 is sampled as 1 ns, so that the loop still passes through the timer
    // queue between samples and the CPU fraction never divides by zero.
    const std::uint64_t step = std::max<std::uint64_t>(config_.sampleIntervalNanos, 1);
    // The division rounds down: 10 s of required quiet at a 3 s step gives 3 samples. At least one
    // sample is needed when the step is longer than the quiet time; a required time of 0 gives 0,
    // which the first quiet sample already satisfies.
    const std::uint64_t requiredQuietSamples = step > requiredQuietNanos ? 1 : requiredQuietNanos / step;

    // The first readings are baselines, so CPU time and I/O from before the monitor started do not
    // count as activity.
    std::uint64_t lastCPU = cpuSampler_ ? cpuSampler_() : 0;
    std::uint64_t lastIO = ioSampler_ ? ioSampler_() : 0;
    std::uint64_t quietStreak = 0;

    for (;;) {
        co_await clock_.sleep(step);
        {
            std::lock_guard guard(lock_);
            if (finished_) break;
        }
        // The sleep swallows its cancellation error, so the state has to be asked for explicitly.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            break;

        const std::uint64_t now = clock_.nowNanos();
        const std::uint64_t lastOutput = handle_->lastActivityNanos();

        bool busy = false;
        if (cpuSampler_) {
            const std::uint64_t reading = cpuSampler_();
            // The share is measured against one core and the nominal step: 50 ms of CPU time in a
            // 1 s step is 0.05, and a tree busy on several cores can exceed 1.
            const double fraction = static_cast<double>(growth(lastCPU, reading)) / static_cast<double>(step);
            busy = busy || fraction >= config_.cpuFractionThreshold;
            // Stored even when the sample was quiet, so each comparison covers one interval and
            // slow growth does not add up to a false burst.
            lastCPU = reading;
        }
        if (ioSampler_) {
            const std::uint64_t reading = ioSampler_();
            busy = busy || growth(lastIO, reading) >= config_.ioByteThreshold;
            lastIO = reading;
        }

        bool stalled = false;
        // Output stamped between the two clock reads above lies after `now`; that is no silence.
        const std::uint64_t silence = growth(lastOutput, now);
        // A single busy sample restarts the count, so the quiet samples must be consecutive.
        if (busy) {
            quietStreak = 0;
        } else {
            ++quietStreak;
            // In output mode quiet samplers are not enough; the process must also have printed
            // nothing for the idle threshold. Fresh output makes this false without resetting the
            // streak.
            stalled =
                quietStreak >= requiredQuietSamples && (!outputMode || silence >= config_.idleThresholdNanos);
        }

        if (stalled) {
            bool report = false;
            {
                std::lock_guard guard(lock_);
                // alerted_ stays set for the rest of the episode, so later stalled samples report
                // nothing.
                if (!finished_ && !alerted_) report = alerted_ = true;
            }
            // Whole seconds, rounded down: 12.9 s of silence is reported as 12. Sampling pauses
            // until the callback has finished.
            if (report) co_await deliverStall(static_cast<std::int64_t>(silence / nanosPerSecond));
        } else {
            bool recovered = false;
            {
                std::lock_guard guard(lock_);
                // Reads and clears the flag in one step under the lock, so an episode is resolved
                // once, and a sample with no alert before it delivers nothing.
                recovered = std::exchange(alerted_, false);
            }
            if (recovered) co_await deliverResolve(StallResolution::resumed);
        }
    }
}

asio::awaitable<void> ProcessStallMonitor::watchExit() {
    try {
        co_await handle_->wait();
    } catch (const std::exception&) {
        // Cancelled: `cancel()` ended the watch, and it delivers nothing.
        co_return;
    }
    co_await conclude(StallResolution::exited);
}

// Ends the watch from watchExit. If cancel() set finished_ first, this returns without a callback;
// otherwise a resolution goes out only when a stall had been reported.
asio::awaitable<void> ProcessStallMonitor::conclude(StallResolution resolution) {
    bool wasAlerted = false;
    std::shared_ptr<TaskSlot> loop;
    {
        std::lock_guard guard(lock_);
        if (finished_) co_return;
        finished_ = true;
        wasAlerted = std::exchange(alerted_, false);
        // Only the loop is cancelled. The exit task is the one running this, and cancelling it
        // could cut off the callback below.
        loop = loopTask_;
    }
    cancelTask(loop);
    if (wasAlerted) co_await deliverResolve(resolution);
}

// A callback that fails is its owner's affair; the monitor goes on watching either way.
asio::awaitable<void> ProcessStallMonitor::deliverStall(std::int64_t seconds) {
    // An empty callback is allowed and skipped.
    if (!onStall_) co_return;
    try {
        co_await onStall_(seconds);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::process, "The stall callback failed");
    }
}

asio::awaitable<void> ProcessStallMonitor::deliverResolve(StallResolution resolution) {
    if (!onResolve_) co_return;
    try {
        co_await onResolve_(resolution);
    } catch (const std::exception&) {
        logDroppedError(LogCategory::process, "The stall-resolved callback failed");
    }
}

} // namespace morvane
