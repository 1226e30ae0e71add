/*
 * Drives a stall monitor through simulated time and compares what it reports with a log of
 * expected events. A sample moves the stepped clock, applies the activity of that interval to the
 * counters and the fake process, and then polls the loop, so the monitor's coroutines run on the
 * test thread. The activity has to be in place before that poll, because the monitor reads it
 * there. Both callbacks write to a string log stamped with the sample number. The last test uses a
 * real shell and real time instead, and so checks only the order of events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/LineStream.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessStallMonitor.h"
#include "MorvaneCore/Process/ProcessTreeSampler.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t oneSecondNs = 1'000'000'000;

// A timer that never fires by itself; `wake()` ends its wait.
struct WakeGate {
    // Points into the frame of the coroutine that waits, and is null while nobody does, which
    // makes an early or late wake() a no-op.
    asio::steady_timer* timer = nullptr;
    void wake() {
        if (timer) timer->cancel();
    }
};

// Waits until `wake()` or the awaiting task's cancellation; tells which of the two it was.
asio::awaitable<bool> waitAt(WakeGate& gate, const bool& released) {
    // An expiry at the largest time point is never reached, so the wait ends only by cancellation.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    gate.timer = &timer;
    try {
        // A wake() and a cancelled task both surface here as the same aborted-operation exception.
        // The exception therefore cannot tell them apart and is swallowed; the flag behind the
        // reference decides.
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
    }
    // Cleared before the timer leaves scope, so the gate never points at a destroyed timer.
    gate.timer = nullptr;
    // Read after the wait, through the reference: whoever wakes the gate must set the flag first.
    co_return released;
}

// Time that moves only when the test says so. A sleep ends once the clock has passed its
// deadline, or when the sleeping task is cancelled.
class SteppedStallClock {
public:
    explicit SteppedStallClock(std::uint64_t start) : now_(start) {}

    std::uint64_t now() const { return now_; }

    // Both functions capture this, so the clock has to outlive the monitor that holds them.
    ProcessStallMonitor::Clock clock() {
        return {[this] { return now_; }, [this](std::uint64_t nanos) { return sleep(nanos); }};
    }

    void advance(std::uint64_t nanos) {
        now_ += nanos;
        // Cancelling a timer only queues its completion. The sleepers remove themselves from the
        // list when the loop is polled later, so the vector does not change during this loop.
        for (auto* w : sleepers_)
            if (w->deadline <= now_) w->gate.wake();
    }

private:
    struct Sleeper {
        std::uint64_t deadline;
        WakeGate gate;
    };

    asio::awaitable<void> sleep(std::uint64_t nanos) {
        // Lives in the coroutine frame, so its address stays valid in sleepers_ while the sleep is
        // suspended. With the clock at 1000 s and a 5 s sleep the deadline is 1005 s, and one
        // advance of 5 s reaches it exactly.
        Sleeper sleeper{now_ + nanos, {}};
        sleepers_.push_back(&sleeper);
        // A sleep returns normally whether it was woken or cancelled in its wait, so the answer of
        // waitAt is not used.
        const bool unused = false;
        co_await waitAt(sleeper.gate, unused);
        sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
    }

    std::uint64_t now_;
    std::vector<Sleeper*> sleepers_;
};

// A process that exists only for the monitor: its output time and its end are set by the test,
// and any signal sent to it is recorded (the monitor must send none).
class FakeHandle : public ProcessHandle {
public:
    // The creation time counts as the first output, so a process that prints nothing is silent
    // from that moment on.
    FakeHandle(asio::any_io_executor executor, std::int32_t pid, std::uint64_t createdNanos)
        : executor_(std::move(executor)), pid_(pid), lastOutput_(createdNanos) {}

    LineStream& stdoutLines() override { return out_; }
    LineStream& stderrLines() override { return err_; }
    std::int32_t processID() const override { return pid_; }
    asio::awaitable<void> writeLine(std::string) override { co_return; }
    void closeStdin() override {}
    void sendSignal(std::int32_t signal) override { signals.push_back(signal); }
    asio::any_io_executor executor() const override { return executor_; }
    std::uint64_t lastActivityNanos() const override { return lastOutput_; }
    bool supportsHostCPUSampling() const override { return pid_ > 0; }

    // Several tasks may wait at once, each with its own gate. After exit() the call returns at
    // once, without a wait.
    asio::awaitable<ProcessTermination> termination() override {
        if (!exited_) {
            WakeGate gate;
            exitGates_.push_back(&gate);
            co_await waitAt(gate, exited_);
            exitGates_.erase(std::find(exitGates_.begin(), exitGates_.end(), &gate));
            // The wait ended without an exit, so the waiting task was cancelled; returning a
            // termination here would report an end that did not happen.
            if (!exited_) throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return ProcessTermination::exited(0);
    }

    void printLine(std::uint64_t atNanos) { lastOutput_ = atNanos; }
    void exit() {
        // Set before the gates are woken, because the waiters read this flag through a reference
        // to learn why they woke.
        exited_ = true;
        for (auto* gate : exitGates_)
            gate->wake();
    }

    std::vector<std::int32_t> signals;

private:
    asio::any_io_executor executor_;
    std::int32_t pid_;
    std::uint64_t lastOutput_;
    bool exited_ = false;
    std::vector<WakeGate*> exitGates_;
    LineStream out_, err_;
};

// One monitor over a fake process, driven one sample at a time. Events are logged with the
// number of the sample that produced them.
class StallMonitorHarness {
public:
    struct Options {
        ProcessStallConfig config = ProcessStallConfig::defaults();
        bool cpuSampler = true;
        bool ioSampler = true;
        // Passed on to the monitor: when true, silence on the output takes part in the decision,
        // otherwise only the samplers do while there are any.
        bool outputIdleCounts = false;
    };

    explicit StallMonitorHarness(Options options)
        : options_(options), clock_(1000 * oneSecondNs),
          handle_(std::make_shared<FakeHandle>(io_.get_executor(), 4242, clock_.now())) {
        // A sampler left empty tells the monitor that this total cannot be read; the rows without
        // samplers rely on that.
        ProcessStallMonitor::Sampler cpu, diskIO;
        if (options.cpuSampler)
            cpu = [this] {
                ++cpuReads;
                return cpuTotal;
            };
        if (options.ioSampler)
            diskIO = [this] {
                ++ioReads;
                return ioTotal;
            };
        monitor = ProcessStallMonitor::create(
            handle_, options.config, cpu, diskIO, options.outputIdleCounts,
            [this](std::int64_t seconds) { return stalled(seconds); },
            [this](StallResolution r) { return resolved(r); }, clock_.clock());
    }

    ~StallMonitorHarness() {
        // The tests may have released their own pointer while the monitor's tasks still hold it,
        // hence the weak one. It is empty if start() of the harness was not used, and expired once
        // the monitor is gone.
        if (auto m = watched.lock()) m->cancel();
        // Lets the cancelled tasks finish while the clock and the handle they refer to still
        // exist.
        io_.poll();
        EXPECT_TRUE(handle_->signals.empty()) << "the monitor only reports; it never signals";
        // Its strand is on the loop, a later member that would otherwise go before it.
        monitor.reset();
    }

    void start() {
        // Taken before a test can release monitor, so that the object's lifetime stays observable
        // afterwards.
        watched = monitor;
        monitor->start();
        // Runs the tasks up to their first waits, so the first sample finds a sleeper to wake.
        io_.poll();
    }

    // One sample interval passes; `during` runs before the monitor takes the sample.
    void sample(const std::function<void()>& during = {}) {
        ++sampleNumber;
        // Moves time first, so output printed in the callback carries the time of this sample and
        // gives a silence of 0 s. The sleepers woken here do not resume before the poll below. The
        // lower bound of 1 keeps time moving if the interval is zero.
        clock_.advance(std::max<std::uint64_t>(options_.config.sampleIntervalNanos, 1));
        if (during) during();
        io_.poll();
    }
    void samples(int count) {
        for (int i = 0; i < count; ++i)
            sample();
    }

    void poll() { io_.poll(); }
    FakeHandle& handle() { return *handle_; }
    SteppedStallClock& clock() { return clock_; }

    std::shared_ptr<ProcessStallMonitor> monitor;
    std::weak_ptr<ProcessStallMonitor> watched;
    std::vector<std::string> log;
    int sampleNumber = 0;
    // Starts well above zero so that a script can lower the total by 5 s without going below it.
    std::uint64_t cpuTotal = 10 * oneSecondNs;
    std::uint64_t ioTotal = 1u << 20;
    int cpuReads = 0;
    int ioReads = 0;
    // When set, onStall waits here until woken or cancelled.
    WakeGate* stallGate = nullptr;

private:
    asio::awaitable<void> stalled(std::int64_t seconds) {
        log.push_back("stall@" + std::to_string(sampleNumber) + ":" + std::to_string(seconds) + "s");
        if (stallGate) {
            const bool released = false;
            // The gate's flag is a constant false, since the next line is logged both for a wake
            // and for a cancellation.
            co_await waitAt(*stallGate, released);
            log.push_back("stall callback ended");
        }
    }
    asio::awaitable<void> resolved(StallResolution resolution) {
        // An event that comes between two samples carries the number of the last one: an exit
        // after sample 60 is logged as exited@60.
        log.push_back(std::string(rawValue(resolution)) + "@" + std::to_string(sampleNumber));
        co_return;
    }

    Options options_;
    asio::io_context io_;
    // Declared after the loop and before the handle, whose initialiser reads both; members are
    // built in the order of declaration.
    SteppedStallClock clock_;
    std::shared_ptr<FakeHandle> handle_;
};

// What happens within one sample interval.
struct Interval {
    std::int64_t cpuNanos = 0;
    std::int64_t diskBytes = 0;
    enum Output { silent, line, lineAfterClockRead } output = silent;
};

} // namespace

TEST(StallMonitorRules, DecidesStallsAndResolutionsSampleBySample) {
    using Options = StallMonitorHarness::Options;
    const Options quietOnly{};
    const Options outputMode{.outputIdleCounts = true};
    const Options noSamplers{.cpuSampler = false, .ioSampler = false};
    // One 10 s step already exceeds both the 3 s and the 5 s limit, so the first sample has to
    // report.
    const Options longStep{.config = {10 * oneSecondNs, 3 * oneSecondNs, 0.02, 65'536, 5 * oneSecondNs}};
    // 0.02 of 5,000,000,000 ns. The limit itself counts as activity, and one nanosecond less is
    // still quiet, as two of the rows check.
    const std::int64_t twoPercent = 100'000'000; // of one CPU over the 5 s interval

    struct Row {
        const char* fault;
        Options options;
        int samples;
        std::function<Interval(int)> script; // by sample number, from 1
        std::vector<std::string> expected;
    };
    // Apart from the last row a sample is 5 s. A stall needs 60 quiet samples without output mode,
    // so activity at sample 61 makes 62 to 121 quiet and gives stall@121; with no output since the
    // start the silence is then 121 x 5 = 605 s. In output mode, work up to sample 100 leaves 101
    // to 112 as the twelve quiet samples, and the report says 112 x 5 = 560 s.
    const Row rows[] = {
        {"quiet-only: 60 quiet samples stall whatever the output does",
         quietOnly,
         80,
         [](int) { return Interval{.output = Interval::line}; },
         {"stall@60:0s"}},
        {"quiet-only: the report carries the silence since the last output",
         quietOnly,
         80,
         [](int) { return Interval{}; },
         {"stall@60:300s"}},
        {"output mode: 300 s of silence decide once 12 quiet samples passed",
         outputMode,
         130,
         [](int k) { return Interval{.output = k <= 50 ? Interval::line : Interval::silent}; },
         {"stall@110:300s"}},
        {"output mode: long silence still needs 12 quiet samples",
         outputMode,
         130,
         [](int k) { return Interval{.cpuNanos = k <= 100 ? std::int64_t(oneSecondNs) : 0}; },
         {"stall@112:560s"}},
        {"output mode: a line every minute is never a stall",
         outputMode,
         200,
         [](int k) { return Interval{.output = k % 12 == 0 ? Interval::line : Interval::silent}; },
         {}},
        {"no samplers: silence alone decides",
         noSamplers,
         80,
         [](int) { return Interval{}; },
         {"stall@60:300s"}},
        {"no samplers: a line every minute keeps it from stalling",
         noSamplers,
         200,
         [](int k) { return Interval{.output = k % 12 == 0 ? Interval::line : Interval::silent}; },
         {}},
        {"2 % of a CPU resumes; a second quiet period stalls again",
         quietOnly,
         130,
         [=](int k) { return Interval{.cpuNanos = k == 61 ? twoPercent : 0}; },
         {"stall@60:300s", "resumed@61", "stall@121:605s"}},
        {"just under 2 % of a CPU is quiet, and a stall is reported only once",
         quietOnly,
         130,
         [=](int k) { return Interval{.cpuNanos = k == 61 ? twoPercent - 1 : 0}; },
         {"stall@60:300s"}},
        {"65,536 disk bytes resume",
         quietOnly,
         130,
         [](int k) { return Interval{.diskBytes = k == 61 ? 65'536 : 0}; },
         {"stall@60:300s", "resumed@61", "stall@121:605s"}},
        {"65,535 disk bytes are quiet",
         quietOnly,
         130,
         [](int k) { return Interval{.diskBytes = k == 61 ? 65'535 : 0}; },
         {"stall@60:300s"}},
        {"output mode: new output resumes, silence stalls again",
         outputMode,
         130,
         [](int k) { return Interval{.output = k == 61 ? Interval::line : Interval::silent}; },
         {"stall@60:300s", "resumed@61", "stall@121:300s"}},
        {"busy before the stall only delays it",
         quietOnly,
         130,
         [=](int k) { return Interval{.cpuNanos = k == 20 ? twoPercent : 0}; },
         {"stall@80:400s"}},
        {"totals that fall (a member exited) count as no activity",
         quietOnly,
         80,
         [](int k) {
             // Both totals stay positive: 10 s less 5 s of CPU, and 1,048,576 less 524,288 bytes.
             return Interval{.cpuNanos = k == 30 ? -5 * std::int64_t(oneSecondNs) : 0,
                             .diskBytes = k == 40 ? -(1 << 19) : 0};
         },
         {"stall@60:300s"}},
        {"output stamped after the monitor read the clock is no silence",
         outputMode,
         100,
         [](int) { return Interval{.output = Interval::lineAfterClockRead}; },
         {}},
        {"a step longer than the quiet time needs a single sample",
         longStep,
         3,
         [](int) { return Interval{}; },
         {"stall@1:10s"}},
    };

    for (const auto& row : rows) {
        // A new harness for each row, so no quiet time or alert carries over.
        StallMonitorHarness h(row.options);
        h.start();
        for (int k = 1; k <= row.samples; ++k) {
            const Interval interval = row.script(k);
            h.sample([&] {
                // The total is unsigned and the change may be negative; the conversion wraps
                // modulo 2^64, so the sum still comes out as the lower total.
                h.cpuTotal += interval.cpuNanos;
                h.ioTotal += interval.diskBytes;
                if (interval.output == Interval::line) h.handle().printLine(h.clock().now());
                // One nanosecond ahead of the time the monitor will read. Subtracted as unsigned
                // numbers that would be a silence of centuries, and the row would stall as soon as
                // enough quiet samples had passed.
                if (interval.output == Interval::lineAfterClockRead)
                    h.handle().printLine(h.clock().now() + 1);
            });
        }
        EXPECT_EQ(h.log, row.expected) << row.fault;
    }
}

TEST(StallMonitorLifecycle, ExitWhileAlertedIsResolvedOnceAsExited) {
    StallMonitorHarness h({});
    h.start();
    h.samples(60);
    ASSERT_EQ(h.log, std::vector<std::string>{"stall@60:300s"});

    h.handle().exit();
    h.poll();
    // Taken after the poll that delivers the exit. The 100 samples that follow would raise the
    // count if the sampling task were still alive.
    const int readsAtExit = h.cpuReads;
    h.samples(100);
    EXPECT_EQ(h.log, (std::vector<std::string>{"stall@60:300s", "exited@60"}));
    EXPECT_EQ(h.cpuReads, readsAtExit) << "sampling must stop once the process ended";
}

TEST(StallMonitorLifecycle, ExitWithoutAStallDeliversNothing) {
    StallMonitorHarness h({});
    h.start();
    // Half of the 60 quiet samples a stall needs, so there is no alert for the exit to resolve.
    h.samples(30);
    h.handle().exit();
    h.poll();
    const int readsAtExit = h.cpuReads;
    h.samples(100);
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(h.cpuReads, readsAtExit);
}

TEST(StallMonitorLifecycle, CancelSilencesEvenAnOutstandingStall) {
    StallMonitorHarness h({});
    h.start();
    h.samples(60);
    h.monitor->cancel();
    h.poll();
    const int readsAtCancel = h.cpuReads;
    // The process ends after cancel() while its stall is still unresolved, which would otherwise
    // be logged as exited.
    h.handle().exit();
    h.samples(100);
    EXPECT_EQ(h.log, std::vector<std::string>{"stall@60:300s"}) << "no resolution after cancel()";
    EXPECT_EQ(h.cpuReads, readsAtCancel);
}

TEST(StallMonitorLifecycle, MonitorReleasedBeforeItsTasksRunIsNeverWatched) {
    StallMonitorHarness h({});
    // Called on the monitor itself, because start() of the harness would also poll and let the
    // tasks begin.
    h.monitor->start();
    h.monitor.reset(); // before the io_context ran either task
    h.samples(100);
    // Not even a first reading of the counters may happen.
    EXPECT_EQ(h.cpuReads, 0);
    EXPECT_TRUE(h.log.empty());
}

TEST(StallMonitorLifecycle, RunningMonitorOutlivesItsOwnerUntilTheProcessEnds) {
    StallMonitorHarness h({});
    h.start();
    h.monitor.reset();
    h.samples(60);
    EXPECT_EQ(h.log, std::vector<std::string>{"stall@60:300s"});
    // The test holds no owning pointer any more, so the running tasks are what keeps the monitor
    // alive.
    EXPECT_FALSE(h.watched.expired());

    h.handle().exit();
    h.poll();
    EXPECT_EQ(h.log, (std::vector<std::string>{"stall@60:300s", "exited@60"}));
    EXPECT_TRUE(h.watched.expired()) << "nothing may keep the monitor once the process ended";
}

TEST(StallMonitorLifecycle, ExitIsReportedWhileTheStallCallbackIsStillRunning) {
    StallMonitorHarness h({});
    WakeGate gate;
    // Nobody wakes this gate, so the last entry expected below can come only from a cancellation.
    h.stallGate = &gate;
    h.start();
    h.samples(60);
    ASSERT_EQ(h.log, std::vector<std::string>{"stall@60:300s"}); // and still inside onStall

    h.handle().exit();
    h.poll();
    // The exit task delivers at once; ending the sampling task then cuts the stall callback
    // short instead of letting it hold the monitor.
    EXPECT_EQ(h.log, (std::vector<std::string>{"stall@60:300s", "exited@60", "stall callback ended"}));
    h.samples(20);
    EXPECT_EQ(h.log.size(), 3u);
}

TEST(StallMonitorRealChild, SilentTreeIsReportedAndItsEndResolves) {
    // A real child (a shell with two sleeping children) watched the way host commands are:
    // output silence counts and the samplers read the tree. Real time, so the thresholds are
    // short; every wait below is bounded.
    asio::io_context io;
    InMemorySettingsStore settings;
    auto child = ChildProcess::launch({.executable = "/bin/sh",
                                       .args = {"-c", "echo started; sleep 60 & sleep 60 & wait"},
                                       .cwd = "/",
                                       .stdinMode = StdinMode::closed},
                                      io.get_executor(), settings);
    const std::int32_t pid = child->processID();
    ASSERT_GT(pid, 0);

    std::vector<std::string> log;
    // Samples every 20 ms with limits of 100 ms, in place of the minutes the defaults would take.
    const ProcessStallConfig config{20'000'000, 100'000'000, 0.02, 65'536, 100'000'000};
    auto monitor = ProcessStallMonitor::create(
        child, config, [pid] { return hostProcessTreeCPUNanos(pid); },
        [pid] { return hostProcessTreeIOBytes(pid); }, true,
        [&](std::int64_t) -> asio::awaitable<void> {
            log.push_back("stall");
            co_return;
        },
        [&](StallResolution r) -> asio::awaitable<void> {
            log.push_back(std::string(rawValue(r)));
            co_return;
        });
    monitor->start();

    // Runs the loop until the condition holds or 30 s have passed. A single step waits 50 ms at
    // most, so the deadline is checked even when nothing happens; on a time-out the checks after
    // the call fail instead of the test hanging.
    auto runUntil = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(50));
    };
    runUntil([&] { return !log.empty(); });
    EXPECT_EQ(log, std::vector<std::string>{"stall"});

    bool stopped = false;
    asio::co_spawn(io, child->terminateTree(200'000'000), [&](std::exception_ptr) { stopped = true; });
    // The end of the termination task and the monitor's report come from separate coroutines in no
    // fixed order, so both are awaited.
    runUntil([&] { return stopped && log.size() >= 2; });
    EXPECT_EQ(log, (std::vector<std::string>{"stall", "exited"}));
    monitor->cancel();
    // Lets the cancelled tasks finish while the log their callbacks write to still exists.
    io.poll();
}

} // namespace morvane
