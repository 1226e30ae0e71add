/*
 * Locates a process's control groups by matching its /proc cgroup lines against the mount table,
 * then reads usage from those folders or writes memory limits into them. The Groups value carries
 * the folders between these steps, and a v1 memory group takes precedence over the unified one
 * wherever memory is handled. A second path climbs the unified hierarchy to the highest group a
 * user owns and prepares a parent folder there with controllers handed down. Reads turn an absent
 * file into a missing value, while making a group throws on failure.
 */
#include "MorvaneCore/Containers/CgroupFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace morvane::cgroup {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text, which number() and keyed() turn into
    // nullopt.
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // Empty fields are kept, so field positions hold: "a,,b" gives three entries, and empty
        // text gives one empty entry.
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view text) {
    // Control files end in a newline, so the tail is trimmed before from_chars has to consume
    // everything left: "4096\n" gives 4096, while "max", "-1" and a value past 64 bits give
    // nullopt.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> fileNumber(const fs::path& path) {
    return number(slurp(path));
}

// The value after "key " in a flat keyed file (cpu.stat, memory.events, memory.oom_control).
std::optional<std::uint64_t> keyed(const fs::path& path, std::string_view key) {
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        // Requiring the space keeps "oom_kill" from matching the line "oom_kill_disable 0";
        // "oom_kill 3" gives 3.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ')
            return number(std::string_view(line).substr(key.size() + 1));
    }
    return std::nullopt;
}

// Returns 0 when sysconf cannot tell, and read() then leaves limits unclamped.
std::uint64_t hostMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

// One cgroup mount: `root` is the part of the hierarchy that is visible at `point`, and for v1
// `options` names the controllers attached to it.
struct Mount {
    std::string root;
    std::string point;
    std::string type;
    std::vector<std::string> options;
};

std::vector<Mount> cgroupMounts(const std::string& mountinfo) {
    std::vector<Mount> out;
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // A varying number of optional fields stands before the " - ", so positions are counted
        // separately on each side. "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives
        // root "/", point "/sys/fs/cgroup" and type "cgroup2".
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto before = splitOn(std::string_view(line).substr(0, dash), ' ');
        const auto after = splitOn(std::string_view(line).substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        if (after[0] != "cgroup" && after[0] != "cgroup2") continue;
        out.push_back({before[3], before[4], after[0], splitOn(after[2], ',')});
    }
    return out;
}

// Turns a path within the hierarchy into a folder on disk. With root "/box/a" mounted at
// "/sys/fs/cgroup", the path "/box/a/b" becomes "/sys/fs/cgroup/b".
fs::path under(const Mount& mount, const std::string& path) {
    std::string relative = path;
    if (mount.root != "/" && relative.starts_with(mount.root)) relative = relative.substr(mount.root.size());
    // An absolute right-hand side would replace the mount point in the join below, so leading
    // slashes must go.
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return fs::path(mount.point) / relative;
}

bool writeFile(const fs::path& path, std::string_view text) {
    // Without O_CREAT an absent control file is a failure, which callers use to notice that the
    // kernel does not offer it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The value has to go in with a single write, because the kernel interprets each write to a
    // control file by itself; a short write therefore counts as failure.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace

Groups groupsFrom(const std::string& procCgroup, const std::string& mountinfo) {
    const auto mounts = cgroupMounts(mountinfo);
    Groups groups;
    std::istringstream in(procCgroup);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        // Lines read "id:controllers:path". Only the first two colons separate fields, so the path
        // may contain more.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // "0::/path" is the entry of the unified hierarchy; v1 entries name their controllers.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const auto& m : mounts) {
                if (m.type != "cgroup2") continue;
                groups.unified = under(m, path);
                // On a machine running both versions, memory may be attached to v1. The unified
                // group is then still recorded, but unifiedMemory stays false and its memory files
                // are not used.
                const auto available = slurp(fs::path(m.point) / "cgroup.controllers");
                for (const auto& c : splitOn(available, ' '))
                    if (c == "memory" || c == "memory\n") groups.unifiedMemory = true;
                break;
            }
            continue;
        }
        // A v1 line can name several controllers: "4:cpu,cpuacct:/a" sets cpuacctV1 from the first
        // v1 mount whose options include cpuacct.
        for (const auto& controller : splitOn(controllers, ',')) {
            if (controller != "memory" && controller != "cpuacct") continue;
            for (const auto& m : mounts) {
                if (m.type != "cgroup") continue;
                bool has = false;
                for (const auto& o : m.options)
                    has = has || o == controller;
                if (!has) continue;
                (controller == "memory" ? groups.memoryV1 : groups.cpuacctV1) = under(m, path);
                break;
            }
        }
    }
    return groups;
}

Groups groupsOf(pid_t pid) {
    // The mount table is this process's own, since the resulting paths are opened from here. If
    // the pid is gone, its text is empty and so are the groups.
    return groupsFrom(slurp("/proc/" + std::to_string(pid) + "/cgroup"), slurp("/proc/self/mountinfo"));
}

ContainerStatistics read(const Groups& groups) {
    ContainerStatistics stats;
    if (groups.cpuacctV1) {
        // cpuacct.usage counts nanoseconds: 1500000 becomes 1500 microseconds.
        if (const auto ns = fileNumber(*groups.cpuacctV1 / "cpuacct.usage"))
            stats.cpuUsageMicros = *ns / 1000;
    }
    if (!stats.cpuUsageMicros && groups.unified)
        stats.cpuUsageMicros = keyed(*groups.unified / "cpu.stat", "usage_usec");

    const std::uint64_t hostMemory = hostMemoryBytes();
    // A group without a limit reports an enormous number, or UINT64_MAX as set below for "max". On
    // a host with 16 GiB, either becomes 16 GiB.
    const auto clampLimit = [&](std::uint64_t limit) {
        return hostMemory > 0 && limit > hostMemory ? hostMemory : limit;
    };
    if (groups.memoryV1) {
        const auto usage = fileNumber(*groups.memoryV1 / "memory.usage_in_bytes");
        const auto limit = fileNumber(*groups.memoryV1 / "memory.limit_in_bytes");
        if (usage && limit) stats.memory = ContainerStatistics::Memory{*usage, clampLimit(*limit)};
        // v1 counts a kill in the group whose limit was hit: the container's own and those of
        // its per-process children.
        if (const auto own = keyed(*groups.memoryV1 / "memory.oom_control", "oom_kill")) {
            std::int64_t total = static_cast<std::int64_t>(*own);
            std::error_code ec;
            // The error_code forms keep a child that vanishes during the walk from throwing. Only
            // direct children are added: 1 kill of its own plus children with 2 and 0 gives 3.
            for (fs::directory_iterator it(*groups.memoryV1, ec), end; !ec && it != end; it.increment(ec)) {
                if (!it->is_directory(ec)) continue;
                if (const auto child = keyed(it->path() / "memory.oom_control", "oom_kill"))
                    total += static_cast<std::int64_t>(*child);
            }
            stats.oomKills = total;
        }
    } else if (groups.unified && groups.unifiedMemory) {
        const auto usage = fileNumber(*groups.unified / "memory.current");
        const auto maxText = slurp(*groups.unified / "memory.max");
        const auto limit =
            maxText.starts_with("max") ? std::optional<std::uint64_t>(UINT64_MAX) : number(maxText);
        if (usage && limit) stats.memory = ContainerStatistics::Memory{*usage, clampLimit(*limit)};
        // memory.events counts the kills of the whole subtree.
        if (const auto kills = keyed(*groups.unified / "memory.events", "oom_kill"))
            stats.oomKills = static_cast<std::int64_t>(*kills);
    }
    return stats;
}

// Sets a threshold for reclaim, not a hard limit: going over it does not by itself get a process
// killed. Returns false when no memory group is known or the write fails.
bool setMemoryTarget(const Groups& groups, std::uint64_t bytes) {
    const std::string text = std::to_string(bytes);
    if (groups.memoryV1) return writeFile(*groups.memoryV1 / "memory.soft_limit_in_bytes", text);
    if (groups.unified && groups.unifiedMemory) return writeFile(*groups.unified / "memory.high", text);
    return false;
}

ChildGroup makeLimitedChild(const Groups& groups, const std::string& name, std::uint64_t bytes) {
    const std::string limit = std::to_string(bytes);
    const auto make = [&](const fs::path& parent) {
        const fs::path folder = parent / name;
        // An existing folder of the same name is reused and given the new limit.
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the process's memory group " + folder.string() + ": " +
                                     std::generic_category().message(errno));
        return folder;
    };
    if (groups.memoryV1) {
        const fs::path folder = make(*groups.memoryV1);
        // The memory limit goes before the memory-plus-swap limit, because the kernel refuses a
        // combined limit below the memory one, and a new group starts out unlimited.
        if (!writeFile(folder / "memory.limit_in_bytes", limit)) {
            removeChild(folder);
            throw std::runtime_error("cannot limit the process's memory group " + folder.string());
        }
        // Best effort: without swap accounting the file is absent.
        writeFile(folder / "memory.memsw.limit_in_bytes", limit);
        // In v1 the returned name carries its controller, as in "memory:job"; the unified
        // hierarchy needs only "job".
        return {"memory:" + name, folder};
    }
    if (groups.unified && groups.unifiedMemory) {
        // A child has memory.max only once its parent hands memory down. The result is not checked
        // here: if memory is not handed down, the write to memory.max fails and throws.
        writeFile(*groups.unified / "cgroup.subtree_control", "+memory");
        const fs::path folder = make(*groups.unified);
        if (!writeFile(folder / "memory.max", limit)) {
            removeChild(folder);
            throw std::runtime_error("cannot limit the process's memory group " + folder.string());
        }
        // With no swap allowed, the group cannot grow past memory.max by swapping out. The result
        // is ignored because the file can be absent.
        writeFile(folder / "memory.swap.max", "0");
        return {name, folder};
    }
    throw std::runtime_error("the container has no memory control group for a per-process limit");
}

// rmdir removes a control group although its folder shows files, but fails while processes or
// child groups remain; that failure is not reported.
void removeChild(const fs::path& folder) {
    ::rmdir(folder.c_str());
}

namespace {

bool ownedBy(const fs::path& path, uid_t uid) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == uid;
}

// Splits at any whitespace, so the last word does not keep the newline as it does with splitOn.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

bool listed(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string joinedWords(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list)
        out += (out.empty() ? "" : " ") + w;
    return out.empty() ? std::string("none") : out;
}

// Hands `controller` down from `folder` to its children; true when it already was.
bool enableBelow(const fs::path& folder, const std::string& controller) {
    // Checking first avoids a write when an earlier run or the system has already enabled the
    // controller.
    if (listed(words(slurp(folder / "cgroup.subtree_control")), controller)) return true;
    return writeFile(folder / "cgroup.subtree_control", "+" + controller);
}

} // namespace

DelegationSearch findDelegation(const std::string& procCgroup, const std::string& mountinfo, uid_t uid) {
    const auto mounts = cgroupMounts(mountinfo);
    // A controller belongs to one hierarchy at a time, so memory attached to v1 cannot be handed
    // down in v2 and the search ends here.
    for (const auto& m : mounts)
        if (m.type == "cgroup" && listed(m.options, "memory"))
            return {std::nullopt,
                    "this computer keeps memory in cgroup v1, where nothing is delegated to a user"};
    const Mount* unified = nullptr;
    for (const auto& m : mounts)
        if (m.type == "cgroup2") {
            unified = &m;
            break;
        }
    if (!unified) return {std::nullopt, "this computer has no cgroup v2 hierarchy"};
    std::optional<std::string> own;
    std::istringstream in(procCgroup);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("0::")) own = line.substr(3);
    if (!own) return {std::nullopt, "this process has no cgroup v2 group"};

    // Both paths are normalized so that the climb recognizes the mount point by plain comparison
    // and stops there.
    const fs::path root = fs::path(unified->point).lexically_normal();
    fs::path folder = under(*unified, *own).lexically_normal();
    std::optional<fs::path> top;
    // Upwards while the user owns the group: the topmost is what was delegated.
    while (folder != root && folder.has_relative_path() && ownedBy(folder, uid)) {
        top = folder;
        folder = folder.parent_path();
    }
    if (!top)
        return {std::nullopt, "the user's systemd delegates no control group to it (its own group " + *own +
                                  " is not the user's)"};
    // Owning the folder is not enough: moving processes needs cgroup.procs, and handing
    // controllers down needs cgroup.subtree_control.
    for (const char* file : {"cgroup.procs", "cgroup.subtree_control"})
        if (!ownedBy(*top / file, uid))
            return {std::nullopt, "the user's delegated control group " + top->string() + " keeps " + file +
                                      " from the user"};
    Delegation found{root, *top, words(slurp(*top / "cgroup.controllers"))};
    for (const char* needed : {"memory", "pids"})
        if (!listed(found.controllers, needed))
            return {std::nullopt, "the user's delegated control group " + top->string() + " has no " +
                                      needed + " controller (it has: " + joinedWords(found.controllers) +
                                      ")"};
    return {std::move(found), {}};
}

DelegationSearch findDelegation(uid_t uid) {
    return findDelegation(slurp("/proc/self/cgroup"), slurp("/proc/self/mountinfo"), uid);
}

// Can be repeated, since an existing folder and controllers already enabled are accepted. Each
// controller is enabled in the delegated group before the new parent, because a group can pass on
// only what it received from above.
DelegatedParent prepareDelegatedParent(const Delegation& delegation, const std::string& name) {
    DelegatedParent parent;
    parent.folder = delegation.folder / name;
    if (::mkdir(parent.folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the containers' control group " + parent.folder.string() +
                                 ": " + std::generic_category().message(errno));
    // A group with processes of its own hands no controller down: the delegated group's
    // processes sit in groups below it.
    for (const char* needed : {"memory", "pids"})
        for (const fs::path& folder : {delegation.folder, parent.folder})
            if (!enableBelow(folder, needed))
                throw std::runtime_error("cannot hand the " + std::string(needed) + " controller down in " +
                                         folder.string() + ": " + std::generic_category().message(errno));
    // The cpu controller is optional: if it is absent or cannot be enabled, the flag is false and
    // nothing is thrown. The && order keeps the steps top-down.
    parent.cpu = listed(delegation.controllers, "cpu") && enableBelow(delegation.folder, "cpu") &&
                 enableBelow(parent.folder, "cpu");
    // The path as seen from the mount point: "/sys/fs/cgroup/user.slice/box" under
    // "/sys/fs/cgroup" gives "/user.slice/box".
    parent.hierarchyPath = "/" + parent.folder.lexically_relative(delegation.mountPoint).string();
    return parent;
}

} // namespace morvane::cgroup
