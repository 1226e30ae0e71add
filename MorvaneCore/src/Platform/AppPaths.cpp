/*
 * Works out the user's folders for data, settings and run-time files from the environment, with
 * the home directory as fallback. The data and settings functions only compute a path, while
 * `runtimeDirectory` also creates the folder it returns and throws when it cannot.
 */
#include "MorvaneCore/Platform/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace morvane {

namespace fs = std::filesystem;

namespace {
fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}
} // namespace

fs::path applicationSupportDirectory() {
    // A relative value counts as unset: `/data` gives `/data/Morvane`, `data` falls through to the
    // home directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Morvane";
    return homeDirectory() / ".local" / "share" / "Morvane";
}

fs::path settingsDirectory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "Morvane";
    return homeDirectory() / ".config" / "Morvane";
}

void ensurePrivateDirectory(const fs::path& dir) {
    fs::create_directories(dir);
    if (::chmod(dir.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), dir.string());
}

void ensureOwnedPrivateDirectory(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), dir.string());
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
        // EEXIST means something took the name after the first lstat, so the second one fetches
        // what is there for the checks below.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), dir.string());
        if (::lstat(dir.c_str(), &info) != 0)
            throw std::system_error(errno, std::generic_category(), dir.string());
    }
    // lstat does not follow a symbolic link, so a link fails S_ISDIR. Mode 0750 fails as well,
    // since 0750 & 077 leaves 050.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        throw std::runtime_error(dir.string() + " is not a private folder of this user");
}

fs::path runtimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') {
        const fs::path dir = fs::path(xdg) / "morvane";
        ensureOwnedPrivateDirectory(dir);
        return dir;
    }
    // Made first, because the parents created for `run` would get the umask's mode rather than
    // 0700.
    ensurePrivateDirectory(applicationSupportDirectory());
    const fs::path dir = applicationSupportDirectory() / "run";
    ensureOwnedPrivateDirectory(dir);
    return dir;
}

} // namespace morvane
