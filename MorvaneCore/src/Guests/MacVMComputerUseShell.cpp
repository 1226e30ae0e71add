// Computer use through guest shell commands: the macOS guest's fallback when neither a display
// surface nor the guest agent takes an action, the shell screenshot, and the browser launch (a
// Linux guest's through its agent).

#include <algorithm>
#include <cctype>

#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Base64 spends four characters on three bytes, so 8,388,608 characters hold at most 6,291,456
// bytes of image.
constexpr std::size_t computerUseShellScreenshotCap = 8'388'608;
// Gives the guest's interface a moment to react before the screenshot that follows an action.
constexpr auto computerUseShellSettle = 250ms;
constexpr auto computerUseBrowserDefaultWait = 2500ms;

// A result with text and no image. Besides bad input, it also carries the cursor position, which
// is a normal answer.
MacVMComputerResult computerUseShellInvalid(std::string summary) {
    return {std::nullopt, std::move(summary)};
}

bool computerUseShellNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// Why a launch did not start the browser, from what the command said; none when it did.
std::optional<std::string> computerUseBrowserLaunchFailure(const MacVMGuestCommandOutput& output) {
    // The exit status alone decides success; text on standard error doesn't count as a failure
    // when the status is 0.
    if (output.exitCode == 0) return std::nullopt;
    const std::string said = text::trimmed(output.standardError);
    // The command's own message says more than a number, so the status is reported only when
    // standard error is blank.
    if (!said.empty()) return said;
    return "the launch command exited with status " + std::to_string(output.exitCode);
}

} // namespace

asio::awaitable<std::optional<std::string>> MacVMComputerUse::captureScreenshotBase64(std::string name) {
    // The capture tools are the macOS guest's; a Linux guest's screen comes through its agent.
    if (isLinux(name)) co_return std::nullopt;
    const MacVMGuestCommandOutput output = co_await deps_.runCommand(
        std::move(name), MacVMComputerCommands::screenshotCommand(), computerUseShellScreenshotCap);
    // Base64 that was cut short would decode to a damaged picture, so it is treated as no picture.
    if (output.truncated) co_return std::nullopt;
    std::string image;
    image.reserve(output.standardOutput.size());
    // Strips the line breaks that base64 output can contain, leaving one unbroken string. The cast
    // is needed because isspace is undefined for negative char values.
    for (const char c : output.standardOutput)
        if (!std::isspace(static_cast<unsigned char>(c))) image += c;
    // The command silences its error output, so a failed capture shows up here as empty text.
    if (image.empty()) co_return std::nullopt;
    co_return image;
}

// Goes through performComputerAction because captureScreenshotBase64 has nothing to give for a
// Linux guest. The picture is optional: a failure is logged and an empty result returned, so the
// caller's own outcome stands.
asio::awaitable<std::optional<std::string>> MacVMComputerUse::screenAfter(std::string name,
                                                                          std::string what) {
    std::optional<std::string> image;
    try {
        MacVMComputerAction screenshot;
        screenshot.action = "screenshot";
        image = (co_await performComputerAction(name, std::move(screenshot))).imageBase64;
    } catch (...) {
        logDroppedError(LogCategory::platform, "The screenshot after " + what + " in " + name + " failed");
    }
    co_return image;
}

// Last step of the shell actions that answer with a picture. Without an image it still returns a
// result, whose text points the reader to likely causes and to actions that need no pixels.
asio::awaitable<MacVMComputerResult> MacVMComputerUse::shellScreenshotStep(std::string name,
                                                                           std::string action) {
    std::optional<std::string> image = co_await captureScreenshotBase64(name);
    if (image) co_return MacVMComputerResult{std::move(image), screenSummary(action, name)};
    co_return computerUseShellInvalid(
        "The action ran, but no screenshot came back (empty or too large). The guest may be missing Screen "
        "Recording permission (TCC), or the display may not be ready yet. If screenshots stay blank or "
        "unavailable, use the semantic `ax_dump` + `ax_*` actions instead (they read and drive the UI "
        "without "
        "pixels, via the VM's native agent; see docs/MACOS_VM_NATIVE_AGENT.md).");
}

// Checks an action's inputs, runs its command, lets the screen settle and returns a screenshot.
// Missing input returns a message before any command runs. Screenshot, wait and cursor_position
// return from their own branches, skipping the settling pause.
asio::awaitable<MacVMComputerResult> MacVMComputerUse::performShellComputerAction(std::string name,
                                                                                  MacVMComputerAction a) {
    // The reference stays valid across every co_await because the action was taken by value and
    // lives in the coroutine's frame.
    const std::string& action = a.action;
    // These commands drive macOS tools (cliclick, screencapture, open); run in a Linux guest they
    // would do nothing, and the agent would be told the action ran.
    if (isLinux(name))
        co_return computerUseShellInvalid(
            "The '" + action +
            "' action could not be carried out: this Linux VM has no display surface here, and its "
            "guest agent is missing or did not take the action. Check that the guest is running "
            "and retry.");
    const bool hasPoint = a.x && a.y;
    if (action == "screenshot") co_return co_await shellScreenshotStep(name, action);
    if (action == "left_click" || action == "right_click" || action == "double_click" ||
        action == "mouse_move") {
        if (!hasPoint) co_return computerUseShellInvalid(action + " requires x and y coordinates.");
        co_await runShell(name, MacVMComputerCommands::pointerCommand(action, *a.x, *a.y));
    } else if (action == "left_click_drag") {
        if (!hasPoint)
            co_return computerUseShellInvalid(
                "left_click_drag requires x and y coordinates (the drag target).");
        // The action carries only the drag's target, so the start is wherever the pointer is now,
        // and it must be read before the drag is built.
        const MacVMGuestCommandOutput cursor =
            co_await runShell(name, std::string(MacVMComputerCommands::cursorCommand));
        const Point to{*a.x, *a.y};
        // If the position can't be parsed, the target also serves as the start.
        const Point from = MacVMComputerCommands::parseCursor(cursor.standardOutput).value_or(to);
        co_await runShell(name, MacVMComputerCommands::dragCommand(from, to));
    } else if (action == "type") {
        if (!computerUseShellNonEmpty(a.text))
            co_return computerUseShellInvalid("type requires non-empty `text`.");
        co_await runShell(name, MacVMComputerCommands::typeCommand(*a.text));
    } else if (action == "key") {
        if (!computerUseShellNonEmpty(a.text))
            co_return computerUseShellInvalid("key requires a chord in `text` (e.g. \"cmd+s\").");
        co_await runShell(name, MacVMComputerCommands::keyCommand(*a.text));
    } else if (action == "scroll") {
        // Limits the number of key presses scrollCommand writes: 100 becomes 30, 0 becomes 1, and
        // no amount means 3.
        const std::int64_t amount = a.scrollAmount ? std::clamp<std::int64_t>(*a.scrollAmount, 1, 30) : 3;
        co_await runShell(name,
                          MacVMComputerCommands::scrollCommand(a.scrollDirection.value_or("down"), amount));
    } else if (action == "launch_app") {
        if (!computerUseShellNonEmpty(a.text))
            co_return computerUseShellInvalid("launch_app requires an app name in `text`.");
        co_await runShell(name, MacVMComputerCommands::openAppCommand(*a.text));
    } else if (action == "cursor_position") {
        const MacVMGuestCommandOutput cursor =
            co_await runShell(name, std::string(MacVMComputerCommands::cursorCommand));
        const std::string position = text::trimmed(cursor.standardOutput);
        // Answers in text, without a screenshot; "unknown" stands in when the command printed
        // nothing.
        co_return computerUseShellInvalid("Cursor position: " +
                                          (position.empty() ? std::string("unknown") : position));
    } else if (action == "wait") {
        // Waits one second by default and at most thirty: 45000 is cut to 30000, and a negative
        // value to 0.
        co_await pause(std::chrono::milliseconds(
            a.durationMs ? std::clamp<std::int64_t>(*a.durationMs, 0, 30000) : 1000));
        co_return co_await shellScreenshotStep(name, action);
    } else {
        co_return computerUseShellInvalid("Unknown action '" + action + "'.");
    }
    co_await pause(computerUseShellSettle);
    co_return co_await shellScreenshotStep(std::move(name), action);
}

// Settles on a browser, launches it, waits for its window and returns a screenshot with a
// sentence. Unknown or unavailable browsers are turned down before any launch; a launch failure is
// kept as text so that the screenshot step still runs.
asio::awaitable<MacVMComputerResult>
MacVMComputerUse::performOpenBrowser(std::string name, std::optional<std::string> requested,
                                     std::optional<std::int64_t> durationMs) {
    const bool onLinux = isLinux(name);
    std::string key = text::lowercased(text::trimmed(requested.value_or("")));
    // No browser's name has a colon: what has one is a URL, for the guest's agent to judge.
    std::optional<std::string> url;
    if (onLinux && key.find(':') != std::string::npos) {
        // Taken from the original request because key has been lowercased, and case can matter in
        // a URL. A colon in key means requested holds a value.
        url = text::trimmed(*requested);
        // An empty key makes the next step choose Firefox, which then opens the URL.
        key.clear();
    }
    if (key.empty()) key = onLinux ? "firefox" : "safari";
    const auto& browsers = MacVMComputerCommands::knownBrowsers();
    // Compares against the table's short key, so "chrome" matches but "google chrome" doesn't.
    const auto row = std::find_if(browsers.begin(), browsers.end(),
                                  [&](const MacVMComputerCommands::KnownBrowser& b) { return b.key == key; });
    if (row == browsers.end()) {
        // A Linux guest is offered only the browsers it can start.
        std::vector<std::string> keys;
        for (const auto& browser : browsers)
            if (!onLinux || !browser.linuxBins.empty()) keys.push_back(browser.key);
        co_return computerUseShellInvalid("Unknown browser '" + key +
                                          "'. Supported: " + text::joined(keys, ", ") + ".");
    }
    if (onLinux && row->linuxBins.empty())
        co_return computerUseShellInvalid(
            key + " isn't available on the Linux VM (only Firefox ships in the base). Use open_browser "
                  "with \"firefox\", or install another browser first.");
    // Stays empty when the launch worked; otherwise it holds the reason, which both the log and
    // the reply use.
    std::optional<std::string> failure;
    if (onLinux) {
        // The agent starts it in the user's session, with the URL as an argument of its own.
        failure = co_await linuxBrowse(name, row->linuxBins, url);
    } else {
        try {
            failure = computerUseBrowserLaunchFailure(
                co_await runShell(name, MacVMComputerCommands::openAppCommand(row->macApp)));
        } catch (const std::exception& error) {
            // An exception becomes ordinary failure text, so the caller still gets a reply with
            // the current screen.
            failure = error.what();
        }
    }
    // A browser that did not start has no window to wait for.
    if (!failure) {
        // The caller's wait is kept between 0 and 30 seconds; without one, the default of 2.5
        // seconds applies.
        const auto wait = durationMs
                              ? std::chrono::milliseconds(std::clamp<std::int64_t>(*durationMs, 0, 30000))
                              : std::chrono::milliseconds(computerUseBrowserDefaultWait);
        co_await pause(wait);
    }

    // Taken after a failed launch too, so that the reply shows the state the guest was left in.
    std::optional<std::string> image = co_await screenAfter(name, "opening a browser");
    if (failure) {
        logNotice(LogCategory::platform, "Could not open " + key + " in guest " + name + ": " + *failure);
        const std::string where = onLinux ? "the Linux VM" : "the macOS VM";
        co_return MacVMComputerResult{std::move(image),
                                      "Could not open " + key + " in " + where + " (" + *failure + ")."};
    }
    // Only a Linux request can carry a URL, so on macOS the sentence names just the browser.
    co_return MacVMComputerResult{std::move(image),
                                  "Opened " + key + (url ? " at " + *url : std::string()) +
                                      "; here's the screen now. (It may still be loading — `wait` "
                                      "then `screenshot` if the window isn't up yet.)"};
}

} // namespace morvane
