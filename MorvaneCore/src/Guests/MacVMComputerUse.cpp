/*
 * Carries out one computer-use action on a guest and answers with a summary, joined by a
 * screenshot where one applies. performComputerAction() picks the route: accessibility actions and
 * Linux launches go to the in-guest agent, and the rest go to the display surface if there is one,
 * else to the agent, else to the guest shell. On the surface route a frame is captured first, the
 * input is sent under a time limit, and the screen is then polled until it differs from that
 * frame. Guests are reached through deps_ and looked up by name again at each step, since a guest
 * may change while a coroutine is suspended.
 */
#include "MorvaneCore/Guests/MacVMComputerUse.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using ComputerUseImage = std::optional<std::vector<std::uint8_t>>;

// Counted in graphemes, not bytes: a text of 64 goes out as one input, and one of 65 takes the
// path of typeLongSurfaceText().
constexpr std::size_t computerUseSurfaceShortTextLimit = 64;
// Long text is cut into pieces of this many characters, and each piece gets its own input time
// limit.
constexpr std::int64_t computerUseSurfaceChunkSize = 32;
constexpr auto computerUseSurfaceChunkPause = 10ms;
constexpr auto computerUseSettleFirstDelay = 120ms;
constexpr auto computerUseSettlePollInterval = 60ms;
// Compared with the sum of the pauses; the time the captures take is not counted. The sum starts
// at 120 and grows by 60 a round, so it first reaches the budget at 780, in the twelfth round,
// after 840 ms of pauses.
constexpr auto computerUseSettleBudget = 740ms;
// Where the host puts the pointer of a guest it has just attached, and where a scroll is taken
// to happen when the host cannot say.
constexpr Point computerUseSurfaceDefaultPointer = guestDisplayCentre;
constexpr const char* computerUseSurfaceNoImageSummary =
    "The action ran, but the host-side framebuffer capture returned no image or timed out.";

// The value of `body` when it ends within `seconds`; none at the limit (the body runs on, and
// what it gives late is dropped) or when it fails.
template <class T>
asio::awaitable<std::optional<T>> computerUseSurfaceBounded(double seconds,
                                                            asio::awaitable<std::optional<T>> body) {
    // Exceptions from the call end here, so callers have one case to handle, the empty optional,
    // whether the call was late, failed or had nothing to give.
    try {
        co_return co_await withAgentTimeout(seconds, std::move(body));
    } catch (const MacVMAgentError& error) {
        // A time-out is an expected outcome that the caller reports in its summary, so it is not
        // logged.
        if (error.kind() != MacVMAgentError::Kind::timeout)
            logDroppedError(LogCategory::platform, "A display surface call failed");
    } catch (...) {
        logDroppedError(LogCategory::platform, "A display surface call failed");
    }
    co_return std::nullopt;
}

// The bodies hold the host and the name themselves: a body that outlives its bound keeps running
// after the caller has moved on.
asio::awaitable<std::optional<bool>> computerUseSurfaceSendBody(std::shared_ptr<MacVMSurfaceHost> host,
                                                                std::string name, MacVMSurfaceInput input) {
    // Without a host nothing is sent and the answer is still true. The result therefore says that
    // the call ended without failure, not that the guest received the input.
    if (host) co_await host->send(std::move(name), std::move(input));
    co_return true;
}

asio::awaitable<std::optional<Point>> computerUseSurfaceCursorBody(std::shared_ptr<MacVMSurfaceHost> host,
                                                                   std::string name) {
    // No host means no known position; the callers then choose their own starting point.
    if (!host) co_return std::nullopt;
    co_return co_await host->cursorPosition(std::move(name));
}

asio::awaitable<std::optional<std::string>>
computerUseSurfaceEncodedBody(asio::awaitable<ComputerUseImage> capture) {
    // An awaitable starts when it is awaited, so the capture runs inside this body and falls under
    // the time limit put around it, together with the encoding.
    const ComputerUseImage image = co_await std::move(capture);
    if (!image) co_return std::nullopt;
    co_return base64::encode(*image);
}

std::optional<std::string> computerUseSurfaceEncoded(const ComputerUseImage& image) {
    if (!image) return std::nullopt;
    return base64::encode(*image);
}

std::string computerUseSurfaceTimedOutSummary(std::string_view action) {
    return "The host-side '" + std::string(action) +
           "' action timed out after 15 seconds. It may still complete; request a fresh screenshot before "
           "deciding whether to retry it.";
}

bool computerUseSurfaceNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// The fallback is returned as it stands, without clamping. For a scroll (fallback 3, range 1 to
// 30) a value of 100 gives 30, 0 gives 1, and no value gives 3.
std::int64_t computerUseSurfaceClamped(std::optional<std::int64_t> value, std::int64_t fallback,
                                       std::int64_t low, std::int64_t high) {
    return value ? std::clamp(*value, low, high) : fallback;
}

// Built outside the coroutines: GCC 12 cannot keep an initializer list's array in a coroutine frame.
JSONObject computerUseSurfaceTypeFields(const std::string& text) {
    return JSONObject{{"text", JSONValue(text)}};
}

MacVMComputerResult computerUseSurfaceInvalid(std::string summary) {
    return {std::nullopt, std::move(summary)};
}

std::string computerUseSurfaceDecimal(std::int64_t value) {
    return std::to_string(value);
}

} // namespace

MacVMComputerUse::MacVMComputerUse(MacVMComputerUseDependencies dependencies)
    : deps_(std::move(dependencies)) {}

// These names must match the branches of computerUseAgentAXRequest(). A name missing here is
// routed on as a pixel action, and the surface path answers it as unknown.
bool MacVMComputerUse::isAXAction(std::string_view action) {
    static constexpr std::string_view names[] = {"ax_dump", "ax_element_at", "ax_press", "ax_set_value",
                                                 "ax_focus"};
    return std::find(std::begin(names), std::end(names), action) != std::end(names);
}

// A guest that is not live counts as not Linux, so callers then take the macOS branch and its
// wording.
bool MacVMComputerUse::isLinux(const std::string& name) const {
    const auto live = deps_.liveGuest(name);
    return live && live->os == GuestOS::linux;
}

// Decides whether pointer and keyboard input goes to the surface. It asks more than
// captureSurfaceData(), which does without the computerUse flag.
bool MacVMComputerUse::hasComputerSurface(const std::string& name) const {
    if (!deps_.surfaceHost()) return false;
    const auto live = deps_.liveGuest(name);
    return live && live->hasSurface && live->computerUse;
}

asio::awaitable<ComputerUseImage> MacVMComputerUse::captureSurfaceData(std::string name) {
    // The shared pointer lives in the coroutine frame and keeps the host alive until the capture
    // has ended.
    const std::shared_ptr<MacVMSurfaceHost> host = deps_.surfaceHost();
    const auto live = deps_.liveGuest(name);
    if (!host || !live || !live->hasSurface) co_return std::nullopt;
    co_return co_await host->capture(std::move(name));
}

asio::awaitable<void> MacVMComputerUse::pause(std::chrono::milliseconds duration) {
    // A sleep function among the dependencies replaces the real timer, which puts the polling and
    // pauses of this class under the control of whoever supplies it.
    if (deps_.sleep) {
        co_await deps_.sleep(duration);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code cancelled;
    // A cancelled wait stores its error code in `cancelled` instead of throwing it, so the pause
    // simply ends early.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

asio::awaitable<void> MacVMComputerUse::discard(std::string name, std::shared_ptr<MacVMAgentClient> client) {
    if (deps_.discardAgentClient) co_await deps_.discardAgentClient(std::move(name), std::move(client));
}

// Only "screenshot" names the kind of guest; another action such as left_click gives "Did
// 'left_click'; here's the screen now."
std::string MacVMComputerUse::screenSummary(std::string_view action, const std::string& name) const {
    if (action == "screenshot")
        return isLinux(name) ? "Screenshot of the Linux VM screen." : "Screenshot of the macOS VM screen.";
    return "Did '" + std::string(action) + "'; here's the screen now.";
}

// Cuts text into pieces of `size` characters whose concatenation is the whole text. With size 3,
// "abcdefg" gives "abc", "def" and "g". Empty text gives no pieces, and a size of zero or less
// gives the text as one piece.
std::vector<std::string> MacVMComputerUse::typeChunks(std::string_view text, std::int64_t size) {
    if (text.empty()) return {};
    if (size <= 0) return {std::string(text)};
    std::vector<std::string> chunks;
    const icu::UnicodeString unicode = text::unicodeFromUTF8(text);
    std::int64_t inChunk = 0;
    std::int32_t chunkStart = 0;
    // The offsets are positions in the UTF-16 string, while the counting is by character. Cuts
    // fall on the character ends reported here, so a character of several code units is not split
    // between two inputs.
    text::forEachCharacter(unicode, [&](std::int32_t, std::int32_t end) {
        if (++inChunk < size) return;
        std::string piece;
        unicode.tempSubStringBetween(chunkStart, end).toUTF8String(piece);
        chunks.push_back(std::move(piece));
        chunkStart = end;
        inChunk = 0;
    });
    // Collects a shorter last piece. When the length is an exact multiple of size the counter is
    // back at zero, and no empty piece is added.
    if (inChunk > 0) {
        std::string piece;
        unicode.tempSubStringBetween(chunkStart, unicode.length()).toUTF8String(piece);
        chunks.push_back(std::move(piece));
    }
    return chunks;
}

// The order of the tests is the routing rule. Browser, accessibility and Linux launch requests are
// taken out first, because having a surface must not divert them; what remains falls through from
// surface to agent to shell.
asio::awaitable<MacVMComputerResult> MacVMComputerUse::performComputerAction(std::string name,
                                                                             MacVMComputerAction action) {
    if (action.action == "open_browser")
        co_return co_await performOpenBrowser(name, action.text, action.durationMs);
    if (isAXAction(action.action)) {
        if (isLinux(name)) {
            std::shared_ptr<MacVMAgentClient> client;
            // The Linux accessibility client comes from a dependency of its own that may be unset;
            // an unset function and a null client both lead to the refusal below.
            if (deps_.linuxA11yClient) client = co_await deps_.linuxA11yClient(name);
            if (client)
                co_return co_await performAXComputerAction(name, std::move(client), std::move(action));
            co_return MacVMComputerResult{
                std::nullopt,
                "The '" + action.action +
                    "' semantic AX action needs the in-guest AT-SPI agent, which this Linux VM doesn't have "
                    "(rebuild the base with the a11y agent). Use screenshot + pixel actions (left_click / "
                    "type / "
                    "scroll) instead."};
        }
        std::shared_ptr<MacVMAgentClient> client = co_await deps_.agentClient(name);
        if (client) co_return co_await performAXComputerAction(name, std::move(client), std::move(action));
        co_return MacVMComputerResult{
            std::nullopt,
            "The '" + action.action +
                "' action needs the optional semantic AX agent, which this VM doesn't have (enable it "
                "in Settings ▸ Virtual Machines and rebuild the base). Use screenshot + pixel actions "
                "instead."};
    }
    // A Linux guest's applications start from its agent, inside the user's session; a command
    // would have to guess at the session's display and buses, and could not tell whether the
    // application came up.
    if (action.action == "launch_app" && isLinux(name))
        co_return co_await performLinuxLaunch(std::move(name), std::move(action.text));
    if (hasComputerSurface(name)) co_return co_await performSurfaceComputerAction(name, std::move(action));
    // Statement by statement: GCC 12 mishandles temporaries of a co_await inside a condition.
    std::shared_ptr<MacVMAgentClient> client = co_await deps_.agentClient(name);
    if (client) {
        // The action is copied, not moved, because the shell still needs it when the agent path
        // answers with nothing. That happens when the agent has no request for the action or the
        // request failed.
        auto viaAgent = co_await performAgentComputerAction(name, std::move(client), action);
        if (viaAgent) co_return std::move(*viaAgent);
    }
    co_return co_await performShellComputerAction(std::move(name), std::move(action));
}

// True when the call finished within the limit without an error. False does not prove that the
// input was lost, as the body may still be running.
asio::awaitable<bool> MacVMComputerUse::sendSurfaceInputBounded(std::string name, MacVMSurfaceInput input) {
    // Looked up before `name` is moved into the body; the body then shares ownership of the host.
    const std::shared_ptr<MacVMSurfaceHost> host = hasComputerSurface(name) ? deps_.surfaceHost() : nullptr;
    const auto taken = co_await computerUseSurfaceBounded(
        deps_.limits.inputSeconds, computerUseSurfaceSendBody(host, std::move(name), std::move(input)));
    co_return taken.has_value();
}

// Empty without a surface, on failure and past the limit alike. A scroll then uses the centre of
// the display and a drag uses its target.
asio::awaitable<std::optional<Point>> MacVMComputerUse::surfaceCursorBounded(std::string name) {
    const std::shared_ptr<MacVMSurfaceHost> host = hasComputerSurface(name) ? deps_.surfaceHost() : nullptr;
    co_return co_await computerUseSurfaceBounded(deps_.limits.inputSeconds,
                                                 computerUseSurfaceCursorBody(host, std::move(name)));
}

// Waits for the screen to react to an input and returns the first capture that differs from
// `before`. If nothing changes, the result is still a picture of the screen once the budget is
// used up, not an error.
asio::awaitable<std::optional<std::string>> MacVMComputerUse::settledSurfaceCapture(std::string name,
                                                                                    ComputerUseImage before) {
    co_await pause(computerUseSettleFirstDelay);
    ComputerUseImage capture = co_await captureSurfaceData(name);
    // Without an earlier frame there is nothing to compare with, so the capture after the first
    // delay is the answer, even if it is empty.
    if (!before) co_return computerUseSurfaceEncoded(capture);
    auto counter = computerUseSettleFirstDelay;
    if (capture && *capture != *before) co_return computerUseSurfaceEncoded(capture);
    for (;;) {
        co_await pause(computerUseSettlePollInterval);
        capture = co_await captureSurfaceData(name);
        // Tested after the capture, so the last round still returns a fresh frame. If that capture
        // failed, the frame from before the action stands in for it.
        if (counter >= computerUseSettleBudget)
            co_return capture ? computerUseSurfaceEncoded(capture) : computerUseSurfaceEncoded(before);
        counter += computerUseSettlePollInterval;
        // A failed capture is not taken for a change; the loop goes round again.
        if (capture && *capture != *before) co_return computerUseSurfaceEncoded(capture);
    }
}

// Empty means that all the text was sent; a value is the result the caller must answer with.
asio::awaitable<std::optional<MacVMComputerResult>> MacVMComputerUse::typeOnSurface(std::string name,
                                                                                    std::string text) {
    const std::vector<std::string> chunks = typeChunks(text, computerUseSurfaceChunkSize);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Looked at before each piece, so a cancelled request stops between two pieces instead of
        // typing on.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return MacVMComputerResult{std::nullopt,
                                          "Typing was cancelled before the full text was delivered."};
        if (i > 0) co_await pause(computerUseSurfaceChunkPause);
        MacVMSurfaceInput chunk{MacVMSurfaceInput::Text{chunks[i]}};
        const bool taken = co_await sendSurfaceInputBounded(name, std::move(chunk));
        // Stops at the first piece that was not taken; sending the later ones would leave a gap in
        // the text.
        if (!taken) co_return MacVMComputerResult{std::nullopt, computerUseSurfaceTimedOutSummary("type")};
    }
    co_return std::nullopt;
}

// Prefers the agent for long text and falls back to the surface only where that cannot type the
// text twice. The result has the same meaning as that of typeOnSurface().
asio::awaitable<std::optional<MacVMComputerResult>> MacVMComputerUse::typeLongSurfaceText(std::string name,
                                                                                          std::string text) {
    // A Linux guest's agent types through the same X server the surface shows: nothing to gain.
    if (isLinux(name)) co_return co_await typeOnSurface(std::move(name), std::move(text));
    std::shared_ptr<MacVMAgentClient> client = co_await deps_.agentClient(name);
    if (!client) co_return co_await typeOnSurface(std::move(name), std::move(text));
    // One second for 200 graphemes, with a floor of 20 seconds: 1,000 graphemes get 20 seconds and
    // 10,000 get 50.
    const double seconds = std::max(static_cast<double>(text::graphemeCount(text)) / 200.0, 20.0);
    std::optional<std::string> failure;
    // The handlers only record what happened, because C++ does not allow co_await inside a catch
    // block; the follow-up steps come after it.
    bool agentRefused = false;
    bool dropClient = false;
    try {
        co_await client->request(std::string("type"), computerUseSurfaceTypeFields(text), seconds);
        co_return std::nullopt;
    } catch (const MacVMAgentError& error) {
        // An agentError is an answer from the agent itself, so the connection still works and the
        // client is kept. The other kinds leave the outcome open and the client unfit for reuse.
        agentRefused = error.kind() == MacVMAgentError::Kind::agentError;
        dropClient = !agentRefused;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A refusal is taken to mean that nothing was typed, so the surface types the text from the
    // start. After other failures part of it may already be there, and the caller is told to look
    // first.
    if (agentRefused) co_return co_await typeOnSurface(std::move(name), std::move(text));
    if (dropClient) co_await discard(name, client);
    co_return MacVMComputerResult{std::nullopt,
                                  "The in-guest agent's typing did not confirm (" + *failure +
                                      "); part of the text may have been typed. Take a screenshot "
                                      "to check before retyping."};
}

asio::awaitable<MacVMComputerResult> MacVMComputerUse::performSurfaceComputerAction(std::string name,
                                                                                    MacVMComputerAction a) {
    // Refers to this coroutine's own copy of the action, so it stays valid across the suspensions
    // below.
    const std::string& action = a.action;
    // These three send no input, so there is no reaction to wait for and no earlier frame is
    // needed.
    const bool takesBefore = action != "screenshot" && action != "cursor_position" && action != "wait";
    ComputerUseImage before;
    // Taken ahead of the argument checks, as the settle wait of any input needs it.
    if (takesBefore) before = co_await captureSurfaceData(name);
    const bool hasPoint = a.x && a.y;

    std::optional<MacVMSurfaceInput> input;
    // Nothing to send: the capture at the end does the whole work.
    if (action == "screenshot") {
    } else if (action == "mouse_move") {
        if (!hasPoint) co_return computerUseSurfaceInvalid("mouse_move requires x and y.");
        input = MacVMSurfaceInput{MacVMSurfaceInput::Move{*a.x, *a.y}};
    } else if (action == "left_click" || action == "right_click" || action == "double_click") {
        if (!hasPoint) co_return computerUseSurfaceInvalid(action + " requires x and y.");
        const auto button =
            action == "right_click" ? MacVMSurfaceInput::Button::right : MacVMSurfaceInput::Button::left;
        input =
            MacVMSurfaceInput{MacVMSurfaceInput::Click{*a.x, *a.y, button, action == "double_click" ? 2 : 1}};
    } else if (action == "left_click_drag") {
        if (!hasPoint)
            co_return computerUseSurfaceInvalid("left_click_drag requires x and y (the drag target).");
        // The drag starts where the pointer is. If that is unknown, start and target are the same
        // point.
        const Point from = (co_await surfaceCursorBounded(name)).value_or(Point{*a.x, *a.y});
        input = MacVMSurfaceInput{MacVMSurfaceInput::Drag{from.x, from.y, *a.x, *a.y}};
    } else if (action == "type") {
        if (!computerUseSurfaceNonEmpty(a.text))
            co_return computerUseSurfaceInvalid("type requires non-empty `text`.");
        if (text::graphemeCount(*a.text) <= computerUseSurfaceShortTextLimit) {
            input = MacVMSurfaceInput{MacVMSurfaceInput::Text{*a.text}};
        } else {
            // On success `input` stays empty, so the sending step below is skipped, while the
            // settle wait still runs against the frame taken before typing.
            auto failed = co_await typeLongSurfaceText(name, *a.text);
            if (failed) co_return std::move(*failed);
        }
    } else if (action == "key") {
        if (!computerUseSurfaceNonEmpty(a.text))
            co_return computerUseSurfaceInvalid("key requires a chord in `text` (e.g. \"cmd+s\").");
        input = MacVMSurfaceInput{MacVMSurfaceInput::Key{*a.text}};
    } else if (action == "scroll") {
        const std::int64_t amount = computerUseSurfaceClamped(a.scrollAmount, 3, 1, 30);
        const auto [dx, dy] = MacVMComputerCommands::scrollDeltas(a.scrollDirection.value_or("down"), amount);
        // The pointer position decides what lies under the scroll, so it is asked for just before
        // the input is built.
        const Point at = (co_await surfaceCursorBounded(name)).value_or(computerUseSurfaceDefaultPointer);
        input = MacVMSurfaceInput{MacVMSurfaceInput::Scroll{at.x, at.y, dx, dy}};
    } else if (action == "launch_app") {
        if (!computerUseSurfaceNonEmpty(a.text))
            co_return computerUseSurfaceInvalid("launch_app requires an app name in `text`.");
        // A Linux guest's launch never comes here: its agent starts the application.
        const std::string command = MacVMComputerCommands::openAppCommand(*a.text);
        // The screenshot after it shows whether the application came up.
        try {
            co_await runShell(name, command);
        } catch (...) {
            logDroppedError(LogCategory::platform, "Could not start the application in guest " + name);
        }
    } else if (action == "cursor_position") {
        // Answers in words and returns here, without a screenshot.
        const auto at = co_await surfaceCursorBounded(name);
        co_return MacVMComputerResult{
            std::nullopt, "Cursor position: " +
                              (at ? computerUseSurfaceDecimal(at->x) + "," + computerUseSurfaceDecimal(at->y)
                                  : std::string("unknown"))};
    } else if (action == "wait") {
        // One second by default, held within 0 to 30,000 ms.
        co_await pause(std::chrono::milliseconds(computerUseSurfaceClamped(a.durationMs, 1000, 0, 30000)));
    } else {
        co_return computerUseSurfaceInvalid("Unknown action '" + action + "'.");
    }

    // Starts as true so that actions without an input of their own, such as wait or launch_app, go
    // straight to the capture.
    bool taken = true;
    if (input) taken = co_await sendSurfaceInputBounded(name, std::move(*input));
    if (!taken) co_return MacVMComputerResult{std::nullopt, computerUseSurfaceTimedOutSummary(action)};

    std::optional<std::string> image;
    // After an input the settle wait runs inside the capture limit, so that limit has to leave
    // room for up to 840 ms of pauses besides the captures. The other actions take a single frame.
    if (takesBefore)
        image = co_await computerUseSurfaceBounded(deps_.limits.captureSeconds,
                                                   settledSurfaceCapture(name, std::move(before)));
    else
        image = co_await computerUseSurfaceBounded(deps_.limits.captureSeconds,
                                                   computerUseSurfaceEncodedBody(captureSurfaceData(name)));
    // The action has run by this point, so a missing picture is worded as such and not as a failed
    // action.
    if (!image) co_return MacVMComputerResult{std::nullopt, computerUseSurfaceNoImageSummary};
    co_return MacVMComputerResult{image, screenSummary(action, name)};
}

// Single way to the guest shell for this class's own commands here; the cap is handed to
// runCommand with the command.
asio::awaitable<MacVMGuestCommandOutput> MacVMComputerUse::runShell(std::string name, std::string command) {
    constexpr std::size_t shellOutputCap = 65536;
    co_return co_await deps_.runCommand(std::move(name), std::move(command), shellOutputCap);
}

} // namespace morvane
