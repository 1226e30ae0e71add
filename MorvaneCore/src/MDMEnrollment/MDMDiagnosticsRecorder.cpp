#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

#include <boost/json.hpp>

#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/MDM/MDMDebugLog.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// "2026-12-21T17:43:36.123Z", or without the fraction.
std::string diagnosticsTimestamp(bool fraction) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string stamp = text;
    if (fraction) {
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        char part[8];
        std::snprintf(part, sizeof part, ".%03d", static_cast<int>(millis));
        stamp += part;
    }
    return stamp + "Z";
}

std::string diagnosticsRunID() {
    std::random_device source;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
    return text;
}

// Written whole under a temporary name in the same folder, private from its first byte.
bool diagnosticsWriteFile(const fs::path& path, const void* data, std::size_t size) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".partial");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = ::fchmod(fd, 0600) == 0;
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0)
            written = false;
        else
            done += static_cast<std::size_t>(n);
    }
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

// The last `limit` characters (code points), not cutting a UTF-8 sequence.
std::string diagnosticsTail(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t start = text.size();
    while (start > 0 && count < limit) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(start);
}

std::string diagnosticsJSONString(const std::string& value) {
    const std::string quoted = boost::json::serialize(boost::json::value(value));
    std::string escaped;
    for (const char c : quoted)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return escaped;
}

} // namespace

fs::path mdmDiagnosticsDirectory(const MacVMBundle& bundle) {
    fs::path root = bundle.root;
    if (!root.has_filename()) root = root.parent_path();
    return root.parent_path() / "Diagnostics" / root.filename() / "MDM";
}

std::shared_ptr<MDMDiagnosticsRecorder> MDMDiagnosticsRecorder::start(const MacVMBundle& bundle,
                                                                      const std::string& label) {
    std::shared_ptr<MDMDiagnosticsRecorder> recorder(new MDMDiagnosticsRecorder());
    const fs::path home = mdmDiagnosticsDirectory(bundle);
    const fs::path run = home / ("run-" + label + "-" + diagnosticsRunID());
    std::error_code error;
    fs::create_directories(run, error);
    if (!error) fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return nullptr;
    recorder->directory_ = run;
    recorder->serverDebugLog_ = std::make_shared<MDMDebugLog>(run / "mdm-server-debug.log");
    pruneOldRuns(home, runsKept, run);
    const fs::path transcript = run / "transcript.log";
    const int fd = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) == 0)
        recorder->handle_ = fd;
    else if (fd >= 0)
        ::close(fd);
    recorder->step("recording MDM attempt \"" + label + "\"");
    return recorder;
}

MDMDiagnosticsRecorder::~MDMDiagnosticsRecorder() {
    if (handle_ >= 0) ::close(handle_);
}

std::function<void(std::string)> MDMDiagnosticsRecorder::protocolLogSink() {
    std::weak_ptr<MDMDiagnosticsRecorder> weak = weak_from_this();
    return [weak](std::string line) {
        logInfo(LogCategory::platform, "[mdm] " + line);
        if (const auto recorder = weak.lock()) recorder->append("mdm  " + line);
    };
}

void MDMDiagnosticsRecorder::step(const std::string& message) {
    append("step " + message);
}

void MDMDiagnosticsRecorder::append(const std::string& line) {
    // Taken before the lock: lines written at nearly the same moment may show their times out
    // of order, never mixed.
    const std::string text = "[" + diagnosticsTimestamp(true) + "] " + line + "\n";
    std::lock_guard hold(lock_);
    if (handle_ < 0) return;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(handle_, text.data() + done, text.size() - done);
        if (n <= 0) return; // a transcript that cannot grow loses the line, nothing more
        done += static_cast<std::size_t>(n);
    }
}

std::int64_t MDMDiagnosticsRecorder::recordFrame(const std::optional<std::vector<std::uint8_t>>& jpeg,
                                                 const std::vector<std::string>& lines,
                                                 const std::string& state, bool acted) {
    std::int64_t number = 0;
    bool storesImage = false;
    {
        std::lock_guard hold(lock_);
        number = ++frameCount_;
        if (lines.empty()) ++blankFrames_;
        const bool changed = !lastState_ || *lastState_ != state;
        lastState_ = state;
        const bool notable = number == 1 || changed || acted || lines.empty();
        storesImage = notable && imagesWritten_ < maxFrameImages;
        if (storesImage) ++imagesWritten_;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%03lld", static_cast<long long>(number));
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : " \u23D0 ") + line;
    append(std::string("frame ") + name + " state=" + state + (acted ? " acted" : "") +
           (jpeg ? " capture=" + std::to_string(jpeg->size()) + "B" : std::string(" capture=nil")) +
           " text: " + (lines.empty() ? std::string("<nothing recognized>") : text));
    if (jpeg && storesImage)
        diagnosticsWriteFile(directory_ / (std::string("frame-") + name + ".jpg"), jpeg->data(),
                             jpeg->size());
    return number;
}

bool MDMDiagnosticsRecorder::allFramesBlank() const {
    std::lock_guard hold(lock_);
    return frameCount_ >= 4 && blankFrames_ == frameCount_;
}

void MDMDiagnosticsRecorder::pruneOldRuns(const fs::path& directory, std::int64_t keeping,
                                          const fs::path& excluding) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return;
    struct Run {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Run> runs;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || !name.starts_with("run-")) continue;
        if (entry.path() == excluding || name == excluding.filename().string()) continue;
        std::error_code unreadable;
        auto modified = fs::last_write_time(entry.path(), unreadable);
        runs.push_back({entry.path(), unreadable ? fs::file_time_type::min() : modified});
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.modified > b.modified; });
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(keeping, 0)); i < runs.size(); ++i) {
        std::error_code ignored; // a run that cannot be removed stays; the next is tried
        fs::remove_all(runs[i].path, ignored);
    }
}

std::string MDMApprovalDiagnostic::json() const {
    std::string out = "{\n";
    out += "  \"capturedAt\" : " + diagnosticsJSONString(capturedAt) + ",\n";
    out += "  \"frontmostUI\" : " + diagnosticsJSONString(frontmostUI) + ",\n";
    out += "  \"profileInstallLog\" : " + diagnosticsJSONString(profileInstallLog) + ",\n";
    out += "  \"reason\" : " + diagnosticsJSONString(reason) + ",\n";
    out += "  \"recognizedText\" : [";
    for (std::size_t i = 0; i < recognizedText.size(); ++i)
        out += std::string(i == 0 ? "\n" : ",\n") + "    " + diagnosticsJSONString(recognizedText[i]);
    out += recognizedText.empty() ? "],\n" : "\n  ],\n";
    if (screenshotFile) out += "  \"screenshotFile\" : " + diagnosticsJSONString(*screenshotFile) + ",\n";
    out += "  \"tccAttribution\" : " + diagnosticsJSONString(tccAttribution) + "\n";
    return out + "}";
}

asio::awaitable<std::optional<fs::path>>
recordMDMApprovalDiagnostic(MacVMEngine& engine, const MacVMBundle& bundle, MDMGuestTarget target,
                            std::optional<std::vector<std::uint8_t>> jpeg, std::vector<RecognizedLine> lines,
                            std::string reason, MDMDiagnosticsRecorder* recorder) {
    const fs::path directory = recorder ? recorder->directory() : mdmDiagnosticsDirectory(bundle);
    std::error_code error;
    fs::create_directories(directory, error);
    if (!error) fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) co_return std::nullopt;
    if (jpeg && !diagnosticsWriteFile(directory / "approval-final.jpg", jpeg->data(), jpeg->size()))
        co_return std::nullopt;

    const auto guestOutput = [&](std::string command) -> asio::awaitable<std::optional<std::string>> {
        try {
            const auto result = co_await runMDMGuest(engine, target, std::move(command));
            co_return result.stdout + result.stderr;
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    };
    const auto frontmost = co_await guestOutput("/usr/bin/lsappinfo front");
    const auto tcc = co_await guestOutput("sudo /usr/bin/log show --last 2m --style compact --predicate " +
                                          mdmShellQuoted("subsystem == \"com.apple.TCC\""));
    const auto profileLog =
        co_await guestOutput("sudo /usr/bin/log show --last 10m --style compact --predicate " +
                             mdmShellQuoted("subsystem == \"com.apple.ManagedClient\" OR process == "
                                            "\"mdmclient\" OR process == \"profiles\""));

    MDMApprovalDiagnostic record;
    record.capturedAt = diagnosticsTimestamp(false);
    record.reason = reason;
    for (const auto& line : lines)
        record.recognizedText.push_back(line.text);
    record.frontmostUI = frontmost.value_or("unavailable");
    record.tccAttribution = tcc ? diagnosticsTail(*tcc, 16000) : "unavailable";
    record.profileInstallLog = profileLog ? diagnosticsTail(*profileLog, 24000) : "unavailable";
    if (jpeg) record.screenshotFile = "approval-final.jpg";
    if (recorder) recorder->step("approval failed: " + reason);
    const std::string json = record.json();
    const fs::path file = directory / "approval.json";
    if (!diagnosticsWriteFile(file, json.data(), json.size())) co_return std::nullopt;
    co_return file;
}

} // namespace morvane
