#include "MorvaneCore/Containers/OCILayerUnpacker.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"

// Every path of a layer is resolved by the kernel with the tree as its root (openat2 with
// RESOLVE_IN_ROOT): a symlink an earlier entry planted, absolute or full of "..", is followed as
// it would be inside the container and can never lead out of the tree. Entries are then made
// relative to the descriptor of their parent folder, so nothing between the check and the write
// can move them elsewhere. Names that are absolute or climb with ".." are refused outright: no
// image tool writes them, and a layer that does is hostile.

namespace morvane {
namespace {

constexpr std::uint32_t nobodyID = 65534;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

[[noreturn]] void failErrno(const std::string& what, int error = errno) {
    fail(what + ": " + std::strerror(error));
}

bool isLayerMediaType(std::string_view type) {
    static constexpr std::string_view known[] = {
        "application/vnd.oci.image.layer.v1.tar",
        "application/vnd.oci.image.layer.v1.tar+gzip",
        "application/vnd.oci.image.layer.v1.tar+zstd",
        "application/vnd.oci.image.layer.nondistributable.v1.tar",
        "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip",
        "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd",
        "application/vnd.docker.image.rootfs.diff.tar.gzip",
        "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
    };
    for (std::string_view k : known)
        if (type == k) return true;
    return false;
}

// The components of an entry's name inside the tree ("./usr//bin/" → usr, bin); the tree's
// own root has none.
std::vector<std::string> treePath(std::string_view name, const std::string& layer) {
    if (name.starts_with('/'))
        fail("layer " + layer + ": entry \"" + std::string(name) + "\" has an absolute name");
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..")
            fail("layer " + layer + ": entry \"" + std::string(name) + "\" climbs out of the tree");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Opens `relative` below `root` as if `root` were "/". Fails like openat.
int openInTree(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const char* path = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
        // EAGAIN: a rename raced the resolution; nothing else renames in this tree, so a retry
        // settles it.
        if (fd < 0 && (errno == EINTR || (errno == EAGAIN && attempt < 8))) continue;
        return int(fd);
    }
}

bool lstatAt(int dir, const std::string& name, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    failErrno("cannot inspect " + name);
}

void removeContents(int dir, const std::string& relative, const std::unordered_set<std::string>* keep);

// Removes `name` in `dir` and, for a folder, everything in it. A missing one is no error.
void removeAt(int dir, const std::string& name) {
    struct stat st {};
    if (!lstatAt(dir, name, st)) return;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) failErrno("cannot open " + name + " to remove it");
        // It goes anyway; a folder without write permission would stop a user's removal.
        ::fchmod(child.get(), 0700);
        removeContents(child.get(), {}, nullptr);
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            failErrno("cannot remove " + name);
        return;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) failErrno("cannot remove " + name);
}

// Removes what `dir` (at `relative` in the tree) holds, except the paths in `keep`, whose own
// contents are filtered the same way.
void removeContents(int dir, const std::string& relative, const std::unordered_set<std::string>* keep) {
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) failErrno("cannot list " + (relative.empty() ? std::string("/") : relative));
    DIR* stream = ::fdopendir(listing.get());
    if (!stream) failErrno("cannot list " + relative);
    (void)listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    std::vector<std::string> names;
    while (dirent* d = ::readdir(stream)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (!keep || !keep->contains(path)) {
            removeAt(dir, name);
            continue;
        }
        struct stat st {};
        if (!lstatAt(dir, name, st) || !S_ISDIR(st.st_mode)) continue;
        UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) failErrno("cannot open " + path);
        removeContents(child.get(), path, keep);
    }
}

void writeAll(int fd, const char* data, std::size_t size, std::int64_t offset, const std::string& name) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("cannot write " + name);
        }
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
}

// Extended attributes worth carrying: the user's own and file capabilities. A layer's
// "trusted.*" (overlay's own markers among them) would steer the overlay this tree later sits
// under, and foreign security labels mean nothing here.
bool keepsXattr(std::string_view name) {
    return name.starts_with("user.") || name == "security.capability";
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

class Unpack {
public:
    Unpack(int root, const IdentityMap& ids, const OCILayerUnpacker::Limits& limits)
        : root_(root), ids_(ids), limits_(limits) {}

    void prepareRoot() {
        const auto uid = ids_.hostUID(0);
        const auto gid = ids_.hostGID(0);
        if (uid && gid && ::fchown(root_, *uid, *gid) != 0) failErrno("cannot give the tree its owner");
        if (::fchmod(root_, 0755) != 0) failErrno("cannot set the tree's mode");
    }

    void layer(const OCILayer& layer) {
        if (!isLayerMediaType(layer.mediaType))
            fail("layer " + layer.digest + " has the unknown media type \"" + layer.mediaType + "\"");
        layer_ = layer.digest;
        layerBytes_ = 0;
        written_.clear();
        removed();
        std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
        if (!a) fail("out of memory reading layer " + layer_);
        // Compression is recognised from the stream itself, so a layer whose media type names the
        // wrong compression still unpacks.
        archive_read_support_filter_gzip(a.get());
        archive_read_support_filter_zstd(a.get());
        archive_read_support_format_tar(a.get());
        if (archive_read_open_filename(a.get(), layer.blobPath.c_str(), 1 << 16) != ARCHIVE_OK)
            fail("layer " + layer_ + " cannot be read: " + archiveError(a.get()));
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) fail("layer " + layer_ + " is damaged: " + archiveError(a.get()));
            if (r == ARCHIVE_WARN)
                logDebug(LogCategory::containers, "layer " + layer_ + ": " + archiveError(a.get()));
            this->entry(a.get(), entry);
        }
    }

    // Folder times last: every entry made in a folder moved its time.
    void finish() {
        for (const auto& [path, times] : dirTimes_) {
            UniqueFd dir(openInTree(root_, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (dir) ::futimens(dir.get(), times.data());
        }
        if (skippedDevices_ > 0)
            logInfo(LogCategory::containers, "skipped " + std::to_string(skippedDevices_) +
                                                 " device nodes, fifos and sockets of the image");
    }

private:
    static std::string archiveError(archive* a) {
        const char* text = archive_error_string(a);
        return text ? text : "unknown error";
    }

    std::string describe(const std::string& path) const { return "layer " + layer_ + ": /" + path; }

    // The parent folder of an entry. With `create`, missing folders are made as a tar extraction
    // makes them, and count as this layer's.
    UniqueFd openFolder(const std::vector<std::string>& parts, std::size_t count, bool create) {
        const std::string path = joined(parts, count);
        if (lastFolder_ && path == lastFolderPath_)
            return UniqueFd(::fcntl(lastFolder_.get(), F_DUPFD_CLOEXEC, 0));
        UniqueFd dir(openInTree(root_, path, O_RDONLY | O_DIRECTORY));
        if (!dir && errno == ENOENT && create && count > 0) {
            UniqueFd parent = openFolder(parts, count - 1, true);
            const std::string& name = parts[count - 1];
            if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                failErrno("cannot make " + describe(path));
            const auto uid = ids_.hostUID(0);
            const auto gid = ids_.hostGID(0);
            if (uid && gid) ::fchownat(parent.get(), name.c_str(), *uid, *gid, AT_SYMLINK_NOFOLLOW);
            markWritten(path);
            dir.reset(openInTree(root_, path, O_RDONLY | O_DIRECTORY));
        }
        if (!dir) {
            if (errno == ENOENT && !create) return {};
            failErrno("cannot open the folder " + describe(path));
        }
        lastFolderPath_ = path;
        lastFolder_.reset(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        return dir;
    }

    // Whatever this layer wrote, with the folders leading to it, is out of reach of its own
    // whiteouts: they hide the layers below only.
    void markWritten(const std::string& path) {
        for (std::size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1))
            written_.insert(path.substr(0, end));
        written_.insert(path);
    }

    void removed() { lastFolder_.reset(); }

    std::pair<std::uint32_t, std::uint32_t> hostOwner(archive_entry* e, const std::string& path) const {
        return {hostID(ids_.uids, archive_entry_uid(e), "user", path),
                hostID(ids_.gids, archive_entry_gid(e), "group", path)};
    }

    std::uint32_t hostID(const std::vector<IdentityMap::Range>& ranges, la_int64_t id, const char* kind,
                         const std::string& path) const {
        if (id >= 0 && id <= la_int64_t(std::numeric_limits<std::uint32_t>::max()))
            if (auto host = IdentityMap::toHost(ranges, std::uint32_t(id))) return *host;
        if (auto nobody = IdentityMap::toHost(ranges, nobodyID)) return *nobody;
        fail(describe(path) + " belongs to " + kind + " " + std::to_string(id) +
             ", which has no host id, and neither has " + std::to_string(nobodyID));
    }

    static std::array<timespec, 2> mtimeOf(archive_entry* e) {
        timespec t{};
        t.tv_sec = archive_entry_mtime(e);
        t.tv_nsec = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
        return {t, t};
    }

    void applyXattrs(int fd, archive_entry* e, const std::string& path) {
        const char* name = nullptr;
        const void* value = nullptr;
        std::size_t size = 0;
        archive_entry_xattr_reset(e);
        while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
            if (!name || !keepsXattr(name)) continue;
            if (::fsetxattr(fd, name, value, size, 0) != 0)
                logNotice(LogCategory::containers,
                          describe(path) + ": attribute " + name + " not kept: " + std::strerror(errno));
        }
    }

    // Ownership first: a change of owner clears set-id bits, which the mode then puts back.
    void applyMetadata(int fd, archive_entry* e, const std::string& path) {
        const auto [uid, gid] = hostOwner(e, path);
        if (::fchown(fd, uid, gid) != 0) failErrno("cannot set the owner of " + describe(path));
        if (::fchmod(fd, archive_entry_perm(e) & 07777) != 0)
            failErrno("cannot set the mode of " + describe(path));
        applyXattrs(fd, e, path);
    }

    static std::string entryName(archive_entry* e) {
        if (const char* name = archive_entry_pathname(e)) return name;
        if (const char* name = archive_entry_pathname_utf8(e)) return name;
        return {};
    }

    void entry(archive* a, archive_entry* e) {
        const std::string name = entryName(e);
        if (name.empty()) fail("layer " + layer_ + " has an entry without a name");
        const std::vector<std::string> parts = treePath(name, layer_);
        const std::string path = joined(parts, parts.size());
        const mode_t type = archive_entry_filetype(e);
        const char* hardlink = archive_entry_hardlink(e);
        if (parts.empty()) {
            if (type == AE_IFDIR && !hardlink) {
                applyMetadata(root_, e, path);
                dirTimes_[path] = mtimeOf(e);
            }
            return;
        }
        const std::string& base = parts.back();
        if (base.starts_with(".wh.")) return whiteout(parts);
        if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            ++skippedDevices_;
            return;
        }
        UniqueFd parent = openFolder(parts, parts.size() - 1, true);
        struct stat existing {};
        if (lstatAt(parent.get(), base, existing) &&
            !(type == AE_IFDIR && !hardlink && S_ISDIR(existing.st_mode))) {
            if (hardlink && treePath(hardlink, layer_) == parts) return; // a link to itself changes nothing
            removeAt(parent.get(), base);
            // A folder or a symlink gone may be what a remembered folder descriptor stood for.
            removed();
        }
        if (hardlink)
            link(parent.get(), base, hardlink, path);
        else if (type == AE_IFDIR)
            folder(parent.get(), base, e, path);
        else if (type == AE_IFLNK)
            symlink(parent.get(), base, e, path);
        else
            file(a, parent.get(), base, e, path);
        markWritten(path);
    }

    void whiteout(const std::vector<std::string>& parts) {
        const std::string& base = parts.back();
        UniqueFd parent = openFolder(parts, parts.size() - 1, false);
        if (!parent) return;
        const std::string folderPath = joined(parts, parts.size() - 1);
        if (base == ".wh..wh..opq") {
            removeContents(parent.get(), folderPath, &written_);
            removed();
            return;
        }
        const std::string hidden = base.substr(4);
        // Other ".wh..wh." names are markers of older layer formats and hide nothing.
        if (hidden.empty() || hidden == "." || hidden == ".." || hidden.starts_with(".wh.")) return;
        const std::string hiddenPath = folderPath.empty() ? hidden : folderPath + "/" + hidden;
        if (written_.contains(hiddenPath)) return;
        removeAt(parent.get(), hidden);
        removed();
    }

    void folder(int parent, const std::string& base, archive_entry* e, const std::string& path) {
        if (::mkdirat(parent, base.c_str(), 0700) != 0 && errno != EEXIST)
            failErrno("cannot make " + describe(path));
        UniqueFd dir(::openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) failErrno("cannot open " + describe(path));
        applyMetadata(dir.get(), e, path);
        dirTimes_[path] = mtimeOf(e);
    }

    void symlink(int parent, const std::string& base, archive_entry* e, const std::string& path) {
        const char* target = archive_entry_symlink(e);
        if (!target) target = archive_entry_symlink_utf8(e);
        if (!target || !*target) fail(describe(path) + " is a symlink without a target");
        if (::symlinkat(target, parent, base.c_str()) != 0) failErrno("cannot make " + describe(path));
        const auto [uid, gid] = hostOwner(e, path);
        if (::fchownat(parent, base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            failErrno("cannot set the owner of " + describe(path));
        const auto times = mtimeOf(e);
        ::utimensat(parent, base.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    }

    // The target is looked up inside the tree like any other name, so a link can only join
    // files the tree already has.
    void link(int parent, const std::string& base, const char* target, const std::string& path) {
        const std::vector<std::string> targetParts = treePath(target, layer_);
        if (targetParts.empty()) fail(describe(path) + " is a hard link to the tree's root");
        UniqueFd targetParent = openFolder(targetParts, targetParts.size() - 1, false);
        struct stat st {};
        if (!targetParent || !lstatAt(targetParent.get(), targetParts.back(), st))
            fail(describe(path) + " is a hard link to /" + joined(targetParts, targetParts.size()) +
                 ", which the tree does not have");
        if (S_ISDIR(st.st_mode)) fail(describe(path) + " is a hard link to a folder");
        if (::linkat(targetParent.get(), targetParts.back().c_str(), parent, base.c_str(), 0) != 0)
            failErrno("cannot link " + describe(path));
    }

    // Counts a file's contents against the limits and the free space before any of it is
    // written.
    void reserve(archive_entry* e, const std::string& path) {
        const la_int64_t declared = archive_entry_size(e);
        const std::uint64_t size = declared > 0 ? std::uint64_t(declared) : 0;
        layerBytes_ += size;
        imageBytes_ += size;
        if (layerBytes_ > limits_.layerBytes)
            fail("layer " + layer_ + " unpacks to more than " + std::to_string(limits_.layerBytes) +
                 " bytes (at /" + path + ")");
        if (imageBytes_ > limits_.imageBytes)
            fail("the image unpacks to more than " + std::to_string(limits_.imageBytes) + " bytes (at /" +
                 path + ")");
        struct statvfs space {};
        if (::fstatvfs(root_, &space) != 0) failErrno("cannot read the free space for " + describe(path));
        const std::uint64_t available = std::uint64_t(space.f_bavail) * space.f_frsize;
        if (available < limits_.keepFreeBytes || available - limits_.keepFreeBytes < size)
            fail("not enough free disk space to unpack " + describe(path));
    }

    void file(archive* a, int parent, const std::string& base, archive_entry* e, const std::string& path) {
        reserve(e, path);
        const la_int64_t declared = archive_entry_size(e);
        UniqueFd fd(
            ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) failErrno("cannot make " + describe(path));
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
                fail("layer " + layer_ + " is damaged at /" + path + ": " + archiveError(a));
            // Nothing past the size that was counted.
            if (offset < 0 || la_int64_t(size) > declared || offset > declared - la_int64_t(size))
                fail("layer " + layer_ + " is damaged at /" + path + ": more data than its size");
            writeAll(fd.get(), static_cast<const char*>(block), size, offset, describe(path));
        }
        // Sparse files end in a hole that no block wrote.
        if (::ftruncate(fd.get(), archive_entry_size(e)) != 0) failErrno("cannot size " + describe(path));
        applyMetadata(fd.get(), e, path);
        const auto times = mtimeOf(e);
        ::futimens(fd.get(), times.data());
    }

    int root_;
    const IdentityMap& ids_;
    const OCILayerUnpacker::Limits& limits_;
    std::uint64_t layerBytes_ = 0;
    std::uint64_t imageBytes_ = 0;
    std::string layer_;
    std::unordered_set<std::string> written_;
    // Entries come folder by folder, so the last folder opened is the one asked for next; one
    // descriptor is all it takes, however many folders the image has.
    std::string lastFolderPath_;
    UniqueFd lastFolder_;
    std::map<std::string, std::array<timespec, 2>> dirTimes_;
    std::size_t skippedDevices_ = 0;
};

// libarchive hands over a layer's names in the calling thread's locale, converting the UTF-8 of
// the pax records into it; under C or POSIX (the unpacker's own, and root's often) a name
// outside ASCII is then a conversion failure, kept only by best effort. With the thread in
// C.UTF-8 for the unpack the names come through as the bytes the layer holds, whatever locale
// the process has. Nothing outside this thread sees the change.
class UnpackNamesAsUTF8 {
public:
    UnpackNamesAsUTF8() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))) {
        if (utf8_ == locale_t(0)) {
            logNotice(
                LogCategory::containers,
                "No C.UTF-8 locale: names of image files outside ASCII are read in the process's locale");
            return;
        }
        previous_ = ::uselocale(utf8_);
    }
    ~UnpackNamesAsUTF8() {
        if (utf8_ == locale_t(0)) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    UnpackNamesAsUTF8(const UnpackNamesAsUTF8&) = delete;
    UnpackNamesAsUTF8& operator=(const UnpackNamesAsUTF8&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = locale_t(0);
};

// A fresh private folder beside `target`, named after it.
std::filesystem::path makeSibling(const std::filesystem::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".unpack-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) failErrno("cannot make a folder beside " + target.string());
    return pattern;
}

void removeTree(const std::filesystem::path& dir) {
    UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) removeAt(parent.get(), dir.filename().string());
}

} // namespace

void OCILayerUnpacker::unpack(const std::vector<OCILayer>& layers, const std::string& targetDir,
                              const IdentityMap& ids) {
    unpack(layers, targetDir, ids, Limits{});
}

void OCILayerUnpacker::unpack(const std::vector<OCILayer>& layers, const std::string& targetDir,
                              const IdentityMap& ids, const Limits& limits) {
    const std::filesystem::path target = std::filesystem::path(targetDir).lexically_normal();
    if (target.filename().empty()) fail("cannot unpack into \"" + targetDir + "\"");
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) fail(targetDir + " already exists");
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) fail("cannot make " + target.parent_path().string() + ": " + ec.message());
    const std::filesystem::path work = makeSibling(target);
    const UnpackNamesAsUTF8 names;
    try {
        UniqueFd root(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) failErrno("cannot open " + work.string());
        Unpack unpack(root.get(), ids, limits);
        unpack.prepareRoot();
        for (const OCILayer& layer : layers)
            unpack.layer(layer);
        unpack.finish();
        // On disk before it has its name: a tree that is there is never half written.
        if (::syncfs(root.get()) != 0) failErrno("cannot flush " + work.string());
        if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            failErrno("cannot move the unpacked tree to " + targetDir);
    } catch (...) {
        try {
            removeTree(work);
        } catch (...) {
            logDroppedError(LogCategory::containers, "Could not remove the unfinished tree " + work.string());
        }
        throw;
    }
    UniqueFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) ::fsync(parent.get());
}

} // namespace morvane
