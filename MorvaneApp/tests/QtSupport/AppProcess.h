#pragma once

// The real `morvane` as a child process with an environment of the test's choosing (nothing
// inherited), its standard output and error kept in a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace morvane::testing {

// Where the program runs when it is not beside the test: inside a network namespace the test made
// (the descriptor that holds it), under a host name of its own, so that two programs of one test
// are two computers to each other.
struct AppPlacement {
    int networkNamespace = -1;
    std::string hostName;
};

class AppProcess {
public:
    // Starts the built application with exactly `environment`; output goes to `outputFile`.
    AppProcess(const std::map<std::string, std::string>& environment, std::filesystem::path outputFile,
               std::optional<AppPlacement> placement = std::nullopt);
    // Kills the program when it still runs.
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once it ended on its own within `bound`; none when it is still running
    // (or a signal ended it, which `signalled` tells).
    std::optional<int> waitForExit(std::chrono::milliseconds bound);
    bool running();
    bool signalled() const { return signalled_; }
    // The signal that ended it, or 0.
    int terminatingSignal() const { return signal_; }
    void signal(int number) const;
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path outputFile_;
    bool reaped_ = false;
    bool signalled_ = false;
    int signal_ = 0;
    int status_ = -1;
};

// Polls `done` (which may look at files or processes outside this one) until it holds or
// `bound` passes.
bool holdsWithin(const std::function<bool()>& done, std::chrono::milliseconds bound);

} // namespace morvane::testing
