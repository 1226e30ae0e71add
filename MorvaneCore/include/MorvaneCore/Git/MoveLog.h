#pragma once

// The diagnostic log of one project move: what the store, the relocator and its folder
// preparation write as they go, one line per call, appended to "VororAvaz.log" in the given
// folder when move diagnostics are on. Every line reads
// "[yyyy-MM-dd HH:mm:ss.SSS] [+   12.3s] [label] message": the local time, the seconds since
// the log was made, the move's label. Making a log with logging on rolls a file of more than
// 2,000,000 bytes over to "VororAvaz.previous.log" (replacing an older one) and writes an
// opening line; `finish` writes the closing line with the move's result and closes the file,
// after which lines are dropped. With logging off nothing touches the disk.
//
// Threads: `line` and `finish` may be called from any thread at once; each line is one
// uninterrupted append, so two moves logging into the same file interleave whole lines. It never
// fails: a line that cannot be written is lost, the move goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

class SettingsStore;

class MoveLog {
public:
    // A file larger than this is rolled over when the next log is made.
    static constexpr std::uintmax_t rolloverBytes = 2'000'000;

    // Logging as "morvane.move.loggingEnabled" says, into the application's data folder.
    MoveLog(std::string label, const SettingsStore& settings);
    MoveLog(std::string label, std::filesystem::path directory, bool enabled);
    virtual ~MoveLog();
    MoveLog(const MoveLog&) = delete;
    MoveLog& operator=(const MoveLog&) = delete;

    virtual void line(std::string_view message);
    // The closing line with `result`, then the file is closed.
    virtual void finish(std::string_view result);

    // The log file when it was opened; kept after `finish`.
    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
    bool isEnabled() const { return fileURL_.has_value(); }

    // The elapsed-time field: one decimal, right-aligned in seven characters (wider when it has
    // to be, never cut), then "s".
    static std::string elapsedText(double seconds);

protected:
    // A log that writes nothing anywhere, for the doubles that record lines themselves.
    MoveLog();

private:
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_; // guards handle_
    UniqueFd handle_;
    std::optional<std::filesystem::path> fileURL_;
};

} // namespace morvane
