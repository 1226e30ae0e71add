#include "ProcFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace morvane::procfs {

namespace {

std::string procPath(std::int32_t pid, std::string_view leaf) {
    std::string path = "/proc/" + std::to_string(pid) + "/";
    path += leaf;
    return path;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // /proc/<pid>/io checks its reader's rights at read time, not only at open.
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<ProcStat> parseStat(std::string_view text) {
    // The command name sits in parentheses and may itself hold spaces and ")", so the fields
    // are counted from the last ")".
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t i = close + 1;
    while (i < text.size() && fields.size() < 13) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n')
            ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    // From the state on: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt, utime, stime.
    if (fields.size() < 13) return std::nullopt;
    auto user = parseUnsigned(fields[11]);
    auto system = parseUnsigned(fields[12]);
    if (!user || !system) return std::nullopt;
    return ProcStat{*user, *system};
}

std::optional<ProcStat> readStat(std::int32_t pid) {
    auto text = readSmallFile(procPath(pid, "stat"));
    if (!text) return std::nullopt;
    return parseStat(*text);
}

std::optional<std::uint64_t> parseDiskBytes(std::string_view text) {
    std::optional<std::uint64_t> readBytes, writeBytes;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // Bytes that really reached or came from storage; cancelled_write_bytes is left alone
        // so that the total only ever grows.
        if (key == "read_bytes") readBytes = parseUnsigned(value);
        if (key == "write_bytes") writeBytes = parseUnsigned(value);
    }
    if (!readBytes || !writeBytes) return std::nullopt;
    return *readBytes + *writeBytes;
}

std::optional<std::uint64_t> readDiskBytes(std::int32_t pid) {
    auto text = readSmallFile(procPath(pid, "io"));
    if (!text) return std::nullopt;
    return parseDiskBytes(*text);
}

} // namespace morvane::procfs
