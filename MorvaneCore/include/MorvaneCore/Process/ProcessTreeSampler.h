#pragma once

#include <cstdint>
#include <optional>

// Running totals of the CPU time and disk traffic of a host process and its descendants, read
// from /proc/<pid>/stat (user + system time) and /proc/<pid>/io (read_bytes + write_bytes).
// Each counter only grows while its process lives; a total over a tree can still fall when a
// member exits or leaves the tree, which the stall monitor reads as no activity.
namespace morvane {

// User plus system CPU time of one process (all its threads), in nanoseconds; nothing when the
// process is gone.
std::optional<std::uint64_t> hostProcessCPUNanos(std::int32_t pid);

// Bytes the process read from and wrote to storage; nothing when the process is gone, or when
// its counters are closed to the engine (another user's process, or one that made itself
// undumpable, such as a set-user-ID helper). Unknown is never reported as zero here.
std::optional<std::uint64_t> hostProcessIOBytes(std::int32_t pid);

// 0 for a pid of 0 or below; else the sum over the process and hostDescendantPIDs(pid) of
// hostProcessCPUNanos. A process that cannot be read adds nothing.
std::uint64_t hostProcessTreeCPUNanos(std::int32_t pid);

// The same walk over hostProcessIOBytes. A member whose disk counters are closed adds nothing,
// so its disk traffic is simply not seen: its CPU time still counts, and the stall monitor only
// ever asks the user, so a tree that holds such a helper can still be reported when it hangs.
std::uint64_t hostProcessTreeIOBytes(std::int32_t pid);

} // namespace morvane
