#include "MorvaneCore/Platform/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Morvane";
    return homeDirectory() / ".local" / "share" / "Morvane";
}

fs::path settingsDirectory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Morvane";
    return homeDirectory() / ".config" / "Morvane";
}

void ensurePrivateDirectory(const fs::path& dir) {
    fs::create_directories(dir);
    if (::chmod(dir.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), dir.string());
}

} // namespace morvane
