#pragma once

// A watchdog that notices when the interface thread stays silent for 3 seconds, samples the
// process's stacks into a report while the hang lasts, and logs when it answers again.
//
// The watchdog runs on a thread of its own and pings the main thread (the thread that calls
// `start`, whose Qt event loop answers) once a second; the main thread's only work is one tiny
// queued call per ping. A hang is reported once, however long it lasts, and at most three per
// run; the report folder keeps the ten newest files. Everything goes to the log ("hang").

#include <chrono>
#include <memory>

#include "Diagnostics/StackSampler.h"

namespace morvane {

class MainThreadHangReporter {
public:
    struct Options {
        std::chrono::milliseconds interval{1000};
        // Silence of the main thread that counts as a hang.
        std::chrono::milliseconds hangThreshold{3000};
        int maxReportsPerRun = 3;
        std::size_t keptReports = 10;
        StackSamplerOptions sampler;
    };

    // The one reporter of the application, never destroyed.
    static MainThreadHangReporter& shared();

    MainThreadHangReporter();
    explicit MainThreadHangReporter(Options options);
    // Stops the watchdog and waits for a sampling in flight. On the main thread.
    ~MainThreadHangReporter();
    MainThreadHangReporter(const MainThreadHangReporter&) = delete;
    MainThreadHangReporter& operator=(const MainThreadHangReporter&) = delete;

    // Starts the watchdog; a second call does nothing. On the main thread.
    void start();

private:
    class Watchdog;
    Options options_;
    std::unique_ptr<Watchdog> watchdog_;
};

} // namespace morvane
