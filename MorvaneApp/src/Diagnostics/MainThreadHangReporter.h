#pragma once

// A watchdog that notices when the interface thread stays silent for 3 seconds, samples the
// process's stacks into a report while the hang lasts, and logs when it answers again.

namespace morvane {

class MainThreadHangReporter {
public:
    static MainThreadHangReporter& shared();
    // Starts the watchdog; a second call does nothing.
    void start();
};

} // namespace morvane
