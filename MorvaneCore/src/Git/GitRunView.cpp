#include "GitRunView.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "MorvaneCore/Git/GitDirResolver.h"

namespace morvane::git_view {

namespace {

namespace fs = std::filesystem;

// Where the engine's bubblewrap is looked for; Debian installs it here.
constexpr std::string_view bubblewrapPaths[] = {"/usr/bin/bwrap", "/bin/bwrap"};

std::string bubblewrap() {
    for (std::string_view path : bubblewrapPaths)
        if (::access(std::string(path).c_str(), X_OK) == 0) return std::string(path);
    // Started anyway, so that the run fails naming the missing program.
    return std::string(bubblewrapPaths[0]);
}

bool liesWithin(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

std::optional<std::string> childVariable(const std::vector<std::string>& environment, std::string_view name) {
    std::optional<std::string> found;
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            found = entry.substr(name.size() + 1);
    return found;
}

std::optional<std::string> extraVariable(const GitRunner::Environment& env, const std::string& name) {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
}

struct Mounts {
    std::vector<std::string> arguments;
    // Folders the view writes: a read-only mount of the user's inside one of them is left out,
    // since the sandbox could have put a link there.
    std::vector<std::string> writable;
    // What is mounted from the host so far, whose folders are the host's, and the folders made.
    std::vector<std::string> mounted;
    std::vector<std::string> made;

    void add(std::string_view option, const std::string& path) {
        madeFoldersAbove(path);
        arguments.emplace_back(option);
        arguments.push_back(path);
        arguments.push_back(path);
        mounted.push_back(path);
    }

    // Bubblewrap makes the folders above a mount as the host has them, a 0700 one included and
    // owned by whoever runs it; a git that runs as another user (one that drops root) then could
    // not pass them. Made first, as plain 0755 folders in the view's own root, they can be passed.
    void madeFoldersAbove(const std::string& path) {
        std::vector<std::string> above;
        for (fs::path at = fs::path(path).parent_path(); at.has_relative_path(); at = at.parent_path())
            above.push_back(at.string());
        for (auto it = above.rbegin(); it != above.rend(); ++it) {
            if (std::find(made.begin(), made.end(), *it) != made.end() ||
                std::any_of(mounted.begin(), mounted.end(),
                            [&](const std::string& done) { return liesWithin(*it, done); }))
                continue;
            arguments.insert(arguments.end(), {"--perms", "0755", "--dir", *it});
            made.push_back(*it);
        }
    }
    void writableFolder(const std::string& path) {
        add("--bind", path);
        writable.push_back(path);
    }
    void readOnly(const std::string& path) { add("--ro-bind", path); }
    void readOnlyIfThere(const std::string& path) { add("--ro-bind-try", path); }

    bool underWritable(const std::string& path) const {
        for (const std::string& folder : writable)
            if (liesWithin(path, folder)) return true;
        return false;
    }

    // What the container sees read-only at `path`, read-only here too. A link there is the user's
    // (no sandbox can make one where a read-only mount lies while it runs): what it leads to is
    // mounted read-only where it lies, unless that is somewhere the view writes anyway.
    void protect(const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return;
        if (!S_ISLNK(info.st_mode)) {
            readOnly(path);
            return;
        }
        std::error_code error;
        const fs::path target = fs::canonical(path, error);
        if (error || underWritable(target.string())) return;
        readOnly(target.string());
    }
};

// The system's own folders: /usr read-only, and the top-level links a merged /usr makes (or the
// folders where it is not merged).
void systemFolders(Mounts& mounts) {
    mounts.readOnly("/usr");
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
        struct stat info {};
        if (::lstat(top, &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            const fs::path target = fs::read_symlink(top, error);
            if (error) continue;
            mounts.arguments.insert(mounts.arguments.end(), {"--symlink", target.string(), top});
        } else if (S_ISDIR(info.st_mode)) {
            mounts.readOnly(top);
        }
    }
    // What the loader and git's look-up of the account need; nothing else of /etc.
    for (const char* file :
         {"/etc/ld.so.cache", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/localtime"})
        mounts.readOnlyIfThere(file);
    mounts.arguments.insert(mounts.arguments.end(), {"--dev", "/dev", "--tmpfs", "/tmp"});
}

// The repository as a chat's own container has it: the common folder writable with what the
// host's git reads or runs from there read-only, the other worktrees' records read-only and the
// worktree's own private folder writable but for its settings.
void repositoryFolders(Mounts& mounts, const GitRunner::Confinement& tree) {
    const std::string& common = tree.commonDir;
    const auto at = [&](std::string_view name) { return (fs::path(common) / name).string(); };
    mounts.writableFolder(common);
    for (std::string_view name : {"hooks", "config", "config.worktree", "info", "modules", "morvane-ship",
                                  "morvane-hooks", "morvane-hooks-shipped"})
        mounts.protect(at(name));
    struct stat info {};
    if (::lstat(at("objects").c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        mounts.add("--bind", at("objects"));
        mounts.protect(at("objects/info"));
    }
    if (::lstat(at("worktrees").c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        mounts.readOnly(at("worktrees"));
        if (liesWithin(tree.gitDir, at("worktrees"))) {
            mounts.add("--bind", tree.gitDir);
            mounts.protect((fs::path(tree.gitDir) / "config.worktree").string());
        }
    }
}

std::string expandedHome(const std::string& path, const std::vector<std::string>& environment) {
    if (!path.starts_with("~/")) return path;
    const std::optional<std::string> home = childVariable(environment, "HOME");
    return home ? *home + path.substr(1) : path;
}

// The user's global excludes and attributes, which status and add read: read-only where they are.
void userIgnoreFiles(Mounts& mounts, const ConfigEntries& settings,
                     const std::vector<std::string>& environment) {
    std::optional<std::string> excludes, attributes;
    for (const auto& [key, text] : settings) {
        if (key == "core.excludesfile") excludes = text;
        if (key == "core.attributesfile") attributes = text;
    }
    std::string config;
    if (const auto xdg = childVariable(environment, "XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
        config = *xdg;
    else if (const auto home = childVariable(environment, "HOME"))
        config = *home + "/.config";
    if (!config.empty()) {
        if (!excludes) excludes = config + "/git/ignore";
        if (!attributes) attributes = config + "/git/attributes";
    }
    for (const std::optional<std::string>& file : {excludes, attributes}) {
        if (!file) continue;
        const std::string path = expandedHome(*file, environment);
        if (path.starts_with('/') && !mounts.underWritable(path)) mounts.readOnlyIfThere(path);
    }
}

// Files of the engine's own a run names: the index it writes (its folder, made for it), the
// signing key and the password prompt of the commit credentials (read-only, each alone).
void runFiles(Mounts& mounts, const GitRunner::Environment& extra, const std::vector<std::string>& argv) {
    if (const auto index = extraVariable(extra, "GIT_INDEX_FILE"); index && index->starts_with('/')) {
        const std::string folder = fs::path(*index).parent_path().string();
        if (!mounts.underWritable(folder)) mounts.writableFolder(folder);
    }
    for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS"})
        if (const auto prompt = extraVariable(extra, name); prompt && prompt->starts_with('/'))
            mounts.readOnly(*prompt);
    constexpr std::string_view signingKey = "user.signingkey=";
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "-c" && argv[i + 1].starts_with(signingKey)) {
            const std::string key = argv[i + 1].substr(signingKey.size());
            if (key.starts_with('/')) mounts.readOnlyIfThere(key);
        }
}

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// What decides which files the listing reads, and their stamps then.
struct ListingKey {
    std::vector<std::optional<std::string>> variables;
    std::vector<FileStamp> files;
    friend bool operator==(const ListingKey&, const ListingKey&) = default;
};

ListingKey listingKey(const std::vector<std::string>& environment) {
    ListingKey key;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"})
        key.variables.push_back(childVariable(environment, name));
    std::vector<std::string> files{
        childVariable(environment, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig")};
    if (const auto global = childVariable(environment, "GIT_CONFIG_GLOBAL")) {
        files.push_back(*global);
    } else {
        const std::optional<std::string> home = childVariable(environment, "HOME");
        if (home) files.push_back(*home + "/.gitconfig");
        if (const auto xdg = childVariable(environment, "XDG_CONFIG_HOME"))
            files.push_back(*xdg + "/git/config");
        else if (home)
            files.push_back(*home + "/.config/git/config");
    }
    for (const std::string& file : files)
        key.files.push_back(stamp(file));
    return key;
}

bool keptInView(std::string_view scope, std::string_view key) {
    if (scope != "system" && scope != "global") return false;
    if (key.starts_with("include.") || key.starts_with("includeif.")) return false;
    return key != "commit.gpgsign" && key != "tag.gpgsign" && key != "push.gpgsign";
}

} // namespace

std::vector<ListedSetting> parsedConfigListing(std::string_view rest) {
    std::vector<ListedSetting> out;
    while (!rest.empty()) {
        const auto scopeEnd = rest.find('\0');
        if (scopeEnd == std::string_view::npos) break;
        const auto entryEnd = rest.find('\0', scopeEnd + 1);
        const std::string_view entry = rest.substr(scopeEnd + 1, entryEnd - scopeEnd - 1);
        ListedSetting setting{.scope = std::string(rest.substr(0, scopeEnd))};
        if (const auto newline = entry.find('\n'); newline != std::string_view::npos) {
            setting.key = entry.substr(0, newline);
            setting.value = std::string(entry.substr(newline + 1));
        } else {
            setting.key = entry;
        }
        out.push_back(std::move(setting));
        if (entryEnd == std::string_view::npos) break;
        rest.remove_prefix(entryEnd + 1);
    }
    return out;
}

ConfigEntries hostSettings(const std::vector<std::string>& environment,
                           const std::function<std::vector<ListedSetting>()>& list) {
    static std::mutex mutex;
    static std::map<std::vector<std::optional<std::string>>, std::pair<ListingKey, ConfigEntries>> cache;
    const ListingKey key = listingKey(environment);
    {
        const std::lock_guard lock(mutex);
        if (auto it = cache.find(key.variables); it != cache.end() && it->second.first == key)
            return it->second.second;
    }
    ConfigEntries settings;
    for (ListedSetting& setting : list())
        if (keptInView(setting.scope, setting.key))
            settings.emplace_back(std::move(setting.key), setting.value.value_or("true"));
    const std::lock_guard lock(mutex);
    cache[key.variables] = {key, settings};
    return settings;
}

ConfigEntries withoutRepositoryKeys(ConfigEntries settings, const GitRunner::Confinement& tree,
                                    const std::function<std::vector<ListedSetting>()>& list) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::vector<FileStamp>, std::set<std::string>>> cache;
    const std::vector<FileStamp> stamps{stamp((fs::path(tree.commonDir) / "config").string()),
                                        stamp((fs::path(tree.gitDir) / "config.worktree").string())};
    std::set<std::string> keys;
    bool known = false;
    {
        const std::lock_guard lock(mutex);
        if (auto it = cache.find(tree.gitDir); it != cache.end() && it->second.first == stamps) {
            keys = it->second.second;
            known = true;
        }
    }
    if (!known) {
        for (const ListedSetting& setting : list())
            if (setting.scope == "local" || setting.scope == "worktree") keys.insert(setting.key);
        const std::lock_guard lock(mutex);
        cache[tree.gitDir] = {stamps, keys};
    }
    std::erase_if(settings, [&](const auto& entry) { return keys.contains(entry.first); });
    return settings;
}

ViewedCall viewed(const GitRunner::Confinement& tree, const std::string& folder, const std::string& program,
                  const std::vector<std::string>& argv, const GitRunner::Environment& extra,
                  const std::vector<std::string>& environment, const ConfigEntries& hostSettings) {
    ViewedCall out{.program = bubblewrap(), .argv = {}};
    std::vector<std::string>& a = out.argv;
    a.push_back(out.program);
    // No parent-death signal: a git the engine's death cut off mid-write would leave its locks
    // (index.lock) behind, so, as a git the engine runs outside a view, it runs to its end, which
    // its time-out bounds while the engine lives.
    a.insert(a.end(),
             {"--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"});
    // Root makes the mount namespace without one; anyone else needs a user namespace, which maps
    // only their own account, as it is outside.
    if (::geteuid() != 0) a.push_back("--unshare-user");
    Mounts mounts;
    systemFolders(mounts);
    // The outer of the two first, so that the inner one's mounts lie over it: a main checkout holds
    // its git folder, and a worktree may be kept inside the git folder.
    if (liesWithin(tree.workTree, tree.commonDir)) {
        repositoryFolders(mounts, tree);
        mounts.writableFolder(tree.workTree);
    } else {
        mounts.writableFolder(tree.workTree);
        repositoryFolders(mounts, tree);
    }
    userIgnoreFiles(mounts, hostSettings, environment);
    runFiles(mounts, extra, argv);
    // A program of the engine's own (a test's stand-in for git) is found where it lies.
    if (!liesWithin(program, "/usr")) mounts.readOnlyIfThere(program);
    a.insert(a.end(), mounts.arguments.begin(), mounts.arguments.end());
    a.insert(a.end(), {"--setenv", "TMPDIR", "/tmp", "--chdir", GitDirResolver::standardised(folder)});
    if (!argv.empty() && argv.front() != program) a.insert(a.end(), {"--argv0", argv.front()});
    a.push_back("--");
    a.push_back(program);
    if (!argv.empty()) a.insert(a.end(), argv.begin() + 1, argv.end());
    return out;
}

bool isViewFailure(int status, const std::string& standardError) {
    return status == 1 && standardError.starts_with("bwrap: ");
}

} // namespace morvane::git_view
