/*
 * Gives a run its own cgroup v2 folder, so that its whole process tree can be observed and killed
 * as a unit. The parent is the engine's own cgroup, found through /proc and used only if this user
 * may manage it, unless an override is set. create() makes a uniquely named child folder, and the
 * object owns it: destruction or move assignment kills what is inside and tries to remove the
 * folder. An empty folder_ marks an object that owns nothing. Callers must handle create()
 * returning nothing.
 */
#include "MorvaneCore/Process/ProcessTreeCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace morvane {

namespace {

// set is separate from folder because an override with no folder is meaningful: it makes create()
// return nothing, whereas set == false means the real lookup applies.
struct ParentOverride {
    std::mutex mutex;
    bool set = false;
    std::optional<std::string> folder;
};

ParentOverride& parentOverride() {
    static ParentOverride instance;
    return instance;
}

// Mount points in mountinfo have spaces, tabs, newlines and backslashes as octal escapes.
std::string unescapedMountField(const std::string& field) {
    // Example: "/mnt/my\040disk" becomes "/mnt/my disk", as octal 040 is 32, a space. A backslash
    // without three octal digits after it is copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The engine's cgroup v2 path ("0::<path>"), empty on a machine without the unified hierarchy.
std::string ownCgroupPath() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return {};
}

// The engine's cgroup as a folder of the cgroup2 mount that shows it.
std::optional<std::string> ownCgroupFolder() {
    const std::string path = ownCgroupPath();
    // The kernel appends " (deleted)" to the path of a removed cgroup, which can take no children.
    if (path.empty() || !path.starts_with('/') || path.ends_with(" (deleted)")) return std::nullopt;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // The number of optional fields before " - " varies, so the line is split there and each
        // half is read from its own start.
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string fsType;
        after >> fsType;
        if (fsType != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        before >> id >> parent >> device >> root >> mountPoint;
        root = unescapedMountField(root);
        mountPoint = unescapedMountField(mountPoint);
        // A mount of a part of the hierarchy shows only the cgroups below its root.
        if (root != "/" && path != root && !path.starts_with(root + "/")) continue;
        // With root "/user.slice" mounted at "/mnt/cg" and path "/user.slice/app", below is "/app"
        // and the result "/mnt/cg/app". When the path equals the root, below is empty and the
        // mount point itself is returned.
        const std::string below = root == "/" ? path : path.substr(root.size());
        return below == "/" || below.empty() ? mountPoint : mountPoint + below;
    }
    return std::nullopt;
}

// Making a child folder needs write and search permission on the parent, and cgroup.procs must be
// writable too. AT_EACCESS checks the effective user, matching the geteuid() comparison.
bool delegatedToUs(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid()) return false;
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, (folder + "/cgroup.procs").c_str(), W_OK, AT_EACCESS) == 0;
}

std::optional<std::string> lookedUpParent() {
    // Looked up once per process; a failed lookup is remembered as well, so a later change of
    // cgroup or permissions goes unnoticed.
    static const std::optional<std::string> parent = []() -> std::optional<std::string> {
        auto folder = ownCgroupFolder();
        if (!folder || !delegatedToUs(*folder)) return std::nullopt;
        return folder;
    }();
    return parent;
}

bool writeTo(const std::string& path, const char* text) {
    // There is no O_CREAT: the control files are the kernel's, and a missing one has to count as
    // failure.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto size = std::char_traits<char>::length(text);
    const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return written;
}

} // namespace

std::optional<std::string> processTreeCgroupParent() {
    {
        auto& o = parentOverride();
        std::lock_guard guard(o.mutex);
        if (o.set) return o.folder;
    }
    // The override's lock is already released here, so the /proc lookup does not run under it.
    return lookedUpParent();
}

void overrideProcessTreeCgroupParent(std::optional<std::string> folder) {
    auto& o = parentOverride();
    std::lock_guard guard(o.mutex);
    o.set = true;
    o.folder = std::move(folder);
}

// Brings back the looked-up parent, unlike an override with no folder, which leaves cgroups turned
// off.
void resetProcessTreeCgroupParent() {
    auto& o = parentOverride();
    std::lock_guard guard(o.mutex);
    o.set = false;
    o.folder.reset();
}

std::optional<ProcessTreeCgroup> ProcessTreeCgroup::create() {
    const auto parent = processTreeCgroupParent();
    if (!parent) return std::nullopt;
    // Shared by all calls, so concurrent creates in one process get different names, and a retry
    // after EEXIST gets a new one.
    static std::atomic<std::uint64_t> counter{0};
    // A name taken already is a cgroup of an earlier engine that had this pid.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string folder = *parent + "/morvane-run-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1));
        if (::mkdir(folder.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        // Owned before the check below, so that returning early removes the new folder through the
        // destructor.
        ProcessTreeCgroup made(folder);
        // Without cgroup.kill the tree could not be killed in one step, so such a cgroup is not
        // used.
        if (::access((folder + "/cgroup.kill").c_str(), F_OK) != 0) return std::nullopt;
        return made;
    }
    return std::nullopt;
}

ProcessTreeCgroup::ProcessTreeCgroup(std::string folder) : folder_(std::move(folder)) {}

// Leaves the source empty, so its destructor neither kills nor removes the folder that now belongs
// here.
ProcessTreeCgroup::ProcessTreeCgroup(ProcessTreeCgroup&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

ProcessTreeCgroup& ProcessTreeCgroup::operator=(ProcessTreeCgroup&& other) noexcept {
    if (this != &other) {
        // The cgroup held so far is killed and its removal attempted before its path is
        // overwritten, since nothing else remembers it.
        if (!folder_.empty()) {
            kill();
            remove();
        }
        folder_ = std::exchange(other.folder_, {});
    }
    return *this;
}

ProcessTreeCgroup::~ProcessTreeCgroup() {
    if (folder_.empty()) return;
    kill();
    remove();
}

// The kernel's populated flag covers descendant cgroups too, so processes moved into a nested one
// still count. An unreadable file reads as not populated.
bool ProcessTreeCgroup::populated() const {
    if (folder_.empty()) return false;
    std::ifstream in(folder_ + "/cgroup.events");
    for (std::string line; std::getline(in, line);)
        if (line == "populated 1") return true;
    return false;
}

void ProcessTreeCgroup::kill() const {
    if (!folder_.empty() && populated()) writeTo(folder_ + "/cgroup.kill", "1");
}

// rmdir fails while processes or child cgroups remain. folder_ is then kept, so the call can be
// repeated; a folder already gone counts as removed.
bool ProcessTreeCgroup::remove() {
    if (folder_.empty()) return true;
    if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) return false;
    folder_.clear();
    return true;
}

} // namespace morvane
