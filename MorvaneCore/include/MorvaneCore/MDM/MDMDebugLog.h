#pragma once

// The embedded MDM server's plain-text protocol trace: one numbered, time-stamped line per
// event, raw bytes rendered readably, so that a failed enrollment can be read back from a file.
// It never reports an error and never stops its writer: a file that cannot be opened leaves a
// log that silently writes nothing. The file is created 0600; an existing file over `maxBytes`
// is moved to the same name with ".1" appended when a log is opened (one older generation).
//
// Shared by every task and callback of the server: `log` and `logBytes` may be called from any
// thread; a lock makes the line number and the append one step, so lines never interleave.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

class MDMDebugLog {
public:
    static constexpr std::int64_t maxBytes = 8'388'608;

    explicit MDMDebugLog(std::filesystem::path path);
    ~MDMDebugLog();
    MDMDebugLog(const MDMDebugLog&) = delete;
    MDMDebugLog& operator=(const MDMDebugLog&) = delete;

    // "[" + UTC time with milliseconds + "] #" + line number + " " + category padded or cut to
    // 8 characters + " " + message + "\n".
    void log(std::string_view category, std::string_view message);
    // label + ": " + the first `limit` bytes as trimmed text lines joined by " ⏎ " when they are
    // printable ASCII (tab, line feed, carriage return allowed), else as lower-case hex; then
    // "… (N bytes total)" when there were more; label + ": <empty>" for no bytes.
    void logBytes(std::string_view category, std::string_view label, std::span<const std::uint8_t> data,
                  std::size_t limit);

    std::string path() const { return path_.string(); }

    // The rendering `logBytes` writes after the label, without the label.
    static std::string renderBytes(std::span<const std::uint8_t> data, std::size_t limit);

private:
    std::mutex lock_;
    int fd_ = -1; // absent when the file could not be opened
    std::filesystem::path path_;
    std::uint64_t sequence_ = 0;
};

} // namespace morvane
