#pragma once

// The mesh debug trail: while the user has "Mesh debug logging" on, every mesh diagnostics
// event is also appended, stamped with the local time, to "SpanfieldMesh.log" in the
// application's data folder, so that a problem can be followed across restarts and sent in with
// the diagnostics report. A file grown past 2,000,000 bytes is renamed to
// "SpanfieldMesh.previous.log" (replacing the older one) before the next write, so the trail
// stays near twice that size. With the setting off nothing is written and no file or folder is
// made; turning it off leaves both files where they are.
//
// Each line reads "[yyyy-MM-dd HH:mm:ss.SSS] " and the caller's line. The trail is created
// readable by this user only: the lines name the user's computers and chats.
//
// Threads: `append` may be called from any thread and returns at once; the file work runs in
// order on the trail's own strand (one thread, made on first use). The readers block their
// caller until every line appended before them is on disk. Nothing here reports a failure: a
// line that cannot be written is lost, a file that cannot be read reads as none.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Mesh/MeshSettings.h"

namespace morvane {

class SettingsStore;

class MeshDebugLog {
public:
    static constexpr std::string_view enabledKey = MeshDebugLogSettings::enabledKey;
    static constexpr std::string_view logFileName = "SpanfieldMesh.log";
    static constexpr std::string_view previousLogFileName = "SpanfieldMesh.previous.log";
    // A current file larger than this is rotated before the next line is written.
    static constexpr std::uintmax_t rotationBytes = 2'000'000;
    // What the diagnostics report embeds of each file, at most.
    static constexpr std::size_t reportTailBytes = 524'288;

    // The trail in the application's data folder, switched by `defaults`, which must outlive it.
    explicit MeshDebugLog(const SettingsStore& defaults);
    // The same in `folder` (tests).
    MeshDebugLog(std::filesystem::path folder, const SettingsStore& defaults);
    // Waits for the lines still queued to be written.
    ~MeshDebugLog();
    MeshDebugLog(const MeshDebugLog&) = delete;
    MeshDebugLog& operator=(const MeshDebugLog&) = delete;

    // The setting under `enabledKey`, read at each call; off when absent.
    bool enabled() const;
    const std::filesystem::path& logFileURL() const { return logFileURL_; }
    const std::filesystem::path& previousLogFileURL() const { return previousLogFileURL_; }

    // One line (without its line feed); dropped while the setting is off. The stamp is the time
    // of this call.
    void append(std::string_view line);

    // The tail of the current or the previous file: the whole text when it is at most `maxBytes`
    // long, else its last `maxBytes` bytes after a line "… (N earlier bytes trimmed; full file
    // at <path>)". Bytes that are no UTF-8 (a character cut at the start among them) read as
    // U+FFFD. None for a file that is missing, empty or unreadable.
    std::optional<std::string> recentText(std::size_t maxBytes) const;
    std::optional<std::string> previousText(std::size_t maxBytes) const;

private:
    struct Queue;
    Queue& queue() const;
    std::optional<std::string> tailOnQueue(const std::filesystem::path& file, std::size_t maxBytes) const;
    void write(const std::string& text) const;

    const SettingsStore& defaults_;
    std::filesystem::path folder_;
    std::filesystem::path logFileURL_;
    std::filesystem::path previousLogFileURL_;
    mutable std::once_flag queueMade_;
    mutable std::unique_ptr<Queue> queue_;
};

} // namespace morvane
