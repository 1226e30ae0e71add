/*
 * Appends time-stamped lines to a log file while a setting is on, and reads back the end of that
 * file and of the one before it. Appends, rotations and reads of one log object all run on its own
 * single-thread queue, so they never overlap, and a read sees the lines handed over before it.
 * Appending returns at once, while reading blocks the caller until the queue has answered.
 */
#include "MorvaneCore/Mesh/MeshDebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

// The strand is built from the pool's executor, so the pool has to be declared first.
struct MeshDebugLog::Queue {
    boost::asio::thread_pool pool{1};
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand{pool.get_executor()};
};

namespace {

// "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone.
std::string debugLogStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the time, which is negative before 1970: -1 becomes 999,
    // which keeps the field at three digits.
    if (millis < 0) millis += 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char out[40];
    std::snprintf(out, sizeof out, "%.*s.%03d", static_cast<int>(length), date, static_cast<int>(millis));
    return out;
}

// The folder as the data folder is made elsewhere: a leaf this call creates is private.
void debugLogMakeFolder(const fs::path& folder) {
    // Errors are not reported from here: without a folder, the open in write fails and the line is
    // dropped.
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    ::mkdir(folder.c_str(), 0700);
}

// Only one previous generation is kept; a failure here only means the file keeps growing.
void debugLogRotateIfLarge(const fs::path& file, const fs::path& previous) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // A missing file gives an error and needs no rotation. The size is checked before the new line
    // goes in, so a file may pass the limit by its last line.
    if (error || size <= MeshDebugLog::rotationBytes) return;
    fs::remove(previous, error);
    fs::rename(file, previous, error);
}

// Returns the last `maxBytes` of the file and sets `size` to its full length, from which the
// caller works out how much was cut. With 1000 bytes and a maximum of 300, reading starts at
// offset 700.
std::optional<std::string> debugLogReadTail(const fs::path& file, std::size_t maxBytes,
                                            std::uintmax_t& size) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    size = static_cast<std::uintmax_t>(info.st_size);
    const std::uintmax_t skip = size > maxBytes ? size - maxBytes : 0;
    if (skip > 0 && ::lseek(fd.get(), static_cast<off_t>(skip), SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace

MeshDebugLog::MeshDebugLog(const SettingsStore& defaults)
    : MeshDebugLog(applicationSupportDirectory(), defaults) {}

MeshDebugLog::MeshDebugLog(fs::path folder, const SettingsStore& defaults)
    : defaults_(defaults), folder_(std::move(folder)), logFileURL_(folder_ / logFileName),
      previousLogFileURL_(folder_ / previousLogFileName) {}

MeshDebugLog::~MeshDebugLog() {
    // join, not stop: the lines already handed over still reach the file.
    if (queue_) queue_->pool.join();
}

bool MeshDebugLog::enabled() const {
    return ContainerServiceSettings::readBoolean(defaults_, enabledKey);
}

MeshDebugLog::Queue& MeshDebugLog::queue() const {
    // The first use may come from several threads at once, and from const methods.
    std::call_once(queueMade_, [this] { queue_ = std::make_unique<Queue>(); });
    return *queue_;
}

void MeshDebugLog::append(std::string_view line) {
    if (!enabled()) return;
    // The stamp is taken on the caller's thread, so it tells when the line was logged, not when it
    // reached the disk.
    std::string text = "[" + debugLogStamp(std::chrono::system_clock::now()) + "] ";
    text.append(line);
    text += '\n';
    boost::asio::post(queue().strand, [this, text = std::move(text)] { write(text); });
}

void MeshDebugLog::write(const std::string& text) const {
    debugLogMakeFolder(folder_);
    debugLogRotateIfLarge(logFileURL_, previousLogFileURL_);
    // Opened anew for each line: after a rotation the next open creates the fresh file, readable
    // by its owner alone.
    UniqueFd fd(::open(logFileURL_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    for (std::size_t written = 0; written < text.size();) {
        // A write may take only part of the line, so the loop goes on from where it stopped.
        // Errors other than an interruption drop the rest.
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> MeshDebugLog::tailOnQueue(const fs::path& file, std::size_t maxBytes) const {
    std::promise<std::optional<std::string>> result;
    std::future<std::optional<std::string>> answer = result.get_future();
    // The task refers to locals of this call, which stay alive because the call waits for the
    // answer. Called on the queue's own thread, it would wait for itself forever.
    boost::asio::post(queue().strand, [&result, &file, maxBytes] {
        std::uintmax_t size = 0;
        std::optional<std::string> bytes = debugLogReadTail(file, maxBytes, size);
        // An empty file reads the same as a missing one.
        if (!bytes || size == 0) {
            result.set_value(std::nullopt);
            return;
        }
        // The cut falls on a byte, possibly in the middle of a UTF-8 character.
        std::string text = text::repairedUTF8(*bytes);
        if (size <= maxBytes) {
            result.set_value(std::move(text));
            return;
        }
        result.set_value("\u2026 (" + std::to_string(size - maxBytes) +
                         " earlier bytes trimmed; full file at " + file.string() + ")\n" + text);
    });
    return answer.get();
}

std::optional<std::string> MeshDebugLog::recentText(std::size_t maxBytes) const {
    return tailOnQueue(logFileURL_, maxBytes);
}

std::optional<std::string> MeshDebugLog::previousText(std::size_t maxBytes) const {
    return tailOnQueue(previousLogFileURL_, maxBytes);
}

} // namespace morvane
