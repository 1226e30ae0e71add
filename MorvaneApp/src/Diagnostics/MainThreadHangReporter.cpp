/*
 * Detects a stalled main thread by the time since it last answered a ping. A timer on the
 * watchdog's thread queues a call to the main thread, which posts the answer back to the
 * watchdog's loop. When the silence reaches the threshold, a further thread samples the stacks and
 * posts its result to the same loop. Ticks, answers and results are all handled on that one loop,
 * so the state they share needs no lock.
 */
#include "Diagnostics/MainThreadHangReporter.h"

#include <unistd.h>

#include <QObject>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Diagnostics/HangReports.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string tenths(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

// The watchdog's state lives on its own thread, which runs `io_`; the main thread only
// answers pings and posts the answer back. The main thread owns the object: it is destroyed
// there, after the watchdog's thread has ended, so that neither side's calls outlive it.
class MainThreadHangReporter::Watchdog {
public:
    explicit Watchdog(const Options& options) : options_(options), pinger_(std::make_unique<QObject>()) {
        lastPong_ = Clock::now();
        next_ = lastPong_ + options_.interval;
        // The first wait must be pending before the thread starts, because run() returns at once
        // when the loop has no work.
        scheduleTick();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Watchdog() {
        io_.stop();
        // Joined before the samplers because captureHang() adds to samplers_ on this thread; after
        // the join nothing else touches the vector.
        thread_.join();
        // Samplings post their end into the stopped loop, which drops it.
        for (std::thread& sampler : samplers_)
            sampler.join();
    }

private:
    void scheduleTick() {
        timer_.expires_at(next_);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error) return;
            // Counted from the planned time and not from now, so late handling does not add up to
            // a drift. Ticks that were missed follow one another at once.
            next_ += options_.interval;
            tick();
            scheduleTick();
        });
    }

    void tick() {
        // At most one ping is outstanding, so a blocked main thread does not find a pile of them
        // later. Until it answers, further ticks only measure the silence.
        if (!pingInFlight_) {
            pingInFlight_ = true;
            QMetaObject::invokeMethod(
                pinger_.get(), [this] { asio::post(io_, [this] { pong(); }); }, Qt::QueuedConnection);
            return;
        }
        // Measured from the last answer, not from the unanswered ping. With the defaults, an
        // answer at 0.2 s and a ping at 1.0 s, the ticks at 2.0 and 3.0 s see 1.8 and 2.8 s, and
        // the one at 4.0 s sees 3.8 s and reports.
        const double silent = secondsBetween(lastPong_, Clock::now());
        if (silent < std::chrono::duration<double>(options_.hangThreshold).count()) return;
        if (hangStart_) return;
        // Set even when the report limit is reached, so the recovery is still logged.
        hangStart_ = lastPong_;
        captureHang(silent);
    }

    void pong() {
        pingInFlight_ = false;
        lastPong_ = Clock::now();
        if (!hangStart_) return;
        // The exchange clears the start, which lets the next hang be reported. lastPong_ already
        // holds the new answer: from 0.2 s to 7.2 s is logged as 7.0 s.
        const double hang = secondsBetween(*std::exchange(hangStart_, std::nullopt), lastPong_);
        logError(LogCategory::hang, "Main thread recovered after " + tenths(hang) + "s hang");
    }

    void captureHang(double silent) {
        if (reportsThisRun_ >= options_.maxReportsPerRun) return;
        // Counted before the outcome is known, so a failed sampling uses up one of the run's
        // reports too.
        ++reportsThisRun_;
        const std::filesystem::path directory = hangReportsDirectory();
        const std::filesystem::path report = directory / hangReportFileName(std::chrono::system_clock::now());
        logError(LogCategory::hang,
                 "Main thread unresponsive for " + tenths(silent) + "s — sampling to " + report.string());
        // Sampling blocks for as long as its snapshots take; on a thread of its own it leaves the
        // loop free to notice the recovery meanwhile.
        samplers_.emplace_back([this, directory, report] {
            StackSample sample = sampleStacks(::getpid(), report, options_.sampler);
            asio::post(io_, [this, directory, report, sample] { finishSample(directory, report, sample); });
        });
    }

    void finishSample(const std::filesystem::path& directory, const std::filesystem::path& report,
                      const StackSample& sample) {
        switch (sample.outcome) {
        case StackSample::Outcome::written:
            logError(LogCategory::hang, "Hang sample written to " + report.string());
            break;
        case StackSample::Outcome::failed:
            logError(LogCategory::hang,
                     "Hang sample failed (exit " + std::to_string(sample.exitStatus) + ")");
            break;
        case StackSample::Outcome::notLaunched:
            logError(LogCategory::hang,
                     "Could not launch " + options_.sampler.program.string() + ": " + sample.error);
            return;
        case StackSample::Outcome::noReport:
            logError(LogCategory::hang,
                     "Could not write the hang report " + report.string() + ": " + sample.error);
            return;
        }
        // Reached only when every snapshot was started, whether or not one exited with an error.
        pruneHangReports(directory, options_.keptReports);
    }

    const Options options_;
    // Declared before timer_ and pinger_ so that it is destroyed after them: the timer is bound to
    // this loop, and pings still queued on pinger_ would post into it.
    asio::io_context io_;
    asio::steady_timer timer_{io_};
    Clock::time_point next_;
    // Lives on the main thread: the pings are queued calls on it.
    std::unique_ptr<QObject> pinger_;
    std::thread thread_;
    std::vector<std::thread> samplers_;
    Clock::time_point lastPong_;
    bool pingInFlight_ = false;
    // While a hang is reported: the last answer before it.
    std::optional<Clock::time_point> hangStart_;
    int reportsThisRun_ = 0;
};

MainThreadHangReporter& MainThreadHangReporter::shared() {
    // Never destroyed: its thread runs until the process ends.
    static MainThreadHangReporter* reporter = new MainThreadHangReporter();
    return *reporter;
}

MainThreadHangReporter::MainThreadHangReporter() : MainThreadHangReporter(Options()) {}
MainThreadHangReporter::MainThreadHangReporter(Options options) : options_(std::move(options)) {}
MainThreadHangReporter::~MainThreadHangReporter() = default;

void MainThreadHangReporter::start() {
    if (watchdog_) return;
    // The watchdog's QObject belongs to the thread that creates it, so the thread calling this is
    // the one that gets watched.
    watchdog_ = std::make_unique<Watchdog>(options_);
}

} // namespace morvane
