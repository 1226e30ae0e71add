#include "MorvaneCore/Git/ProjectRelocator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/OrphanedWorktrees.h"
#include "MorvaneCore/Platform/LinuxUbiquityService.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;
using worktree_steps::commandLabel;
using worktree_steps::exactOutput;

namespace {

constexpr std::string_view gitdirPrefix = "gitdir: ";
// git itself refuses larger .git files; anything bigger is no pointer file.
constexpr std::uintmax_t largestGitFile = 1 << 20;

std::error_code errnoCode() {
    return {errno, std::generic_category()};
}

bool isInsideOrAt(std::string_view canonicalRoot, std::string_view canonicalPath) {
    if (canonicalPath == canonicalRoot) return true;
    return canonicalPath.size() > canonicalRoot.size() && canonicalPath.starts_with(canonicalRoot) &&
           canonicalPath[canonicalRoot.size()] == '/';
}

// Puts the modification and access times of the source's items on their copies, folders after
// what is in them (writing into a folder changes its time). What cannot be set is left as the
// copy made it: the copy itself is complete either way.
void copyTimes(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> relative{fs::path()};
    std::error_code error;
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error))
        relative.push_back(it->path().lexically_relative(from));
    std::size_t failures = 0;
    for (auto item = relative.rbegin(); item != relative.rend(); ++item) {
        const fs::path source = item->empty() ? from : from / *item;
        const fs::path target = item->empty() ? to : to / *item;
        struct stat st {};
        // The top may be a link that was followed; everything below is taken as it is.
        const int statted = item->empty() ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (statted != 0 || ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            ++failures;
    }
    if (failures > 0)
        logNotice(LogCategory::git, "Could not keep the times of " + std::to_string(failures) +
                                        " copied items under " + to.string());
}

// The change one worktree's re-linking makes: its pointer file and its record's back link.
struct Relink {
    fs::path pointerFile;
    std::string pointer;
    fs::path backLinkFile;
    std::string backLink;
};

std::string readSmallFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) throw std::system_error(errnoCode());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error));
    return text.str();
}

// What `text` begins with, for a sentence: its first line, cut short.
std::string shownStart(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() > 120) return std::string(line.substr(0, 120)) + "…";
    return std::string(line);
}

// The re-linking of the worktree at `worktree` (canonical; `path` is the caller's form, for
// sentences). Refused, with a sentence naming the file and what is wrong, when its .git file
// names no record of the moved repository.
Relink relinkOf(const std::string& path, const fs::path& worktree, const fs::path& commonDir,
                const std::string& label) {
    auto refuse = [&](const std::string& sentence) { return GitError::commandFailed(label, 1, sentence); };
    const fs::path pointerFile = worktree / ".git";
    std::error_code error;
    const auto status = fs::status(pointerFile, error);
    if (!fs::exists(status)) throw refuse("The worktree " + path + " has no .git file.");
    if (fs::is_directory(status))
        throw refuse("The .git of " + path +
                     " is a folder, so it is a repository of its own, not a linked worktree.");
    if (!fs::is_regular_file(status)) throw refuse("The .git of " + path + " is not a file.");
    if (fs::file_size(pointerFile, error) > largestGitFile)
        throw refuse("The .git file of " + path + " is too large to point at a repository.");

    std::string content;
    try {
        content = readSmallFile(pointerFile);
    } catch (const std::system_error& e) {
        throw refuse("The .git file of " + path + " cannot be read: " + e.code().message() + ".");
    }
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' '))
        content.pop_back();
    if (!content.starts_with(gitdirPrefix))
        throw refuse("The .git file of " + path + " does not begin with \"gitdir: \": \"" +
                     shownStart(content) + "\".");
    fs::path target(content.substr(gitdirPrefix.size()));
    if (target.empty()) throw refuse("The .git file of " + path + " names no repository.");
    if (target.is_relative()) target = worktree / target;
    target = target.lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    const std::string id = target.filename().string();
    if (id.empty() || id == "." || id == ".." || target.parent_path().filename() != "worktrees")
        throw refuse("The .git file of " + path + " points at " + target.string() +
                     ", which is no worktree record of a repository.");

    const fs::path record = commonDir / "worktrees" / id;
    if (!fs::is_directory(record, error))
        throw refuse("The moved repository has no record of the worktree " + path + " at " + record.string() +
                     ".");
    return {pointerFile, std::string(gitdirPrefix) + record.string() + "\n", record / "gitdir",
            fs::weakly_canonical(pointerFile, error).string() + "\n"};
}

// Replaces the file's contents in one rename, so git never reads half a pointer.
void writeWhole(const fs::path& file, const std::string& contents) {
    std::error_code error;
    if (fs::exists(file, error)) {
        try {
            if (readSmallFile(file) == contents) return;
        } catch (const std::system_error&) {
            // Unreadable: written anew below.
        }
    }
    const fs::path temporary = file.parent_path() / (file.filename().string() + ".morvane-relink");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        out.close();
        if (!out) throw fs::filesystem_error("cannot write", temporary, errnoCode());
    }
    fs::rename(temporary, file);
}

// Points each worktree inside the new root at the new root's own record of it, and that record
// back at the worktree. git's repair would otherwise follow the copied pointers into the old
// repository and rewrite its records and its worktrees to name the copies.
void relinkInside(const GitRunner& git, const std::string& newRoot, const std::vector<std::string>& paths,
                  const std::string& label, const std::stop_token& cancel) {
    const std::string root = canonicalWorktreePath(newRoot);
    std::vector<std::pair<std::string, std::string>> inside;
    for (const auto& path : paths)
        if (std::string canonical = canonicalWorktreePath(path);
            isInsideOrAt(root, canonical) && canonical != root)
            inside.emplace_back(path, std::move(canonical));
    if (inside.empty()) return;

    std::string common =
        exactOutput(git, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, newRoot, cancel);
    while (!common.empty() && (common.back() == '\n' || common.back() == '\r'))
        common.pop_back();
    const fs::path commonDir(canonicalWorktreePath(common));

    // Every pointer is checked before one is written: a refused worktree leaves the copy as it was.
    std::vector<Relink> relinks;
    for (const auto& [path, canonical] : inside)
        relinks.push_back(relinkOf(path, canonical, commonDir, label));
    for (const auto& relink : relinks) {
        writeWhole(relink.backLinkFile, relink.backLink);
        writeWhole(relink.pointerFile, relink.pointer);
    }
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

ProjectRelocator::ProjectRelocator(GitRunner git, std::shared_ptr<MoveLog> log,
                                   std::shared_ptr<UbiquityService> ubiquity,
                                   std::shared_ptr<MonotonicClock> clock)
    : git(std::move(git)), log(std::move(log)),
      ubiquity(ubiquity ? std::move(ubiquity) : std::make_shared<LinuxUbiquityService>()),
      clock(clock ? std::move(clock) : MonotonicClock::steady()) {}

std::vector<std::string> ProjectRelocator::linkedWorktrees(const std::string& root,
                                                           std::stop_token cancel) const {
    auto listed =
        git.run({"worktree", "list", "--porcelain", "-z"}, root, {}, GitRunner::defaultTimeout, cancel);
    if (!listed.ok())
        throw GitError::commandFailed("git worktree list --porcelain", listed.status,
                                      std::move(listed.stderr));
    const auto paths = parseWorktreeList(listed.stdout, canonicalWorktreePath(root));
    return {paths.begin(), paths.end()};
}

std::string ProjectRelocator::rewrite(std::string_view path, std::string_view oldRoot,
                                      std::string_view newRoot) {
    const std::string p = canonicalWorktreePath(path);
    const std::string o = canonicalWorktreePath(oldRoot);
    if (p == o) return std::string(newRoot);
    if (isInsideOrAt(o, p)) return (fs::path(std::string(newRoot)) / p.substr(o.size() + 1)).string();
    return std::string(path);
}

void ProjectRelocator::copyTree(const std::string& source, const std::string& destination) const {
    const fs::path from(source);
    const fs::path to(destination);
    std::error_code error;
    if (!fs::is_directory(from, error))
        throw fs::filesystem_error("The project folder to copy is not a folder", from, to,
                                   error ? error : std::make_error_code(std::errc::not_a_directory));
    if (fs::exists(fs::symlink_status(to, error)))
        throw fs::filesystem_error("The destination of the copy exists already", from, to,
                                   std::make_error_code(std::errc::file_exists));
    // A copy into itself would copy its own growing copy until the disk is full.
    if (isStrictlyInside(from, to))
        throw fs::filesystem_error("The destination of the copy lies inside the folder being copied", from,
                                   to, std::make_error_code(std::errc::invalid_argument));

    // Made here rather than by the copy, so that a destination appearing meanwhile is refused
    // rather than merged into.
    if (::mkdir(to.c_str(), S_IRWXU) != 0) {
        const std::error_code made = errnoCode();
        if (made == std::errc::file_exists)
            throw fs::filesystem_error("The destination of the copy exists already", from, to, made);
        throw fs::filesystem_error("Cannot create the destination of the copy", from, to, made);
    }
    for (fs::directory_iterator it(from); it != fs::directory_iterator(); ++it)
        fs::copy(it->path(), to / it->path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::permissions(to, fs::status(from).permissions());
    copyTimes(from, to);
}

void ProjectRelocator::repairGit(const std::string& newRoot, const std::vector<std::string>& worktreePaths,
                                 std::stop_token cancel) const {
    std::vector<std::string> arguments{"worktree", "repair"};
    arguments.insert(arguments.end(), worktreePaths.begin(), worktreePaths.end());
    const std::string label = commandLabel(arguments);
    relinkInside(git, newRoot, worktreePaths, label, cancel);
    auto repaired = git.run(arguments, newRoot, {}, GitRunner::defaultTimeout, cancel);
    if (!repaired.ok()) throw GitError::commandFailed(label, repaired.status, std::move(repaired.stderr));
    worktree_steps::pruneIgnoringFailure(git, newRoot, cancel);
}

void ProjectRelocator::verify(const std::string& newRoot, const std::vector<std::string>& worktreePaths,
                              std::stop_token cancel) const {
    git.checked({"rev-parse", "--show-toplevel"}, newRoot, {}, {0}, GitRunner::defaultTimeout, cancel);
    if (worktreePaths.empty()) return;

    auto listed =
        git.run({"worktree", "list", "--porcelain", "-z"}, newRoot, {}, GitRunner::defaultTimeout, cancel);
    if (!listed.ok())
        throw GitError::commandFailed("git worktree list --porcelain", listed.status,
                                      std::move(listed.stderr));
    const auto live = parseWorktreeList(listed.stdout, canonicalWorktreePath(newRoot));
    for (const auto& path : worktreePaths) {
        if (!live.contains(canonicalWorktreePath(path)))
            throw GitError::commandFailed("git worktree verify", 1,
                                          "worktree not linked after move: " + path);
        git.checked({"status", "--porcelain"}, path, {}, {0}, GitRunner::defaultTimeout, cancel);
    }
}

void ProjectRelocator::remove(const std::string& path) const {
    fs::remove_all(fs::path(path));
}

std::int64_t ProjectRelocator::directoryAllocatedSize(const std::string& folder) {
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0) return 0;
    std::set<std::pair<dev_t, ino_t>> hardLinked;
    std::int64_t total = 0;
    auto add = [&](const struct stat& st) {
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !hardLinked.emplace(st.st_dev, st.st_ino).second)
            return;
        total += static_cast<std::int64_t>(st.st_blocks) * 512;
    };
    add(top);
    if (!S_ISDIR(top.st_mode)) return total;

    // Folders are opened one at a time, by path, never through a link: a deep tree holds no
    // descriptors and a tree still being written is read as far as it has come.
    std::vector<std::string> folders{folder};
    while (!folders.empty()) {
        const std::string dir = std::move(folders.back());
        folders.pop_back();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(fd));
        if (!listing) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            add(st);
            if (S_ISDIR(st.st_mode)) folders.push_back(dir + "/" + std::string(name));
        }
    }
    return total;
}

} // namespace morvane
