#pragma once

// Snapshots of every thread's stack of a process, taken by the system's stack printer
// (elfutils' eu-stack) while the process keeps running, into a report file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace morvane {

struct StackSamplerOptions {
    std::filesystem::path program = "/usr/bin/eu-stack";
    int snapshots = 3;
    std::chrono::milliseconds interval{1000};
};

struct StackSample {
    enum class Outcome {
        written,     // every snapshot ran and exited 0
        failed,      // a snapshot exited otherwise; `exitStatus` is the first such status
        notLaunched, // the program could not be started; see `error`
        noReport,    // the report could not be created; see `error`
    };
    Outcome outcome = Outcome::written;
    int exitStatus = 0;
    std::string error;
};

// Creates `report` (mode 0600, replacing a file of that name) and appends to it, `interval`
// apart, `snapshots` listings of `pid`'s threads by `program -p <pid>`: function frames only,
// no arguments or variables. Names each run the process's tracer first, so that it may read this
// process where ptrace is limited to ancestors. Blocks for as long as the snapshots take; runs
// one sampling at a time in this process. A report whose first snapshot could not be started is removed.
StackSample sampleStacks(pid_t pid, const std::filesystem::path& report,
                         const StackSamplerOptions& options = {});

} // namespace morvane
