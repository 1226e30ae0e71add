#pragma once

// The hang reports' folder and names, and the pruning that keeps it small.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace morvane {

// "hang-reports" in the application's support folder, created 0700 (with its parents) when
// missing; a failure to create it is left to the write that follows.
std::filesystem::path hangReportsDirectory();

// "hang-" + the UTC second of `time` in ISO 8601 with "-" for ":" + ".txt", such as
// "hang-2026-12-14T22-33-49Z.txt".
std::string hangReportFileName(std::chrono::system_clock::time_point time);

// Keeps the `keep` newest entries of `directory` by modification time and deletes the rest,
// whatever their names; an entry whose time cannot be read counts as the oldest. A listing or a
// deletion that fails is left as it is.
void pruneHangReports(const std::filesystem::path& directory, std::size_t keep = 10);

} // namespace morvane
