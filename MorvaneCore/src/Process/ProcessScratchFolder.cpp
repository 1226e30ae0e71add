/*
 * Makes per-process scratch folders whose names carry the maker's pid and start time, so that a
 * later run can tell which of them are orphans. Making a folder first sweeps the same parent for
 * folders of dead processes with the same prefix. The name is the only record, so the pattern
 * built here and the parser that reads it back have to change together.
 */
#include "MorvaneCore/Process/ProcessScratchFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/RunRecords.h"

namespace morvane {

namespace {

namespace fs = std::filesystem;

// A relative or empty TMPDIR is ignored, so the result does not depend on the current directory.
fs::path temporaryFolder() {
    const char* set = std::getenv("TMPDIR");
    return set && *set == '/' ? fs::path(set) : fs::path("/tmp");
}

// Succeeds only when the whole text is a number: "812" passes, while "812x" and "" do not.
template <class N> bool parsed(std::string_view text, N& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The process a folder's name says made it: "<prefix>-<pid>-<start>-<six characters>".
std::optional<ProcessIdentity> maker(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '-')
        return std::nullopt;
    // With prefix "run", the name "run-812-5567-a1B2c3" leaves "812-5567-a1B2c3": the dashes are
    // at 3 and 8, and 15 - 8 - 1 = 6 characters remain for the suffix.
    std::string_view rest = name.substr(prefix.size() + 1);
    const std::size_t first = rest.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = rest.find('-', first + 1);
    if (second == std::string_view::npos || rest.size() - second - 1 != 6) return std::nullopt;
    ProcessIdentity identity;
    if (!parsed(rest.substr(0, first), identity.pid) ||
        !parsed(rest.substr(first + 1, second - first - 1), identity.startTime))
        return std::nullopt;
    return identity;
}

} // namespace

void removeDeadProcessScratchFolders(const fs::path& parent, std::string_view prefix) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::optional<ProcessIdentity> made = maker(name, prefix);
        if (!made) continue;
        struct stat info {};
        // lstat does not follow a symbolic link, so a link with a matching name is skipped, as is
        // another user's folder.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        // Pid and start time must both match, so a reused pid does not keep an old folder. A
        // zombie has no identity and counts as dead.
        if (processIdentity(made->pid) == made) continue;
        std::error_code removal;
        fs::remove_all(it->path(), removal);
        if (removal)
            logNotice(LogCategory::process, "Could not remove the left-over folder " + it->path().string());
    }
}

fs::path makeProcessScratchFolder(std::string_view prefix) {
    const fs::path parent = temporaryFolder();
    removeDeadProcessScratchFolders(parent, prefix);
    const std::optional<ProcessIdentity> self = processIdentity(::getpid());
    std::string pattern = (parent / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(self ? self->startTime : 0) + "-XXXXXX"))
                              .string();
    // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(),
                                "Could not make a folder in " + parent.string());
    return pattern;
}

} // namespace morvane
