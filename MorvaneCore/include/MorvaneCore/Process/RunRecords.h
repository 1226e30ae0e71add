#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane {

// A note on disk of each run the engine starts under the run reaper, kept while the run lives:
// which engine started it, which reaper holds it (each by pid and start time, so that a pid
// taken by a stranger since is never taken for either) and the run's cgroup. A reaper ends its
// run once its engine has died; what a reaper could not end (it was killed with the engine, or
// its cgroup was still busy) the next start ends from these notes.

// Where the engine notes its runs from now on, a folder its caller made; nowhere with nullopt
// (the default) or while the folder does not exist. For the whole engine process.
void recordRunsIn(std::optional<std::filesystem::path> folder);

// One process for good: its pid and its start time (clock ticks after boot, as /proc gives it).
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    bool operator==(const ProcessIdentity&) const = default;
};
// The process `pid` is now, or none once it has gone (a zombie has gone too).
std::optional<ProcessIdentity> processIdentity(pid_t pid);

namespace run_records {
// Notes a run that `reaper` holds, in its cgroup `cgroup` (empty without one); the note's path,
// or empty when no folder is set or it cannot be written.
std::filesystem::path note(ProcessIdentity reaper, const std::string& cgroup);
// Removes a note `note` made.
void forget(const std::filesystem::path& note);
} // namespace run_records

// Ends what the runs noted in `folder` by engines that are no longer running left behind: a
// reaper still running is asked to end its run's whole tree, a cgroup still there is killed and
// removed. Notes of running engines (this one included) are left alone. Blocking; answers how
// many runs it found still running.
std::size_t endRunsOfEarlierLives(const std::filesystem::path& folder);

} // namespace morvane
