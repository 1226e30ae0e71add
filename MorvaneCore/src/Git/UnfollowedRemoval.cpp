/*
 * Deletes a tree one name at a time, each resolved against an open parent descriptor. Both entry
 * points hand over to one recursive helper, which tries a plain unlink first, then opens and
 * empties a folder before removing it.
 */
#include "UnfollowedRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane::unfollowed_removal {

namespace {

// Deeper than git nests its own folders; a tree the sandbox made deeper stays where it is.
constexpr int maxUnfollowedDepth = 64;

bool removeUnfollowedAt(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    // Depth starts at 0, so a folder at depth 64 is refused, though a file there is still
    // unlinked.
    if (errno != EISDIR || depth >= maxUnfollowedDepth) return false;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The folder was swapped for a link or file after the first unlink, so that entry itself goes.
    if (fd < 0) return (errno == ENOTDIR || errno == ELOOP) && ::unlinkat(parent, name, 0) == 0;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool emptied = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        // Recursing before the && keeps removing siblings after one fails.
        emptied = removeUnfollowedAt(::dirfd(dir), entry->d_name, depth + 1) && emptied;
    }
    ::closedir(dir);
    return emptied && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

} // namespace

bool removeAt(int parent, const char* name) {
    return removeUnfollowedAt(parent, name, 0);
}

bool removeTree(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string name = target.filename().string();
    // A trailing slash, as in "a/b/", leaves an empty name and is refused.
    if (name.empty() || name == "." || name == "..") return false;
    const UniqueFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno == ENOENT;
    return removeUnfollowedAt(parent.get(), name.c_str(), 0);
}

} // namespace morvane::unfollowed_removal
