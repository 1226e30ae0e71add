/*
 * Appends timestamped lines about a move to a log file that other moves share. An enabled log
 * creates its folder, rolls an oversized file over, opens the file and writes a start banner.
 * Later text goes through line(), which formats it first and takes the mutex only for the write.
 * finish() adds the closing banner and drops the handle, after which lines are discarded. A log
 * that is disabled or cannot be opened has no handle either, so callers need not check for it.
 */
#include "MorvaneCore/Git/MoveLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "MorvaneCore/Settings/MoveDiagnostics.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone.
std::string localTimeStamp(std::chrono::system_clock::time_point now) {
    const auto sinceEpoch = now.time_since_epoch();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps the sign of the count, so a time before the epoch can give -250 here;
    // the correction below turns that into 750.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char out[40];
    std::snprintf(out, sizeof out, "%.*s.%03d", static_cast<int>(length), date,
                  static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return out;
}

// Only one previous file is kept; a failure here only means the file keeps growing.
void rollOverIfLarge(const fs::path& file, const fs::path& previous) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // A missing file reports an error too and leaves here; a file of exactly rolloverBytes is not
    // yet rolled over.
    if (error || size <= MoveLog::rolloverBytes) return;
    fs::remove(previous, error);
    fs::rename(file, previous, error);
}

} // namespace

MoveLog::MoveLog() : start_(std::chrono::steady_clock::now()) {}

MoveLog::MoveLog(std::string label, const SettingsStore& settings)
    : MoveLog(std::move(label), MoveDiagnostics::supportDirectory(),
              MoveDiagnostics::loggingEnabled(settings)) {}

MoveLog::MoveLog(std::string label, fs::path directory, bool enabled)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {
    if (!enabled) return;
    std::error_code error;
    fs::create_directories(directory, error);
    const fs::path file = directory / MoveDiagnostics::logFileName;
    rollOverIfLarge(file, directory / MoveDiagnostics::previousLogFileName);
    // O_APPEND: another move may be appending to the same file at the same time.
    handle_.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!handle_) return;
    fileURL_ = file;
    // Written after the handle is in place, because line() drops its text without one.
    line("\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550 move \u201c" + label_ +
         "\u201d started \u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550");
}

MoveLog::~MoveLog() = default;

std::string MoveLog::elapsedText(double seconds) {
    char out[64];
    // Padded to seven characters so that columns line up: 12.34 becomes three spaces and "12.3s".
    std::snprintf(out, sizeof out, "%7.1fs", seconds);
    return out;
}

void MoveLog::line(std::string_view message) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string text = "[" + localTimeStamp(std::chrono::system_clock::now()) + "] [+" +
                       elapsedText(elapsed) + "] [" + label_ + "] ";
    text.append(message);
    text += '\n';

    std::lock_guard guard(mutex_);
    if (!handle_) return;
    // A write may take fewer bytes than asked, so the loop resumes after the last byte taken. An
    // interrupted call is repeated; another failure drops the rest of the line without telling the
    // caller.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(handle_.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void MoveLog::finish(std::string_view result) {
    std::string closing =
        "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 move \u201c" + label_ + "\u201d finished: ";
    closing.append(result);
    closing += " \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
    // line() takes the mutex itself, so the guard below must come after this call and not before
    // it.
    line(closing);
    std::lock_guard guard(mutex_);
    handle_.reset();
}

} // namespace morvane
