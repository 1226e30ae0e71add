#pragma once

// A process-wide witness of the git runs every GitRunner makes: what ran, where, with which
// settings beside the process's own environment, and how it ended. The benchmarks replay a
// shipping's runs as a script with it; watching costs a run nothing while no observer is set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

struct GitRunRecord {
    // The program as the runner was given it ("git", or a path).
    std::string executable;
    std::vector<std::string> arguments;
    std::string folder;
    // The entries the run set on top of the process's environment, its fixed ones included.
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> stdinFile;
    std::optional<std::filesystem::path> stdoutFile;
    // The status the run reported; -1 when it did not start, was cancelled or timed out.
    std::int32_t status = -1;
};

// Called once a run has ended, on the thread that made it; `sequence` numbers the runs in the
// order they started, so that runs made at once on several threads can be put back in order.
using GitRunObserver = std::function<void(std::uint64_t sequence, const GitRunRecord&)>;

// Sets the observer (an empty one stops the watching). Runs under way when it changes may be
// seen by either.
void setGitRunObserver(GitRunObserver observer);

} // namespace morvane
