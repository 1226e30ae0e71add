#pragma once

// The record one enrollment or push attempt leaves beside its VM bundle, in
// Diagnostics/<bundle name>/MDM/run-<label>-<id>/ (0700): a time-stamped transcript of its steps,
// the MDM server's protocol lines and every captured frame; a bounded set of frame images; the
// server's trace; and, when the profile approval fails, approval.json with the last capture.
// Older runs are pruned to five when a run starts. Files are 0600 and written whole.
//
// Thread-safe: steps and frames come from the enrollment, server lines from the server's
// threads through `protocolLogSink`, which holds the recorder weakly. Nothing here raises.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"
#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

namespace morvane {

struct MacVMBundle;
class MDMDebugLog;

// <bundle root's parent>/Diagnostics/<bundle root's name>/MDM
std::filesystem::path mdmDiagnosticsDirectory(const MacVMBundle& bundle);

class MDMDiagnosticsRecorder : public std::enable_shared_from_this<MDMDiagnosticsRecorder> {
public:
    static constexpr std::int64_t maxFrameImages = 40;
    static constexpr std::int64_t runsKept = 5;

    // Starts a run ("enroll" or "push"); none when its directory cannot be made private.
    static std::shared_ptr<MDMDiagnosticsRecorder> start(const MacVMBundle& bundle, const std::string& label);
    ~MDMDiagnosticsRecorder();
    MDMDiagnosticsRecorder(const MDMDiagnosticsRecorder&) = delete;
    MDMDiagnosticsRecorder& operator=(const MDMDiagnosticsRecorder&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::shared_ptr<MDMDebugLog>& serverDebugLog() const { return serverDebugLog_; }
    // For the MDM server: logs "[mdm] " + line and appends it to the transcript while the
    // recorder lives.
    std::function<void(std::string)> protocolLogSink();

    void step(const std::string& message);
    // Records frame n (from 1) and returns n. Its image is kept when it is the first, its state
    // changed, the caller acted, or it shows no text, while fewer than 40 are kept.
    std::int64_t recordFrame(const std::optional<std::vector<std::uint8_t>>& jpeg,
                             const std::vector<std::string>& lines, const std::string& state, bool acted);
    // At least 4 frames, none with recognised text.
    bool allFramesBlank() const;

    // Deletes the run directories of `directory` but `excluding` and the `keeping` most recently
    // modified; other entries stay.
    static void pruneOldRuns(const std::filesystem::path& directory, std::int64_t keeping,
                             const std::filesystem::path& excluding);

private:
    MDMDiagnosticsRecorder() = default;
    void append(const std::string& line);

    std::filesystem::path directory_;
    std::shared_ptr<MDMDebugLog> serverDebugLog_;
    mutable std::mutex lock_;
    int handle_ = -1;
    std::int64_t frameCount_ = 0;
    std::int64_t blankFrames_ = 0;
    std::int64_t imagesWritten_ = 0;
    std::optional<std::string> lastState_;
};

// approval.json: the guest's state when the profile approval failed.
struct MDMApprovalDiagnostic {
    std::string capturedAt; // UTC, whole seconds, "…Z"
    std::string reason;
    std::vector<std::string> recognizedText;
    std::string frontmostUI;
    std::string tccAttribution;    // last 16000 characters
    std::string profileInstallLog; // last 24000 characters
    std::optional<std::string> screenshotFile;

    // Pretty-printed, keys sorted, "/" written as "\/".
    std::string json() const;
};

// Writes approval-final.jpg (when there is a capture) and approval.json into the recorder's run
// directory, or the bundle's MDM diagnostics directory without one, after asking the guest for
// its frontmost application and its privacy and profile logs. The file's location, or none when
// a file could not be written.
boost::asio::awaitable<std::optional<std::filesystem::path>>
recordMDMApprovalDiagnostic(MacVMEngine& engine, const MacVMBundle& bundle, MDMGuestTarget target,
                            std::optional<std::vector<std::uint8_t>> jpeg, std::vector<RecognizedLine> lines,
                            std::string reason, MDMDiagnosticsRecorder* recorder);

} // namespace morvane
