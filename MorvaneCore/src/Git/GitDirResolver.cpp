#include "MorvaneCore/Git/GitDirResolver.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneProtocol/Text.h"
#include "UnfollowedRemoval.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Every line break the platform's line splitting knows: LF, VT, FF, CR, NEL, LS and PS.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    auto cut = [&](std::size_t breakLength) {
        if (i > start) out.push_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
            cut(1);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            cut(2);
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xA9))
            cut(3);
        else
            ++i;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
    return out;
}

std::string_view trimmedSpacesAndTabs(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool isAbsolute(std::string_view path) {
    return path.starts_with("/") || path.starts_with("~");
}

std::string homeFolder(std::string_view user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return home;
        if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
        return {};
    }
    const std::string name(user);
    if (const passwd* entry = ::getpwnam(name.c_str())) return entry->pw_dir;
    return {};
}

// "~" and "~user" as the shell expands them; an unknown user stays as written.
std::string expandedTilde(std::string_view path) {
    if (!path.starts_with("~")) return std::string(path);
    const std::size_t slash = path.find('/');
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::string home = homeFolder(user);
    if (home.empty()) return std::string(path);
    return home + std::string(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
}

// git's own limit for a ".git" file; pointer files are a line long.
constexpr std::size_t maxPointerBytes = 1 << 20;

// A regular file's text, read without blocking: the worktree is the agent's, and a ".git" that
// is a named pipe, a device or a link to one must give nothing rather than hang or fill memory.
std::optional<std::string> readText(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> answer;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= maxPointerBytes) {
        std::string read;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || read.size() + static_cast<std::size_t>(n) > maxPointerBytes) break;
            if (n == 0) {
                if (text::isValidUTF8(read)) answer = std::move(read);
                break;
            }
            read.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string joined(std::string_view base, std::string_view component) {
    return std::string(base) + "/" + std::string(component);
}

// A pointer file's value (absolute, or relative to `base`) as a standardised path.
std::string resolved(std::string_view value, std::string_view base) {
    return GitDirResolver::standardised(isAbsolute(value) ? std::string(value) : joined(base, value));
}

// The private folder a worktree's ".git" file names; nothing for a main repository or a
// pointer that does not parse.
std::optional<std::string> privateGitDir(std::string_view worktree) {
    const std::string pointer = joined(worktree, ".git");
    std::error_code error;
    if (!fs::is_regular_file(pointer, error)) return std::nullopt;
    const std::optional<std::string> text = readText(pointer);
    if (!text) return std::nullopt;
    return GitDirResolver::parseGitdirPointer(*text, worktree);
}

// Whether the repository records `worktree` as the owner of `gitdir`: the private folder lies
// in the common folder's "worktrees", and its "gitdir" file names this worktree's ".git". The
// worktree folder is also taken with its links resolved, since git records the real path.
bool repositoryOwnsPointer(const std::string& common, const std::string& gitdir, std::string_view worktree) {
    if (GitDirResolver::standardised(fs::path(gitdir).parent_path().string()) != common + "/worktrees")
        return false;
    const std::optional<std::string> record = readText(joined(gitdir, "gitdir"));
    if (!record) return false;
    const std::string recorded = text::trimmed(*record);
    if (recorded.empty()) return false;
    const std::string named = resolved(recorded, gitdir);
    if (named == GitDirResolver::standardised(joined(worktree, ".git"))) return true;
    std::error_code error;
    const fs::path real = fs::canonical(std::string(worktree), error);
    return !error && named == GitDirResolver::standardised(joined(real.string(), ".git"));
}

// Whether the private folder's "commondir" leads back to `common`. git writes its refs where
// that file says even when GIT_COMMON_DIR names another folder, and the sandbox can rewrite it.
bool namesCommonDir(const std::string& gitdir, const std::string& common) {
    const std::optional<std::string> record = readText(joined(gitdir, "commondir"));
    if (!record) return false;
    const std::string value = text::trimmed(*record);
    return !value.empty() && resolved(value, gitdir) == common;
}

// The worktree the repository records for a private folder in its "worktrees": what its
// "gitdir" file names, without the final "/.git".
std::optional<std::string> recordedWorktree(const std::string& privateFolder) {
    const std::optional<std::string> record = readText(joined(privateFolder, "gitdir"));
    if (!record) return std::nullopt;
    const std::string value = text::trimmed(*record);
    if (value.empty()) return std::nullopt;
    const fs::path pointer = resolved(value, privateFolder);
    if (pointer.filename() != ".git") return std::nullopt;
    return pointer.parent_path().string();
}

// The folder `relative` names below `base`, opened a component at a time without following a
// link; none when a component is missing, a link or no folder.
UniqueFd openFolderBelow(const std::string& base, std::string_view relative) {
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const fs::path& component : fs::path(relative)) {
        if (!folder) break;
        if (component.empty() || component == ".") continue;
        folder = UniqueFd(
            ::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

std::string entryDescription(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    return "a special file";
}

// What a container sees read-only in a git folder besides its hooks and configuration, each made
// first when missing. "morvane-ship" is where the ship makes its scratch worktrees, whose ".git" it
// follows. "morvane-hooks" and "morvane-hooks-shipped" hold the engine's copy of the user's hooks;
// "modules" the git folders of submodules, with configuration and hooks of their own.
constexpr std::pair<std::string_view, GitDirResolver::Entry> protectedGitEntries[] = {
    {"config.worktree", GitDirResolver::Entry::emptyFile},
    {"info", GitDirResolver::Entry::folder},
    {"morvane-ship", GitDirResolver::Entry::folder},
    {"morvane-hooks", GitDirResolver::Entry::folder},
    {"morvane-hooks-shipped", GitDirResolver::Entry::folder},
    {"modules", GitDirResolver::Entry::folder}};

// What git in the user's checkout writes by name in the common folder, following a link: the
// messages and FETCH_HEAD it opens itself, and the reflogs it appends to (its checkout's HEAD's and
// every branch's).
constexpr std::pair<std::string_view, GitDirResolver::Entry> commonWrites[] = {
    {"COMMIT_EDITMSG", GitDirResolver::Entry::emptyFile},
    {"TAG_EDITMSG", GitDirResolver::Entry::emptyFile},
    {"FETCH_HEAD", GitDirResolver::Entry::emptyFile},
    {"logs", GitDirResolver::Entry::folder}};

// A branch's short name as git would take it for a ref under refs/heads/: nothing a path could
// climb out with.
bool plainBranchName(std::string_view name) {
    if (name.empty() || name.ends_with('/') || name.ends_with(".lock")) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
        start = slash + 1;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("._-/+@").find(c) != std::string_view::npos;
    });
}

} // namespace

void GitDirResolver::protectCommonWrites(std::vector<ContainerSpec::Mount>& mounts, const std::string& common,
                                         std::string_view worktree) {
    const auto readOnly = [&](const std::string& relative, Entry kind) {
        if (makeMountTarget(common, relative, kind))
            mounts.push_back(ContainerSpec::Mount{
                .host = joined(common, relative), .container = joined(common, relative), .readOnly = true});
    };
    for (const auto& [name, kind] : commonWrites)
        readOnly(std::string(name), kind);
    // The reflog of the chat's branch stays the container's to append to.
    const std::optional<std::string> own = privateGitDir(worktree);
    const std::optional<std::string> head = own ? readText(joined(*own, "HEAD")) : std::nullopt;
    if (!head) return;
    const std::string ref = text::trimmed(*head);
    constexpr std::string_view prefix = "ref: refs/heads/";
    if (!ref.starts_with(prefix) || !plainBranchName(std::string_view(ref).substr(prefix.size()))) return;
    const std::string log = "logs/" + ref.substr(5);
    std::string made;
    for (const fs::path& part : fs::path(log).parent_path()) {
        made = made.empty() ? part.string() : made + "/" + part.string();
        if (!makeMountTarget(common, made, Entry::folder)) return;
    }
    if (makeMountTarget(common, log, Entry::emptyFile))
        mounts.push_back(ContainerSpec::Mount{
            .host = joined(common, log), .container = joined(common, log), .readOnly = false});
}

std::string GitDirResolver::standardised(std::string_view path) {
    const std::string expanded = expandedTilde(path);
    const bool absolute = expanded.starts_with("/");
    std::vector<std::string_view> parts;
    std::string_view rest(expanded);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part); // a relative path keeps what climbs above its start
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::optional<std::string> GitDirResolver::parseGitdirPointer(std::string_view text,
                                                              std::string_view relativeTo) {
    constexpr std::string_view prefix = "gitdir:";
    for (std::string_view line : lines(text)) {
        line = trimmedSpacesAndTabs(line);
        if (!line.starts_with(prefix)) continue;
        const std::string_view value = trimmedSpacesAndTabs(line.substr(prefix.size()));
        if (value.empty()) return std::nullopt;
        return resolved(value, relativeTo);
    }
    return std::nullopt;
}

std::optional<std::string> GitDirResolver::commonDir(std::string_view worktree) {
    const std::string pointer = joined(worktree, ".git");
    std::error_code error;
    const fs::file_status status = fs::status(pointer, error);
    if (error || !fs::exists(status)) return std::nullopt;
    if (fs::is_directory(status)) return standardised(pointer);
    const std::optional<std::string> text = readText(pointer);
    if (!text) return std::nullopt;
    const std::optional<std::string> gitdir = parseGitdirPointer(*text, worktree);
    if (!gitdir) return std::nullopt;
    if (const std::optional<std::string> common = readText(joined(*gitdir, "commondir"))) {
        const std::string value = text::trimmed(*common);
        if (!value.empty()) return resolved(value, *gitdir);
    }
    return standardised(*gitdir);
}

std::optional<ContainerSpec::Mount> GitDirResolver::commonDirMount(std::string_view worktree, bool readOnly) {
    const std::optional<std::string> common = commonDir(worktree);
    if (!common) return std::nullopt;
    const std::string tree = standardised(worktree);
    if (*common == tree || common->starts_with(tree + "/")) return std::nullopt;
    const std::optional<std::string> gitdir = privateGitDir(worktree);
    if (!gitdir || !repositoryOwnsPointer(*common, *gitdir, worktree)) return std::nullopt;
    return ContainerSpec::Mount{.host = *common, .container = *common, .readOnly = readOnly};
}

std::vector<ContainerSpec::Mount> GitDirResolver::protectedCommonDirMounts(std::string_view worktree) {
    const std::optional<ContainerSpec::Mount> common = commonDirMount(worktree, false);
    if (!common) return {};
    return protectedGitFolderMounts(common->host);
}

std::vector<ContainerSpec::Mount> GitDirResolver::protectedGitFolderMounts(std::string_view gitFolder) {
    const std::string folder = standardised(gitFolder);
    const auto mount = [](const std::string& path, bool readOnly) {
        return ContainerSpec::Mount{.host = path, .container = path, .readOnly = readOnly};
    };
    std::vector<ContainerSpec::Mount> mounts{mount(folder, false)};
    std::error_code error;
    // A hooks folder the user linked elsewhere is theirs; the sandbox never could make one.
    if (!fs::exists(fs::symlink_status(joined(folder, "hooks"), error)))
        makeMountTarget(folder, "hooks", Entry::folder);
    for (std::string_view name : {"hooks", "config"})
        if (const std::string path = joined(folder, name); fs::exists(path, error))
            mounts.push_back(mount(path, true));
    for (const auto& [name, kind] : protectedGitEntries)
        if (makeMountTarget(folder, name, kind)) mounts.push_back(mount(joined(folder, name), true));
    // A mount of its own pins "objects": a mere folder of the writable mount could be renamed away
    // with the read-only "info" inside it, and another folder put in its place.
    if (makeMountTarget(folder, "objects/info", Entry::folder)) {
        mounts.push_back(mount(joined(folder, "objects"), false));
        mounts.push_back(mount(joined(folder, "objects/info"), true));
    }
    return mounts;
}

std::optional<std::string> GitDirResolver::linkStoppingContainer(std::string_view worktree) {
    std::string common;
    std::error_code error;
    if (const std::optional<ContainerSpec::Mount> mount = commonDirMount(worktree, false)) {
        common = mount->host;
    } else if (const std::string own = joined(standardised(worktree), ".git");
               fs::is_directory(fs::symlink_status(own, error))) {
        common = own;
    } else {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    for (const auto& [name, kind] : protectedGitEntries)
        entries.push_back(joined(common, name));
    entries.push_back(joined(common, "objects"));
    for (const auto& [name, kind] : commonWrites)
        entries.push_back(joined(common, name));
    entries.push_back(joined(common, "objects/info"));
    for (const std::string& entry : entries) {
        if (!fs::is_symlink(fs::symlink_status(entry, error))) continue;
        const fs::path target = fs::read_symlink(entry, error);
        return "The container cannot start: " + entry + " is a link" +
               (error ? std::string() : " to " + target.string()) +
               ", which a container could replace with files of its own that git on this computer "
               "would then read. Put what it leads to in its place (a folder or file of its own) to "
               "run the chat in a container.";
    }
    return std::nullopt;
}

bool GitDirResolver::makeMountTarget(std::string_view folder, std::string_view relative, Entry kind) {
    const std::string path = joined(standardised(folder), relative);
    const fs::path named(relative);
    const std::string name = named.filename().string();
    const UniqueFd parent = openFolderBelow(std::string(folder), named.parent_path().string());
    if (!parent) {
        logNotice(LogCategory::git, "Not protecting " + path + ": a folder above it is missing or a link");
        return false;
    }
    const auto isKind = [&](mode_t mode) { return kind == Entry::folder ? S_ISDIR(mode) : S_ISREG(mode); };
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (isKind(info.st_mode)) return true;
        // A link there is the user's (no sandbox can make one where a read-only mount lies while it
        // runs): it stays as it is, and what it leads to is not mounted.
        if (S_ISLNK(info.st_mode)) {
            logNotice(LogCategory::git, "Not protecting " + path + ": it is a link, which stays");
            return false;
        }
        const std::string found = entryDescription(info.st_mode);
        if (!unfollowed_removal::removeAt(parent.get(), name.c_str())) {
            logNotice(LogCategory::git, "Not protecting " + path + ": could not remove " + found + " there");
            return false;
        }
        logNotice(LogCategory::git, "Replaced " + found + " at " + path + " with an empty " +
                                        (kind == Entry::folder ? "folder" : "file"));
    } else if (errno != ENOENT) {
        logNotice(LogCategory::git, "Not protecting " + path + ": it cannot be read");
        return false;
    }
    bool made = false;
    if (kind == Entry::folder) {
        made = ::mkdirat(parent.get(), name.c_str(), 0755) == 0;
    } else if (const UniqueFd file(::openat(parent.get(), name.c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
               file) {
        // Readable to the agent whatever the user's umask.
        if (::fchmod(file.get(), 0644) != 0)
            logNotice(LogCategory::git, "Could not make " + path + " readable to all");
        made = true;
    }
    // Made meanwhile by another: as good, when it is of the kind asked for.
    if (made || (errno == EEXIST && ::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                 isKind(info.st_mode)))
        return true;
    logNotice(LogCategory::git, "Not protecting " + path + ": it could not be made");
    return false;
}

std::vector<ContainerSpec::Mount> GitDirResolver::worktreeGitMounts(std::string_view worktree, bool shared) {
    std::vector<ContainerSpec::Mount> mounts = protectedCommonDirMounts(worktree);
    std::string common;
    std::error_code error;
    if (!mounts.empty()) {
        common = mounts.front().host;
    } else if (const std::string own = joined(standardised(worktree), ".git");
               fs::is_directory(fs::symlink_status(own, error))) {
        common = own;
        mounts = protectedGitFolderMounts(own);
    } else {
        return mounts;
    }
    const std::string records = joined(common, "worktrees");
    if (!fs::is_directory(fs::symlink_status(records, error))) return mounts;
    // A shared container keeps the records writable for the chats made after it started. Where
    // git reads worktrees' own settings, though, such a chat could rewrite its settings while the
    // host's git runs: the records are then read-only there too, every chat recorded at the start
    // keeps its own writable, and a later chat's git works inside once the container starts
    // again. Where git reads none, a writable record sets nothing the host's git runs.
    const bool recordsWritable = shared && !GitRunner::readsWorktreeConfig(common);
    if (!recordsWritable)
        mounts.push_back(ContainerSpec::Mount{.host = records, .container = records, .readOnly = true});
    std::vector<std::string> writable;
    // commonDirMount checked that the repository records this worktree as the folder's owner.
    if (const std::optional<std::string> own = privateGitDir(worktree);
        own && fs::path(*own).parent_path() == records && fs::is_directory(fs::symlink_status(*own, error)))
        writable.push_back(*own);
    if (shared) {
        std::vector<std::string> recorded;
        for (const auto& entry : fs::directory_iterator(records, error)) {
            const std::string folder = entry.path().string();
            // A link there could lead anywhere; git itself only ever makes folders.
            if (!fs::is_directory(fs::symlink_status(folder, error)) ||
                std::find(writable.begin(), writable.end(), folder) != writable.end())
                continue;
            const std::optional<std::string> tree = recordedWorktree(folder);
            if (tree && *tree != common && !tree->starts_with(common + "/")) recorded.push_back(folder);
        }
        std::sort(recorded.begin(), recorded.end());
        writable.insert(writable.end(), recorded.begin(), recorded.end());
    }
    // A folder whose settings cannot be kept from the agent stays read-only: git fails inside
    // rather than set what the host's git runs.
    for (const std::string& folder : writable) {
        // A chat's private folder is its sandbox's to write (a shared container's, for a chat made
        // after it started): a link there is no user's, and goes, never followed.
        if (const UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            parent) {
            struct stat info {};
            if (::fstatat(parent.get(), "config.worktree", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode) && ::unlinkat(parent.get(), "config.worktree", 0) == 0)
                logNotice(LogCategory::git,
                          "Replaced a link at " + joined(folder, "config.worktree") + " with an empty file");
        }
        if (!makeMountTarget(folder, "config.worktree", Entry::emptyFile)) continue;
        const std::string config = joined(folder, "config.worktree");
        if (!recordsWritable)
            mounts.push_back(ContainerSpec::Mount{.host = folder, .container = folder, .readOnly = false});
        mounts.push_back(ContainerSpec::Mount{.host = config, .container = config, .readOnly = true});
    }
    if (!shared && common != joined(standardised(worktree), ".git"))
        protectCommonWrites(mounts, common, worktree);
    return mounts;
}

std::optional<GitRunner::Confinement> GitDirResolver::worktreeConfinement(std::string_view root,
                                                                          std::string_view worktree) {
    const std::optional<std::string> common = commonDir(root);
    if (!common) return std::nullopt;
    const std::string tree = standardised(worktree);
    const std::string records = joined(*common, "worktrees");
    std::vector<std::string> candidates{joined(records, fs::path(tree).filename().string())};
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(records, error))
        if (entry.path().string() != candidates.front()) candidates.push_back(entry.path().string());
    for (const std::string& candidate : candidates) {
        // A link there could lead anywhere; git itself only ever makes folders.
        if (!fs::is_directory(fs::symlink_status(candidate, error))) continue;
        if (repositoryOwnsPointer(*common, candidate, tree) && namesCommonDir(candidate, *common))
            return GitRunner::Confinement{.workTree = tree, .gitDir = candidate, .commonDir = *common};
    }
    return std::nullopt;
}

bool GitDirResolver::pointerNames(std::string_view worktree, std::string_view gitDir) {
    const std::optional<std::string> named = privateGitDir(worktree);
    if (!named) return false;
    if (*named == standardised(gitDir)) return true;
    std::error_code error;
    return fs::equivalent(*named, std::string(gitDir), error) && !error;
}

} // namespace morvane
