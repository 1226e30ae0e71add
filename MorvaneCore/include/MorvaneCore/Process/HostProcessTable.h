#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace morvane {

// One process of the host, as the process table lists it.
struct ProcessTableEntry {
    std::int32_t pid = 0;
    // The parent's process id.
    std::int32_t ppid = 0;
    // When the process started, in clock ticks since boot: with the pid it names one process,
    // so a pid that was recycled since the snapshot is told apart.
    std::uint64_t startTime = 0;

    friend bool operator==(const ProcessTableEntry&, const ProcessTableEntry&) = default;
};

// The host's process table, read from /proc.
class HostProcessTable {
public:
    // Every process visible to the engine, in one pass; empty when /proc cannot be read.
    static std::vector<ProcessTableEntry> snapshot();
    // One process's entry read now; nothing when it does not exist (any more).
    static std::optional<ProcessTableEntry> entry(std::int32_t pid);
    // Every descendant of `pid` in `table`, breadth-first, children in table order, `pid`
    // itself never included, each id once even when the table holds a cycle.
    static std::vector<std::int32_t> descendants(const std::vector<ProcessTableEntry>& table,
                                                 std::int32_t pid);
};

// The descendants of `pid` in a fresh snapshot of the host process table.
std::vector<std::int32_t> hostDescendantPIDs(std::int32_t pid);

} // namespace morvane
