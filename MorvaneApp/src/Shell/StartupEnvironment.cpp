/*
 * Prepares the process environment for start-up and finds out whether anything can be drawn on.
 * Two functions change variables for the whole process, and since setenv and unsetenv are not
 * protected against other threads reading the environment, they belong before any such thread
 * runs. The display check works on a snapshot: DisplayEnvironment::current() takes the variables
 * once, displayCandidates() narrows them to the kinds worth trying, and
 * graphicalDisplayAvailable() tries a real connection to each until one succeeds. The connection
 * helpers rely on that narrowing and dereference optionals without testing them again.
 */
#include "Shell/StartupEnvironment.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// Copies the value, because the pointer from getenv may stop being valid once the environment
// changes. An unset variable gives nullopt and an empty one an empty string; present() treats both
// as missing.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool present(const std::optional<std::string>& value) {
    return value && !text::trimmed(*value).empty();
}

// QT_QPA_PLATFORM may list fallbacks ("wayland;xcb") and options after a colon ("xcb:x=y").
std::vector<std::string> platformNames(const std::string& spec) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    // "wayland;xcb:x=y" gives "wayland" in the first pass and "xcb" in the second. After a
    // trailing semicolon start equals the size, where substr still returns an empty entry, and
    // that is dropped below.
    while (start <= spec.size()) {
        const auto end = spec.find(';', start);
        std::string entry = spec.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Without a colon find returns npos, and substr then keeps the whole entry.
        entry = entry.substr(0, entry.find(':'));
        entry = text::trimmed(entry);
        if (!entry.empty()) names.push_back(entry);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

bool canConnectX11(const std::string& display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    // xcb_connect hands back an object even when the connection fails, so only the error query
    // tells. The failed object has to be released with xcb_disconnect as well.
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
}

bool canConnectWayland(const DisplayEnvironment& environment) {
    // Needs waylandDisplay set and not empty, or the dereference and front() are undefined;
    // displayCandidates() offers Wayland only then. An absolute value is the socket's path itself,
    // while a name such as "wayland-0" is looked up in the runtime directory.
    std::string socketPath = *environment.waylandDisplay;
    if (socketPath.front() != '/') {
        if (!present(environment.runtimeDir)) return false;
        socketPath = *environment.runtimeDir + "/" + socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, as the copy below takes the terminating null
    // along.
    if (socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting is the whole test: a socket file left behind with no listener fails here, though
    // it exists.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

void removeBlankVendorKeyVariables() {
    for (std::string_view name : vendorKeyVariables) {
        // getenv and unsetenv need a null-terminated name, which a string_view does not promise.
        const std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (value && text::trimmed(value).empty()) ::unsetenv(key.c_str());
    }
}

void keepSessionBusFromBeingLaunched() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty address counts as not set and goes on to the socket check.
    if (address && *address) return;
    // Where both libraries look when the variable is not set.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        struct stat status {};
        const std::string socket = std::string(runtime) + "/bus";
        // Only a socket counts; an ordinary file or directory named "bus" does not stop the
        // address from being set.
        if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(noSessionBusAddress).c_str(), 1);
}

std::string storeOpenFailureMessage(const std::filesystem::path& supportDirectory, std::string_view error) {
    return "Could not open the Morvane store at " + supportDirectory.string() + ": " + std::string(error);
}

DisplayEnvironment DisplayEnvironment::current() {
    bool wayland = false;
    const std::filesystem::path platforms =
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms";
    // With an error code, a plugin directory that cannot be opened gives an empty range instead of
    // an exception, and Wayland then counts as not installed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(platforms, ignored))
        if (entry.path().filename().string().starts_with("libqwayland")) wayland = true;
    return {variable("QT_QPA_PLATFORM"), variable("DISPLAY"), variable("WAYLAND_DISPLAY"),
            variable("XDG_RUNTIME_DIR"), wayland};
}

std::optional<DisplayKind> headlessPlatform(const DisplayEnvironment& environment) {
    if (!present(environment.qpaPlatform)) return std::nullopt;
    for (const std::string& name : platformNames(*environment.qpaPlatform))
        if (name == "offscreen" || name == "minimal") return DisplayKind::headless;
    return std::nullopt;
}

std::vector<DisplayKind> displayCandidates(const DisplayEnvironment& environment) {
    // Tests whether the optional holds a value, not which kind it holds.
    if (headlessPlatform(environment)) return {DisplayKind::headless};
    std::vector<DisplayKind> candidates;
    // Adds a kind only if its variables are present and it is not listed yet, so
    // "wayland;wayland-egl" gives one candidate.
    const auto add = [&](DisplayKind kind) {
        if (kind == DisplayKind::x11 && !present(environment.display)) return;
        if (kind == DisplayKind::wayland &&
            (!present(environment.waylandDisplay) || !environment.waylandPlatformInstalled))
            return;
        for (DisplayKind known : candidates)
            if (known == kind) return;
        candidates.push_back(kind);
    };
    if (present(environment.qpaPlatform)) {
        // A platform the user named is the only one Qt will try.
        for (const std::string& name : platformNames(*environment.qpaPlatform)) {
            if (name == "xcb") add(DisplayKind::x11);
            if (name.starts_with("wayland")) add(DisplayKind::wayland);
        }
        // May be empty: with "xcb" named and no DISPLAY, Wayland is not tried in its place.
        return candidates;
    }
    add(DisplayKind::wayland);
    add(DisplayKind::x11);
    return candidates;
}

bool graphicalDisplayAvailable(const DisplayEnvironment& environment) {
    for (DisplayKind kind : displayCandidates(environment)) {
        switch (kind) {
        case DisplayKind::headless:
            return true;
        case DisplayKind::x11:
            // The display is set here, since add() lets x11 through only then. A failed connection
            // moves on to the next candidate.
            if (canConnectX11(*environment.display)) return true;
            break;
        case DisplayKind::wayland:
            if (canConnectWayland(environment)) return true;
            break;
        }
    }
    return false;
}

} // namespace morvane
