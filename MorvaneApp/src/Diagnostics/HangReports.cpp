/*
 * Names hang reports, provides their folder and deletes surplus ones; failures to create, list or
 * delete are logged or ignored here and not passed on to the caller.
 */
#include "Diagnostics/HangReports.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace fs = std::filesystem;

fs::path hangReportsDirectory() {
    const fs::path directory = applicationSupportDirectory() / "hang-reports";
    try {
        ensurePrivateDirectory(applicationSupportDirectory());
        ensurePrivateDirectory(directory);
    } catch (...) {
        logDroppedError(LogCategory::hang, "Could not create the hang report folder");
    }
    return directory;
}

std::string hangReportFileName(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return std::string("hang-") + text + ".txt";
}

void pruneHangReports(const fs::path& directory, std::size_t keep) {
    std::error_code error;
    std::vector<std::pair<fs::file_time_type, fs::path>> entries;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code timeError;
        fs::file_time_type modified = it->last_write_time(timeError);
        // The smallest time sorts last, so such an entry is among the first to go.
        if (timeError) modified = fs::file_time_type::min();
        entries.emplace_back(modified, it->path());
    }
    // After a listing that broke off, the entries seen may not include the newest ones, so nothing
    // is deleted.
    if (error) return;
    if (entries.size() <= keep) return;
    // Newest first, so everything from index `keep` on is surplus: of 12 entries with a `keep` of
    // 10, indices 10 and 11 are removed.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = keep; i < entries.size(); ++i) {
        std::error_code ignored;
        fs::remove_all(entries[i].second, ignored);
    }
}

} // namespace morvane
