#include "MorvaneAppRules/EditorModel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

constexpr std::array<std::string_view, 5> markdownExtensions{"md", "markdown", "mdown", "mkd", "mkdn"};

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    if (U_FAILURE(error)) return false;
    const icu::UnicodeString left = icu::UnicodeString::fromUTF8(a);
    const icu::UnicodeString right = icu::UnicodeString::fromUTF8(b);
    // Texts already in composed form differ exactly when their units do.
    if (nfc->isNormalized(left, error) && nfc->isNormalized(right, error) && U_SUCCESS(error)) return false;
    error = U_ZERO_ERROR;
    const icu::UnicodeString l = nfc->normalize(left, error);
    const icu::UnicodeString r = nfc->normalize(right, error);
    return U_SUCCESS(error) && l == r;
}

std::optional<std::string> fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

// Closes a descriptor and removes the temporary file it names unless the save went through.
struct PendingFile {
    int folder = -1; // not owned
    int fd = -1;
    std::string name; // in `folder`
    bool renamed = false;
    ~PendingFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
    }
};

struct OwnedDescriptor {
    int fd = -1;
    explicit OwnedDescriptor(int fd) : fd(fd) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string failure(int error) {
    return "Save failed: " + std::string(std::strerror(error)) + ".";
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` over `name` in the open folder `folder` atomically (a temporary file beside it,
// flushed, renamed over it, the folder flushed); the file keeps its mode. The error number, 0 on
// success.
int replaceFileIn(int folder, const std::string& name, std::string_view bytes) {
    mode_t mode = 0;
    struct stat before {};
    if (::fstatat(folder, name.c_str(), &before, 0) == 0) {
        mode = before.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    PendingFile pending;
    pending.folder = folder;
    for (int attempt = 0; pending.fd < 0; ++attempt) {
        pending.name = "." + name + ".morvane-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        pending.fd = ::openat(folder, pending.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (pending.fd < 0 && (errno != EEXIST || attempt >= 100)) {
            const int error = errno;
            pending.name.clear();
            return error;
        }
    }
    if (::fchmod(pending.fd, mode) != 0 || !writeAll(pending.fd, bytes) || ::fsync(pending.fd) != 0)
        return errno;
    if (::close(pending.fd) != 0) {
        pending.fd = -1;
        return errno;
    }
    pending.fd = -1;
    // A link put where the file was is replaced, never followed.
    if (::renameat(folder, pending.name.c_str(), folder, name.c_str()) != 0) return errno;
    pending.renamed = true;
    // The rename itself survives a crash once the folder is flushed too.
    ::fsync(folder);
    return 0;
}

// `path` with every link resolved; none when it cannot be.
std::optional<std::string> editedResolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// `path` below `folder` as a relative path, both already resolved; none when it lies elsewhere
// or is the folder itself.
std::optional<std::string> relativeBelow(const std::string& folder, const std::string& path) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    return path.substr(prefix.size());
}

// `relative` opened beneath the open folder `root` through no link and no "..", so that nothing
// the worktree's writer swaps in meanwhile leads out of it; -1 with errno set otherwise.
int openBeneath(int root, const std::string& relative, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
}

// A file below a root: its path with links resolved and relative to the root's, none when that
// lies outside the root.
std::optional<std::string> placeBelow(const std::string& root, const std::string& path) {
    const std::optional<std::string> top = editedResolvedPath(root);
    if (!top) return std::nullopt;
    // A file not made yet is placed by its folder.
    std::optional<std::string> resolved = editedResolvedPath(path);
    if (!resolved) {
        const std::filesystem::path named(path);
        const std::optional<std::string> folder = editedResolvedPath(named.parent_path().string());
        if (!folder) return std::nullopt;
        resolved = (std::filesystem::path(*folder) / named.filename()).string();
    }
    return relativeBelow(*top, *resolved);
}

// Writes `bytes` over the file at `path` atomically; answers the error number, 0 on success.
// With `root`, only beneath it and through no link on the way (see EditorModel::save).
int replaceFile(const std::string& path, std::string_view bytes, const std::optional<std::string>& root) {
    std::filesystem::path folder, name;
    OwnedDescriptor top(-1);
    if (root) {
        const std::optional<std::string> relative = placeBelow(*root, path);
        if (!relative) return EXDEV;
        const std::filesystem::path inside(*relative);
        top.fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top.fd < 0) return errno;
        const std::string parent = inside.parent_path().empty() ? "." : inside.parent_path().string();
        const OwnedDescriptor opened(openBeneath(top.fd, parent, O_RDONLY | O_DIRECTORY));
        if (opened.fd < 0) return errno;
        return replaceFileIn(opened.fd, inside.filename().string(), bytes);
    }
    // A link is written through: its target is replaced, the link stays as it was.
    const std::filesystem::path target(editedResolvedPath(path).value_or(path));
    const OwnedDescriptor opened(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.fd < 0) return errno;
    return replaceFileIn(opened.fd, target.filename().string(), bytes);
}

// The bytes of the regular file `relative` beneath `root`, opened through no link; none when it
// cannot be read so.
std::optional<std::string> fileContentsBeneath(const std::string& root, const std::string& relative) {
    const OwnedDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0) return std::nullopt;
    const OwnedDescriptor file(openBeneath(top.fd, relative, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

bool EditorModel::isDirty() const {
    return status().kind == Status::Kind::editing && !canonicallyEqual(text(), original());
}

bool EditorModel::isMarkdownFile(const std::optional<std::string>& path) {
    if (!path) return false;
    std::string extension = std::filesystem::path(*path).extension().string();
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(markdownExtensions.begin(), markdownExtensions.end(), extension) !=
           markdownExtensions.end();
}

void EditorModel::showNothing() {
    write(1, original_, std::string());
    write(2, text_, std::string());
    write(3, status_, Status::empty());
    write(0, url_, std::optional<std::string>());
}

void EditorModel::refuse(const std::string& path, std::string sentence) {
    write(0, url_, std::optional<std::string>(path));
    write(1, original_, std::string());
    write(2, text_, std::string());
    write(3, status_, Status::readOnly(std::move(sentence)));
}

void EditorModel::load(const std::optional<std::string>& path, const std::optional<std::string>& root) {
    write(5, errorMessage_, std::optional<std::string>());
    if (!path) return showNothing();
    if (path == url_ && root == root_) return;
    root_ = root;
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) return showNothing();
    // The worktree's writer may lead a link anywhere: a file outside is neither shown nor written.
    std::optional<std::string> relative;
    if (root) {
        relative = placeBelow(*root, *path);
        struct stat own {};
        if (!relative && ::lstat(path->c_str(), &own) != 0) return refuse(*path, "Couldn't read this file.");
        if (!relative) {
            std::error_code linkError;
            const std::filesystem::path target = std::filesystem::read_symlink(*path, linkError);
            if (!linkError)
                return refuse(*path, "This file is a link to " + target.string() +
                                         ", outside the chat's worktree, so it is not opened here.");
            return refuse(*path, "This file lies outside the chat's worktree through a link, so it is not "
                                 "opened here.");
        }
    }
    // The size is the target's: a link's own few bytes must not let a large file in.
    struct stat attributes {};
    if (::stat(path->c_str(), &attributes) != 0) return refuse(*path, "Couldn't read this file.");
    // A pipe or a device would block the window or never end; only regular files are read.
    if (!S_ISREG(attributes.st_mode)) return refuse(*path, "Couldn't read this file.");
    if (attributes.st_size > sizeLimit)
        return refuse(*path,
                      "File is too large to edit (" + std::to_string(attributes.st_size / 1024) + " KB).");
    std::optional<std::string> contents =
        relative ? fileContentsBeneath(*root, *relative) : fileContents(*path);
    if (!contents || !text::isValidUTF8(*contents))
        return refuse(*path, "Binary file \xE2\x80\x94 no text preview.");
    write(0, url_, path);
    write(1, original_, *contents);
    write(2, text_, std::move(*contents));
    write(3, status_, Status::editing());
    write(4, mode_, isMarkdownFile(path) ? Mode::preview : Mode::edit);
}

void EditorModel::save() {
    if (!url_ || status_.kind != Status::Kind::editing) return;
    if (const int error = replaceFile(*url_, text_, root_); error != 0) {
        write(5, errorMessage_, std::optional<std::string>(failure(error)));
        return;
    }
    write(1, original_, text_);
    write(5, errorMessage_, std::optional<std::string>());
}

} // namespace morvane
