/*
 * Reads the pid, parent pid and start time of processes from /proc and works out which of them
 * descend from a given pid. snapshot() lists the numeric directories and gets each entry through
 * readEntry() and parseStat(); entry() does the same for a single pid. descendants() reads nothing
 * itself: it works on the table it is given, so its answer is as old as that table. A failed open
 * or read is not thrown but shows up as an empty table or a missing entry.
 */
#include "MorvaneCore/Process/HostProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace morvane {

namespace {

// Parses /proc/<pid>/stat: the command name sits in parentheses and may itself hold spaces and
// parentheses, so the fields are counted from the last ")".
std::optional<ProcessTableEntry> parseStat(std::int32_t pid, std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields after the name: 0 state, 1 ppid, ..., 19 starttime.
    std::int64_t ppid = -1;
    std::uint64_t start = 0;
    int field = -1;
    // For "42 (a) b) S 7 ..." the text after the last ")" gives S as field 0 and 7 as field 1. The
    // loop stops once field 19 has been read.
    while (!rest.empty() && field < 19) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        std::size_t len = rest.find(' ');
        if (len == std::string_view::npos) len = rest.size();
        const std::string_view token = rest.substr(0, len);
        ++field;
        if (field == 1) std::from_chars(token.data(), token.data() + token.size(), ppid);
        if (field == 19) std::from_chars(token.data(), token.data() + token.size(), start);
        rest.remove_prefix(len);
    }
    // ppid still holds -1 when its token was not a number, which rejects the entry. 0 is accepted,
    // since pid 1 has it as its parent.
    if (field < 19 || ppid < 0) return std::nullopt;
    return ProcessTableEntry{pid, static_cast<std::int32_t>(ppid), start};
}

std::optional<ProcessTableEntry> readEntry(int procFD, std::int32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    const int fd = procFD >= 0 ? ::openat(procFD, path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + total, sizeof buffer - static_cast<std::size_t>(total));
        if (n <= 0) break;
        total += n;
        // A full buffer ends the read; what lies past 1024 bytes is dropped, and parseStat() uses
        // nothing after field 19.
        if (static_cast<std::size_t>(total) == sizeof buffer) break;
    }
    ::close(fd);
    if (total <= 0) return std::nullopt;
    return parseStat(pid, std::string_view(buffer, static_cast<std::size_t>(total)));
}

bool parsePID(const char* name, std::int32_t& pid) {
    const char* end = name + std::strlen(name);
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    // The whole name must be a number: "123" passes, "self" and "12a" do not.
    return ec == std::errc() && ptr == end && pid > 0;
}

} // namespace

std::vector<ProcessTableEntry> HostProcessTable::snapshot() {
    std::vector<ProcessTableEntry> table;
    const int procFD = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFD < 0) return table;
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and procFD stays usable for readEntry() until its own close.
    const int listFD = ::dup(procFD);
    DIR* dir = listFD >= 0 ? ::fdopendir(listFD) : nullptr;
    if (!dir) {
        if (listFD >= 0) ::close(listFD);
        ::close(procFD);
        return table;
    }
    while (const dirent* item = ::readdir(dir)) {
        std::int32_t pid = 0;
        if (!parsePID(item->d_name, pid)) continue;
        // A process that ended between the listing and the read is simply left out.
        if (auto entry = readEntry(procFD, pid)) table.push_back(*entry);
    }
    ::closedir(dir);
    ::close(procFD);
    return table;
}

std::optional<ProcessTableEntry> HostProcessTable::entry(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    const int procFD = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto found = readEntry(procFD, pid);
    if (procFD >= 0) ::close(procFD);
    return found;
}

std::vector<std::int32_t> HostProcessTable::descendants(const std::vector<ProcessTableEntry>& table,
                                                        std::int32_t pid) {
    std::vector<std::int32_t> result;
    if (table.empty()) return result;
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
    for (const auto& e : table)
        children[e.ppid].push_back(e.pid);
    // With pid already in the set it can't appear in its own result. Ids seen before are skipped,
    // so the walk ends even if the parent links in the table form a loop.
    std::unordered_set<std::int32_t> seen{pid};
    std::vector<std::int32_t> work;
    if (auto it = children.find(pid); it != children.end()) work = it->second;
    // work grows while it is walked, breadth first: if 10 is the parent of 11 and 12, and 11 of
    // 13, then pid 10 gives 11, 12, 13. The loop uses an index because an insert may move the
    // storage and invalidate iterators.
    for (std::size_t i = 0; i < work.size(); ++i) {
        const std::int32_t id = work[i];
        if (!seen.insert(id).second) continue;
        result.push_back(id);
        if (auto it = children.find(id); it != children.end())
            work.insert(work.end(), it->second.begin(), it->second.end());
    }
    return result;
}

std::vector<std::int32_t> hostDescendantPIDs(std::int32_t pid) {
    return HostProcessTable::descendants(HostProcessTable::snapshot(), pid);
}

} // namespace morvane
