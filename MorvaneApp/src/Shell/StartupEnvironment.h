#pragma once

// What the entry checks before anything opens: the process environment's vendor keys, whether
// there is a display to draw on, and the sentences it ends with when it cannot start.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// In the order they are examined.
inline constexpr std::array<std::string_view, 5> vendorKeyVariables{
    "ANTHROPIC_API_KEY", "XAI_API_KEY", "OPENCODE_API_KEY", "CURSOR_API_KEY", "HERMES_API_KEY"};

// An empty or all-blank API key in the environment would be passed on to the agent tools and
// beat their own sign-in, so the start-up drops such variables from the process environment.
void removeBlankVendorKeyVariables();

// Where no session bus runs, the D-Bus libraries would start one of their own at the first
// connection (dbus-launch), and it would outlive the application. The start-up names an
// address that connects nowhere instead, for itself and what it starts; a bus that runs (the
// variable set, or the user session's socket) is left as it is.
inline constexpr std::string_view noSessionBusAddress = "disabled:";
void keepSessionBusFromBeingLaunched();

inline constexpr std::string_view noDisplayMessage =
    "morvane needs a graphical display: none was found (start it from a desktop session, or under Xvfb).";

// "Could not open the Morvane store at <support directory>: <error>". The folder, not the
// database file, is what the user can go and look at.
std::string storeOpenFailureMessage(const std::filesystem::path& supportDirectory, std::string_view error);

// The variables that decide where Qt draws.
struct DisplayEnvironment {
    std::optional<std::string> qpaPlatform; // QT_QPA_PLATFORM
    std::optional<std::string> display;     // DISPLAY
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> runtimeDir; // XDG_RUNTIME_DIR
    // Qt draws on Wayland only with its Wayland platform plugin installed; otherwise it goes to
    // X whatever WAYLAND_DISPLAY says.
    bool waylandPlatformInstalled = false;

    static DisplayEnvironment current();
};

enum class DisplayKind { headless, x11, wayland };

// The kinds of display that would serve, in the order Qt tries them: none when the
// environment names nothing to draw on. Platforms that need no display (offscreen, minimal)
// answer headless.
std::optional<DisplayKind> headlessPlatform(const DisplayEnvironment& environment);
std::vector<DisplayKind> displayCandidates(const DisplayEnvironment& environment);

// Whether one of the candidates can be reached now: an X server through xcb (authorisation
// included), a Wayland compositor through its socket.
bool graphicalDisplayAvailable(const DisplayEnvironment& environment);

} // namespace morvane
