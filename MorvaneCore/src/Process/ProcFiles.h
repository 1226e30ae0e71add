#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Readers of the per-process files under /proc that the tree samplers total up. Every reader
// answers nothing when the file cannot be read: the process may have exited between listing
// and reading, or may belong to someone the engine may not inspect.
namespace morvane::procfs {

struct ProcStat {
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
};

// The whole of a small /proc file, or nothing when it cannot be opened or read.
std::optional<std::string> readSmallFile(const std::string& path);

// The CPU times of /proc/<pid>/stat, in clock ticks.
std::optional<ProcStat> readStat(std::int32_t pid);
std::optional<ProcStat> parseStat(std::string_view text);

// read_bytes + write_bytes of /proc/<pid>/io.
std::optional<std::uint64_t> readDiskBytes(std::int32_t pid);
std::optional<std::uint64_t> parseDiskBytes(std::string_view text);

} // namespace morvane::procfs
