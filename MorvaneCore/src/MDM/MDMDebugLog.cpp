#include "MorvaneCore/MDM/MDMDebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "MorvaneProtocol/Date.h"

namespace morvane {

namespace {

// Missing folders are made 0700: the trace holds raw protocol bytes.
void mdmLogMakeFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::exists(folder, error)) return;
    mdmLogMakeFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

void mdmLogWriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return; // a failed write is dropped; the trace never stops its writer
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The category in exactly 8 characters: cut after the eighth, or filled with spaces.
std::string mdmLogCategory(std::string_view category) {
    std::string out;
    std::size_t characters = 0;
    for (char c : category) {
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts && characters == 8) break;
        characters += starts ? 1 : 0;
        out.push_back(c);
    }
    out.append(8 - characters, ' ');
    return out;
}

bool mdmLogReadable(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes)
        if (!((b >= 0x20 && b <= 0x7F) || b == '\t' || b == '\n' || b == '\r')) return false;
    return true;
}

std::string mdmLogTextLines(std::span<const std::uint8_t> bytes) {
    std::string joined;
    std::string piece;
    auto flush = [&] {
        const std::size_t first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const std::size_t last = piece.find_last_not_of(" \t");
            if (!joined.empty()) joined += " \u23CE ";
            joined += piece.substr(first, last - first + 1);
        }
        piece.clear();
    };
    for (std::uint8_t b : bytes) {
        if (b == '\n' || b == '\r')
            flush(); // "\r\n" gives one empty piece between, which is dropped
        else
            piece.push_back(static_cast<char>(b));
    }
    flush();
    return joined;
}

} // namespace

MDMDebugLog::MDMDebugLog(std::filesystem::path path) : path_(std::move(path)) {
    mdmLogMakeFolders(path_.parent_path());
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 && info.st_size > maxBytes) {
        const std::string rotated = path_.string() + ".1";
        ::unlink(rotated.c_str());
        ::rename(path_.c_str(), rotated.c_str());
    }
    // Made 0600 when new; an existing file keeps its mode. Appends always land at the end.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    log("log", "=== MDM debug trace opened ===");
}

MDMDebugLog::~MDMDebugLog() {
    if (fd_ >= 0) ::close(fd_);
}

void MDMDebugLog::log(std::string_view category, std::string_view message) {
    const std::string stamp = Date::now().iso8601(true);
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    ++sequence_;
    std::string line = "[" + stamp + "] #" + std::to_string(sequence_) + " " + mdmLogCategory(category) + " ";
    line.append(message);
    line.push_back('\n');
    mdmLogWriteAll(fd_, line);
}

std::string MDMDebugLog::renderBytes(std::span<const std::uint8_t> data, std::size_t limit) {
    if (data.empty()) return "<empty>";
    const std::span<const std::uint8_t> shown = data.first(std::min(limit, data.size()));
    std::string rendering;
    if (mdmLogReadable(shown)) {
        rendering = mdmLogTextLines(shown);
    } else {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::uint8_t b : shown) {
            rendering.push_back(digits[b >> 4]);
            rendering.push_back(digits[b & 0x0F]);
        }
    }
    if (data.size() > limit) rendering += "\u2026 (" + std::to_string(data.size()) + " bytes total)";
    return rendering;
}

void MDMDebugLog::logBytes(std::string_view category, std::string_view label,
                           std::span<const std::uint8_t> data, std::size_t limit) {
    std::string message(label);
    message += ": ";
    message += renderBytes(data, limit);
    log(category, message);
}

} // namespace morvane
