#pragma once

// The agent shell's spool: the records of what it ran, as JSON lines in ".jsonl" files of one
// folder, handed to the host in name order. The drain only reads; deleting what was delivered
// is the caller's step, once the host has the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::vmagent::ShellSpool {

// The byte budget of one drain unless the host asks for another.
inline constexpr std::int64_t defaultCap = 4'194'304;

struct DrainResult {
    // The delivered files' bytes, concatenated without separators.
    std::string data;
    std::int64_t files = 0;
    // Something was left behind because of the budget.
    bool truncated = false;
    // Full paths of the delivered files, in delivery order.
    std::vector<std::string> drainedPaths;

    friend bool operator==(const DrainResult&, const DrainResult&) = default;
};

// The regular files directly in `dir` whose names end in ".jsonl", in ascending byte order of
// their names, whole, while they fit in `maxBytes`: a file that does not fit is left for a
// later drain and smaller ones after it may still be taken. A folder that cannot be listed and
// files that cannot be read (symbolic links included) give nothing.
DrainResult drain(const std::string& dir, std::int64_t maxBytes);

} // namespace morvane::vmagent::ShellSpool
