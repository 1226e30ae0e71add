#pragma once

// Computer use on a guest's screen: one agent action ("screenshot", "left_click", "type",
// "ax_press"…) carried out through whichever way into the guest it has, answered with a fresh
// screenshot and one summary sentence for the agent. The ways, in the order the dispatcher tries
// them: the browser launch for "open_browser"; the accessibility agent (the Linux guest's own on
// its port, else the guest agent) for the accessibility actions; the application's display
// surface for every other action when the guest has one; the guest agent's input operations; and
// last the macOS guest's shell tools.
//
// Summaries are part of the contract with the agents and are quoted exactly. A missing or bad
// argument, a refused or timed-out request and a missing screenshot come back as summaries, never
// as errors; only the shell fallback throws, with what opening the guest command throws.
//
// The dispatcher holds no guest state of its own: the engine hands it getters for what it keeps
// (the live guest's record, the surface host, the cached agent clients) and a command runner, and
// every operation reads them afresh after each await. All operations run on the caller's
// executor (the engine's strand); the surface host runs its own work where it needs to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Guests/MacVMSurfaceInput.h"
#include "MorvaneCore/Platform/ShellQuoting.h"

namespace morvane {

class MacVMAgentClient;
class MacVMSurfaceHost;

// What one shell command in a guest printed.
struct MacVMGuestCommandOutput {
    std::string standardOutput;
    // Standard output went past the cap asked for; `standardOutput` holds the part within it.
    bool truncated = false;
    std::string standardError;
    std::int32_t exitCode = 0;
};

// Runs `command` in the guest `name` through a command channel of its own (no working
// directory, an empty environment), reading standard output within `stdoutCap` bytes and
// standard error within 64 KiB while it waits for the exit. No time limit of its own. Throws
// what opening the channel throws.
using MacVMGuestCommandRunner = std::function<boost::asio::awaitable<MacVMGuestCommandOutput>(
    std::string name, std::string command, std::size_t stdoutCap)>;

// What the engine's live record of a guest says about its screen.
struct MacVMComputerUseGuest {
    GuestOS os = GuestOS::macOS;
    // The application hosts the guest's display (captures and input through the surface host).
    bool hasSurface = false;
    // That surface may be driven for computer use.
    bool computerUse = false;
};

// The bounded waits on the surface host. Fixed at 15 seconds in the application; tests shorten
// them. The time-out summary always says 15 seconds, as agents are told.
struct MacVMComputerUseLimits {
    // Each input posted to the host, each pointer query, each chunk of a long text.
    double inputSeconds = 15;
    // The whole capture after an action, its settle wait included.
    double captureSeconds = 15;
};

struct MacVMComputerUseDependencies {
    // The live record of the guest; none when the guest is not live.
    std::function<std::optional<MacVMComputerUseGuest>(const std::string& name)> liveGuest;
    // The installed surface host; null while none is.
    std::function<std::shared_ptr<MacVMSurfaceHost>()> surfaceHost;
    // The guest agent's cached client (port 2035), and the Linux guest's accessibility agent's
    // (port 2036); null when the guest has none. They do not throw.
    std::function<boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>>(std::string name)> agentClient;
    std::function<boost::asio::awaitable<std::shared_ptr<MacVMAgentClient>>(std::string name)>
        linuxA11yClient;
    // Drops the cached client when it is still the one cached, so that the next action connects
    // afresh.
    std::function<boost::asio::awaitable<void>(std::string name, std::shared_ptr<MacVMAgentClient> client)>
        discardAgentClient;
    MacVMGuestCommandRunner runCommand;
    // A pause whose cancellation counts as its end. Empty: a timer on the caller's executor.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    MacVMComputerUseLimits limits;
};

class MacVMComputerUse {
public:
    explicit MacVMComputerUse(MacVMComputerUseDependencies dependencies);

    // The five actions that act on the accessibility tree instead of on pixels.
    static bool isAXAction(std::string_view action);

    // The dispatcher. Throws only what the shell fallback throws.
    boost::asio::awaitable<MacVMComputerResult> performComputerAction(std::string name,
                                                                      MacVMComputerAction action);

    // The display surface's path (`ref` and `value` are not read). Never throws.
    boost::asio::awaitable<MacVMComputerResult> performSurfaceComputerAction(std::string name,
                                                                             MacVMComputerAction action);
    // An accessibility action through `client`; `text` names the accessibility action of
    // "ax_press". Never throws.
    boost::asio::awaitable<MacVMComputerResult>
    performAXComputerAction(std::string name, std::shared_ptr<MacVMAgentClient> client,
                            MacVMComputerAction action);
    // A pointer, keyboard, launch or screenshot action through the guest agent; none when the
    // agent path declines it (a missing argument, a failed request, an action it does not know),
    // for the shell fallback to take. Never throws.
    boost::asio::awaitable<std::optional<MacVMComputerResult>>
    performAgentComputerAction(std::string name, std::shared_ptr<MacVMAgentClient> client,
                               MacVMComputerAction action);
    // The macOS guest's shell tools. A Linux guest has none of them: there the answer says that
    // the action could not be carried out, and nothing runs. Throws what the runner throws.
    boost::asio::awaitable<MacVMComputerResult> performShellComputerAction(std::string name,
                                                                           MacVMComputerAction action);
    // "launch_app" in a Linux guest, through its agent whatever drives the display: the summary
    // says whether the application started, and why not when it did not. Never throws.
    boost::asio::awaitable<MacVMComputerResult> performLinuxLaunch(std::string name,
                                                                   std::optional<std::string> app);
    // "open_browser": `requested` names the browser, or in a Linux guest may be the URL to open
    // in its default one. Never throws; a launch that fails is said in the summary.
    boost::asio::awaitable<MacVMComputerResult> performOpenBrowser(std::string name,
                                                                   std::optional<std::string> requested,
                                                                   std::optional<std::int64_t> durationMs);
    // The screen after `what` was done, for the answer to show; none (logged) when it could not be
    // taken. Never throws.
    boost::asio::awaitable<std::optional<std::string>> screenAfter(std::string name, std::string what);
    // The first of `browsers` the Linux guest has, opening `url` if given, started by its agent in
    // the user's session: why it did not start, or nothing. Never throws.
    boost::asio::awaitable<std::optional<std::string>>
    linuxBrowse(std::string name, std::vector<std::string> browsers, std::optional<std::string> url);

    // A screenshot taken by a shell command in a macOS guest, as base64; none when the output is
    // empty, all white space or over 8 MiB, and for a Linux guest (nothing runs there). Throws
    // what the runner throws.
    boost::asio::awaitable<std::optional<std::string>> captureScreenshotBase64(std::string name);
    // Waits until the surface's capture differs from `before` (120 ms, then every 60 ms, within a
    // settle budget of 740 ms) and gives the capture as base64.
    boost::asio::awaitable<std::optional<std::string>>
    settledSurfaceCapture(std::string name, std::optional<std::vector<std::uint8_t>> before);
    // The summary of a successful action.
    std::string screenSummary(std::string_view action, const std::string& name) const;

    // Pieces of `size` user-perceived characters, in order; the whole text as one piece for a
    // size of 0 or less; none for an empty text.
    static std::vector<std::string> typeChunks(std::string_view text, std::int64_t size);

private:
    bool isLinux(const std::string& name) const;
    bool hasComputerSurface(const std::string& name) const;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> captureSurfaceData(std::string name);
    boost::asio::awaitable<bool> sendSurfaceInputBounded(std::string name, MacVMSurfaceInput input);
    boost::asio::awaitable<std::optional<Point>> surfaceCursorBounded(std::string name);
    boost::asio::awaitable<std::optional<MacVMComputerResult>> typeLongSurfaceText(std::string name,
                                                                                   std::string text);
    boost::asio::awaitable<std::optional<MacVMComputerResult>> typeOnSurface(std::string name,
                                                                             std::string text);
    boost::asio::awaitable<std::optional<std::string>>
    agentScreenshot(std::string name, std::shared_ptr<MacVMAgentClient> client);
    boost::asio::awaitable<MacVMComputerResult>
    agentScreenshotStep(std::string name, std::shared_ptr<MacVMAgentClient> client, std::string action);
    boost::asio::awaitable<MacVMComputerResult> shellScreenshotStep(std::string name, std::string action);
    boost::asio::awaitable<MacVMGuestCommandOutput> runShell(std::string name, std::string command);
    boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
    boost::asio::awaitable<void> discard(std::string name, std::shared_ptr<MacVMAgentClient> client);

    MacVMComputerUseDependencies deps_;
};

// The shell command texts of computer use, pure. Every supplied value reaches the shell as one
// single-quoted word.
namespace MacVMComputerCommands {

using morvane::shellQuoted;

// The cliclick click or move at (x, y): "rc:" right_click, "dc:" double_click, "m:" mouse_move,
// "c:" any other action.
std::string pointerCommand(std::string_view action, std::int64_t x, std::int64_t y);
// A chord such as "cmd+shift+s" as key-down of the modifiers, the key and key-up.
std::string keyCommand(std::string_view chord);
// One key name as a cliclick term: "kp:" and the key for a named or function key, else "t:"
// and the name typed as text.
std::string keyTerm(std::string_view name);
// Scrolling as `amount` presses of the direction's arrow key.
std::string scrollCommand(std::string_view direction, std::int64_t amount);
std::string typeCommand(std::string_view text);
std::string dragCommand(Point from, Point to);
inline constexpr std::string_view cursorCommand = "launchctl asuser $(id -u) /usr/local/bin/cliclick p";
// A silent JPEG capture of the logged-in user's screen, printed as base64.
std::string screenshotCommand();
// Opens the application named `app` in a macOS guest's graphical session.
std::string openAppCommand(std::string_view app);
// "x,y" (white space around it allowed) as a point; none for anything else.
std::optional<Point> parseCursor(std::string_view output);
// The wheel deltas (horizontal, vertical; positive up and left) of a direction, lower-cased
// first: "up" (0, +amount), "left" (+amount, 0), "right" (-amount, 0), anything else (0, -amount).
std::pair<std::int64_t, std::int64_t> scrollDeltas(std::string_view direction, std::int64_t amount);

// A browser the agents may name.
struct KnownBrowser {
    std::string key;
    std::string macApp;
    std::vector<std::string> linuxBins; // tried in order; empty: not offered on Linux
};
const std::vector<KnownBrowser>& knownBrowsers();

} // namespace MacVMComputerCommands

} // namespace morvane
