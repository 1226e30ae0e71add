#include "ShellSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

namespace morvane::vmagent::ShellSpool {

namespace {

constexpr std::string_view spoolSuffix = ".jsonl";

std::optional<std::vector<std::string>> spoolNames(const std::string& dir) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(folder);
    return names;
}

// The whole file, when it is a regular file that can be read. The spool is written by other
// processes: a link placed there is not followed out of it.
std::optional<std::string> spoolRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bytes.emplace();
        bytes->reserve(static_cast<std::size_t>(info.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                bytes->append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) bytes.reset();
            break;
        }
    }
    ::close(fd);
    return bytes;
}

} // namespace

DrainResult drain(const std::string& dir, std::int64_t maxBytes) {
    DrainResult result;
    auto names = spoolNames(dir);
    if (!names) return result;
    std::sort(names->begin(), names->end());
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + '/';
    for (const std::string& name : *names) {
        if (name.size() < spoolSuffix.size() || !std::string_view(name).ends_with(spoolSuffix)) continue;
        const auto held = static_cast<std::int64_t>(result.data.size());
        if (held >= maxBytes) {
            result.truncated = true;
            break;
        }
        const std::string path = prefix + name;
        const auto bytes = spoolRead(path);
        if (!bytes) continue;
        if (static_cast<std::int64_t>(bytes->size()) > maxBytes - held) {
            result.truncated = true;
            continue;
        }
        result.data += *bytes;
        ++result.files;
        result.drainedPaths.push_back(path);
    }
    return result;
}

} // namespace morvane::vmagent::ShellSpool
