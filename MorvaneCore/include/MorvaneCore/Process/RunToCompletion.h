#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "MorvaneCore/Process/ProcessTermination.h"

namespace morvane {

// One blocking run of a program to its end, for callers that want its whole output at once
// (the git runner). The child starts as a `ChildProcess` does: in a process group of its own,
// every signal at its default, only its standard streams open.
struct RunToCompletionSpec {
    // The file executed and its argument vector (argv[0] included), taken as they are.
    std::string path;
    std::vector<std::string> argv;
    // "NAME=value" entries: the child's whole environment.
    std::vector<std::string> environment;
    std::string cwd;
    // Standard input from this descriptor (the caller's; it stays open), else the null device.
    int stdinFd = -1;
    // Standard output captured, or else written to `stdoutFd` (the caller's), or to the engine's
    // own standard output when that is -1. Standard error is always captured.
    bool captureStdout = true;
    int stdoutFd = -1;
    // With `captureStdout`: each piece of standard output handed here as it is read, in order,
    // instead of being kept, for output of any size. Called on the running thread; must not
    // raise.
    std::function<void(std::span<const char>)> onStdout;

    // How long the child may run; zero or less is no limit.
    std::chrono::duration<double> timeout{0};
    // A stop request ends the child as the time-out does, also one made before the call.
    std::stop_token cancel;
    // After SIGTERM, how long before the group gets SIGKILL.
    std::chrono::milliseconds terminationGrace{3000};
    // How long output is still read once the child has exited or been killed: a process it
    // left behind may hold the pipes open indefinitely.
    std::chrono::milliseconds drainAfterExit{2000};
    // How long a child that SIGKILL has not ended is waited for before it is left to a thread
    // of its own to reap (only the kernel can hold it that long).
    std::chrono::milliseconds killWait{2000};
};

struct CompletedRun {
    enum class End { exited, timedOut, cancelled };

    End end = End::exited;
    // 0 once the child started, else the error that kept it from starting (an errno value).
    int spawnError = 0;
    // Meaningful for `End::exited`; unknown when the child was reaped elsewhere.
    ProcessTermination termination;
    std::string stdout;
    std::string stderr;
};

// Runs the child to its end, reading its output while it runs, and blocks the calling thread
// until then. The time-out and the stop request send the group SIGTERM, then SIGKILL once the
// child has exited (for what it left in its group) or the grace has passed. Thread-safe.
CompletedRun runToCompletion(RunToCompletionSpec spec);

} // namespace morvane
