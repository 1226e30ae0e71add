// Computer use through an in-guest agent: the accessibility actions, and the pointer, keyboard,
// launch and screenshot actions of a guest without a display surface.

#include <algorithm>
#include <variant>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMComputerUse.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Shared by the requests in these methods, screenshots included, so an action followed by a
// picture can take two such periods.
constexpr double computerUseAgentActionRequestSeconds = 20;
// The agent path has no earlier frame to compare with, so it waits a fixed time after an input
// instead of polling for a change.
constexpr auto computerUseAgentActionSettle = 250ms;
constexpr const char* computerUseAgentRerunDump =
    " Re-run ax_dump to observe the result semantically (refs may now be stale).";

// One agent call in the making: the builders below fill it without suspending, and the coroutines
// pass both members to request().
struct ComputerUseAgentRequest {
    std::string op;
    JSONObject fields;
};

// How a failed request is answered; the error's text as agents read it.
struct ComputerUseAgentFailure {
    // Goes into the summaries and log lines, so it has to read well inside a sentence.
    std::string description;
    // Transport failures, protocol errors and time-outs leave the cached client unusable.
    bool dropsClient = false;
};

// Sorts a stored exception by throwing it again. Callers catch into an exception_ptr and come here
// after the handler, since dropping the client needs co_await, which a catch block does not allow.
// The pointer must not be null.
ComputerUseAgentFailure computerUseAgentActionFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacVMAgentError& agentError) {
        // An agentError is a reply the agent managed to send, so its connection is still good; the
        // other kinds ask for a new client.
        return {agentError.what(), agentError.kind() != MacVMAgentError::Kind::agentError};
    } catch (const std::exception& other) {
        // Errors of other types say nothing about the connection, so the client is kept.
        return {other.what(), false};
    } catch (...) {
        return {"unknown error", false};
    }
}

// A missing text and an empty one are treated alike, as an argument that was not given.
bool computerUseAgentNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// The reply's member rendered canonically; an empty object when it is missing.
std::string computerUseAgentCanonical(const JSONValue& reply, std::string_view key) {
    const JSONValue* member = reply[key];
    return member ? member->canonicalString() : JSONValue(JSONObject{}).canonicalString();
}

// Outside the coroutines: GCC 12 cannot keep an initializer list's array in a coroutine frame.
JSONObject computerUseAgentLaunchFields(const std::string& app) {
    return JSONObject{{"name", JSONValue(app)}};
}

// Keeps the order of the browser names, and leaves "url" out altogether when there is none instead
// of sending an empty one.
JSONObject computerUseAgentBrowseFields(const std::vector<std::string>& browsers,
                                        const std::optional<std::string>& url) {
    JSONArray names;
    for (const std::string& browser : browsers)
        names.emplace_back(browser);
    JSONObject fields{{"browsers", JSONValue(std::move(names))}};
    if (url) fields.set("url", *url);
    return fields;
}

// The centre of the frame of an "ax_press" reply that asks for a click instead.
std::optional<Point> computerUseAgentClickFallback(const JSONValue& reply) {
    const JSONValue* fallback = reply["fallback"];
    const JSONValue* frame = reply["frame"];
    // Both parts must be there: "fallback" equal to "click" and a frame object. Without them the
    // press is taken as done by the agent.
    if (!fallback || !fallback->stringValue() || *fallback->stringValue() != "click" || !frame ||
        !frame->objectValue())
        return std::nullopt;
    const auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
        const JSONValue* value = (*frame)[key];
        return value ? value->intValue() : std::nullopt;
    };
    const auto x = integer("x"), y = integer("y"), w = integer("w"), h = integer("h");
    // A frame without area has no point to click, and a missing or non-integer member makes the
    // whole frame unusable.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    // Integer division rounds down: a frame at 100,50 that is 81 wide and 20 high gives the point
    // 140,60.
    return Point{*x + *w / 2, *y + *h / 2};
}

// Translates an action into the agent's vocabulary. Nothing comes back for an unknown action or a
// missing argument; performAgentComputerAction() passes that on, and the action then goes to the
// guest shell.
std::optional<ComputerUseAgentRequest> computerUseAgentInputRequest(const MacVMComputerAction& a) {
    const std::string& action = a.action;
    const bool hasPoint = a.x && a.y;
    const bool hasText = computerUseAgentNonEmpty(a.text);
    // The three kinds of click share the op "click" and differ in the extra field: "button" for
    // the right one, "count" for the double one, neither for a plain click.
    if (action == "left_click" && hasPoint)
        return ComputerUseAgentRequest{"click", {{"x", *a.x}, {"y", *a.y}}};
    if (action == "right_click" && hasPoint)
        return ComputerUseAgentRequest{"click", {{"x", *a.x}, {"y", *a.y}, {"button", "right"}}};
    if (action == "double_click" && hasPoint)
        return ComputerUseAgentRequest{"click", {{"x", *a.x}, {"y", *a.y}, {"count", 2}}};
    if (action == "mouse_move" && hasPoint)
        return ComputerUseAgentRequest{"move", {{"x", *a.x}, {"y", *a.y}}};
    // Only the target is sent. The surface path, in contrast, looks up the pointer and names the
    // start as well.
    if (action == "left_click_drag" && hasPoint)
        return ComputerUseAgentRequest{"drag", {{"toX", *a.x}, {"toY", *a.y}}};
    if (action == "type" && hasText) return ComputerUseAgentRequest{"type", {{"text", *a.text}}};
    if (action == "key" && hasText) return ComputerUseAgentRequest{"key", {{"chord", *a.text}}};
    if (action == "launch_app" && hasText) return ComputerUseAgentRequest{"launch_app", {{"name", *a.text}}};
    if (action == "cursor_position") return ComputerUseAgentRequest{"cursor_position", {}};
    if (action == "scroll") {
        // Same range and default as on the surface path: no amount gives 3, 0 gives 1 and 50 gives
        // 30.
        const std::int64_t amount = a.scrollAmount ? std::clamp<std::int64_t>(*a.scrollAmount, 1, 30) : 3;
        const auto [dx, dy] = MacVMComputerCommands::scrollDeltas(a.scrollDirection.value_or("down"), amount);
        return ComputerUseAgentRequest{"scroll", {{"dx", dx}, {"dy", dy}}};
    }
    return std::nullopt;
}

// The request of an accessibility action, or the summary that refuses it for a missing argument.
// (Outside the coroutines: GCC 12 cannot keep an initializer list's array in a coroutine frame.)
std::variant<ComputerUseAgentRequest, std::string> computerUseAgentAXRequest(const MacVMComputerAction& a) {
    // Arguments are checked here, before a request is sent. The caller relies on it: once a
    // request comes back, the ref, the value or the coordinates that the action needs are known to
    // be present.
    const std::string& action = a.action;
    const bool hasRef = computerUseAgentNonEmpty(a.ref);
    if (action == "ax_dump") return ComputerUseAgentRequest{"ax_dump", {}};
    if (action == "ax_element_at") {
        if (!a.x || !a.y) return std::string("ax_element_at requires x and y coordinates.");
        return ComputerUseAgentRequest{"ax_element_at", {{"x", *a.x}, {"y", *a.y}}};
    }
    if (action == "ax_press") {
        if (!hasRef) return std::string("ax_press requires an element `ref` (from ax_dump).");
        ComputerUseAgentRequest request{"ax_action", {{"ref", *a.ref}}};
        // The text names the accessibility action to perform. Without it the field is left out,
        // and the summary later speaks of AXPress.
        if (computerUseAgentNonEmpty(a.text)) request.fields.set("action", *a.text);
        return request;
    }
    if (action == "ax_set_value") {
        if (!hasRef) return std::string("ax_set_value requires an element `ref` (from ax_dump).");
        // An empty value is a value: it clears the field.
        if (!a.value) return std::string("ax_set_value requires `value` (the text to set).");
        return ComputerUseAgentRequest{"ax_set_value", {{"ref", *a.ref}, {"value", *a.value}}};
    }
    if (action == "ax_focus") {
        if (!hasRef) return std::string("ax_focus requires an element `ref` (from ax_dump).");
        return ComputerUseAgentRequest{"ax_focus", {{"ref", *a.ref}}};
    }
    // Reached when isAXAction() accepts a name that has no branch above.
    return "Unknown AX action '" + action + "'.";
}

} // namespace

// Returns the image text as the agent sent it. A reply without an image and a failed request both
// give nothing, so a caller can go on to another source without handling exceptions.
asio::awaitable<std::optional<std::string>>
MacVMComputerUse::agentScreenshot(std::string name, std::shared_ptr<MacVMAgentClient> client) {
    std::exception_ptr failed;
    try {
        const JSONValue reply = co_await client->request(std::string("screenshot"), JSONObject{},
                                                         computerUseAgentActionRequestSeconds);
        const JSONValue* image = reply["image"];
        if (image && image->stringValue()) co_return *image->stringValue();
        co_return std::nullopt;
    } catch (...) {
        failed = std::current_exception();
    }
    // Done outside the handler because discard() has to be awaited. The caller may still hold the
    // pointer, but the guest's client has been given up by then.
    if (computerUseAgentActionFailure(failed).dropsClient)
        co_await discard(std::move(name), std::move(client));
    co_return std::nullopt;
}

asio::awaitable<MacVMComputerResult>
MacVMComputerUse::performAXComputerAction(std::string name, std::shared_ptr<MacVMAgentClient> client,
                                          MacVMComputerAction a) {
    // Points into the coroutine's own parameter, which lives as long as the frame.
    const std::string& action = a.action;
    std::variant<ComputerUseAgentRequest, std::string> prepared = computerUseAgentAXRequest(a);
    // A missing argument is answered with its explanation, and the guest is not contacted.
    if (auto* refusal = std::get_if<std::string>(&prepared))
        co_return MacVMComputerResult{std::nullopt, *refusal};
    const ComputerUseAgentRequest request = std::get<ComputerUseAgentRequest>(std::move(prepared));

    JSONValue reply;
    std::exception_ptr failed;
    try {
        reply = co_await client->request(request.op, request.fields, computerUseAgentActionRequestSeconds);
    } catch (...) {
        failed = std::current_exception();
    }
    // The failure is reported, not retried on another path: the shell and the surface cannot act
    // on an element by its ref.
    if (failed) {
        const ComputerUseAgentFailure failure = computerUseAgentActionFailure(failed);
        if (failure.dropsClient) co_await discard(name, client);
        co_return MacVMComputerResult{
            std::nullopt, action + " failed: " + failure.description +
                              " If the element may have changed, re-run ax_dump and retry with a fresh "
                              "ref; otherwise fall back to screenshot + pixel actions."};
    }

    // The dump and the element query answer in text and return without a picture; the three
    // changing actions further down add one.
    if (action == "ax_dump") {
        const JSONValue* app = reply["app"];
        const JSONValue* truncated = reply["truncated"];
        std::string summary =
            "Accessibility tree of " +
            (app && app->stringValue() ? *app->stringValue() : std::string("frontmost app")) +
            " (roles/titles/values/frames; act on an element by its `ref` with ax_press / "
            "ax_set_value / ax_focus — refs stay valid until the next ax_dump):";
        // A missing or non-boolean "truncated" counts as a complete tree.
        if (truncated && truncated->boolValue() == true) summary += " [tree truncated — deep/rich UI]";
        co_return MacVMComputerResult{std::nullopt,
                                      summary + "\n" + computerUseAgentCanonical(reply, "tree")};
    }
    // Both coordinates hold a value here, because the request builder refuses the action without
    // them.
    if (action == "ax_element_at")
        co_return MacVMComputerResult{std::nullopt, "Element at (" + std::to_string(*a.x) + ", " +
                                                        std::to_string(*a.y) +
                                                        "): " + computerUseAgentCanonical(reply, "node")};

    std::string summary;
    if (action == "ax_press") {
        // The agent may answer a press by asking for a click on the element's frame. With a
        // surface, that becomes an ordinary left_click at the centre, with its own settle wait,
        // and its result and summary replace those of the press.
        if (const auto centre = computerUseAgentClickFallback(reply); centre && hasComputerSurface(name)) {
            MacVMComputerAction click;
            click.action = "left_click";
            click.x = centre->x;
            click.y = centre->y;
            co_return co_await performSurfaceComputerAction(name, std::move(click));
        }
        summary = "Performed " + (computerUseAgentNonEmpty(a.text) ? *a.text : std::string("AXPress")) +
                  " on " + *a.ref + ".";
        const JSONValue* note = reply["note"];
        if (note && note->stringValue()) summary += " Note: " + *note->stringValue() + ".";
    } else if (action == "ax_set_value") {
        // The summary names the element but does not repeat the value that was set.
        summary = "Set the value of " + *a.ref + ".";
    } else {
        // Only ax_focus is left here: the dump and the query have returned, and unknown names were
        // refused before the request.
        summary = "Focused " + *a.ref + " — you can now `type` into it.";
    }
    // The action has already succeeded, so a missing picture leaves the image empty and the
    // summary unchanged.
    std::optional<std::string> image = co_await agentScreenshot(name, client);
    co_return MacVMComputerResult{std::move(image), summary + computerUseAgentRerunDump};
}

// Starts an application through the agent, with no fallback: a missing client or a failed request
// ends in a summary that says so, and the shell is not tried.
asio::awaitable<MacVMComputerResult> MacVMComputerUse::performLinuxLaunch(std::string name,
                                                                          std::optional<std::string> app) {
    if (!computerUseAgentNonEmpty(app))
        co_return MacVMComputerResult{std::nullopt, "launch_app requires an app name in `text`."};
    std::shared_ptr<MacVMAgentClient> client = co_await deps_.agentClient(name);
    if (!client)
        co_return MacVMComputerResult{std::nullopt,
                                      "Could not launch '" + *app +
                                          "': the Linux VM's guest agent is not answering. Check that the "
                                          "guest is running and retry."};
    std::exception_ptr failed;
    try {
        co_await client->request(std::string("launch_app"), computerUseAgentLaunchFields(*app),
                                 computerUseAgentActionRequestSeconds);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        const ComputerUseAgentFailure failure = computerUseAgentActionFailure(failed);
        // The client is dropped before answering, so that the next action does not pick up a
        // broken connection.
        if (failure.dropsClient) co_await discard(name, client);
        co_return MacVMComputerResult{std::nullopt, "launch_app failed: " + failure.description + "."};
    }
    // Reached once the agent has confirmed the launch. The window may come later than this
    // picture, which is why the summary suggests waiting.
    std::optional<std::string> image = co_await screenAfter(name, "a launch");
    co_return MacVMComputerResult{std::move(image),
                                  "Started '" + *app +
                                      "' in the Linux VM; here's the screen now. (Its window may take a "
                                      "while to appear — `wait` then `screenshot` if it isn't up yet.)"};
}

// The result is turned round from the usual: nothing means the browser request succeeded, and text
// is the reason it did not.
asio::awaitable<std::optional<std::string>> MacVMComputerUse::linuxBrowse(std::string name,
                                                                          std::vector<std::string> browsers,
                                                                          std::optional<std::string> url) {
    std::shared_ptr<MacVMAgentClient> client = co_await deps_.agentClient(name);
    if (!client)
        co_return std::string("its guest agent is not answering; check that the guest is running and retry");
    std::exception_ptr failed;
    try {
        co_await client->request(std::string("browse"), computerUseAgentBrowseFields(browsers, url),
                                 computerUseAgentActionRequestSeconds);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) co_return std::nullopt;
    const ComputerUseAgentFailure failure = computerUseAgentActionFailure(failed);
    if (failure.dropsClient) co_await discard(name, client);
    // The agent's own error text, passed on without a prefix.
    co_return failure.description;
}

// Takes the picture that ends an agent action, asking the agent first and the guest shell second.
// If neither delivers, the action still counts as done, and the summary explains the missing
// picture.
asio::awaitable<MacVMComputerResult>
MacVMComputerUse::agentScreenshotStep(std::string name, std::shared_ptr<MacVMAgentClient> client,
                                      std::string action) {
    const std::string summary = screenSummary(action, name);
    // The agent's own failure is already dealt with inside agentScreenshot(), including the
    // dropping of the client; here it is just an empty result.
    std::optional<std::string> fromAgent = co_await agentScreenshot(name, client);
    if (fromAgent) co_return MacVMComputerResult{std::move(fromAgent), summary};
    std::optional<std::string> image;
    // An exception must not escape: the input has already been carried out, and an error here
    // would make it look as if it had not.
    try {
        image = co_await captureScreenshotBase64(name);
    } catch (...) {
        logDroppedError(LogCategory::platform, "The shell screenshot of guest " + name + " failed");
    }
    if (image) co_return MacVMComputerResult{std::move(image), summary};
    // The Linux guest has no Screen Recording permission to lack: its agent reads the X display.
    if (isLinux(name))
        co_return MacVMComputerResult{
            std::nullopt, summary + " No screenshot came back — the guest agent could not capture "
                                    "the Linux VM's display. Use `ax_dump` to inspect the UI "
                                    "semantically instead."};
    co_return MacVMComputerResult{std::nullopt,
                                  summary + " No screenshot came back — the guest may lack Screen Recording "
                                            "permission, or the capture may be unavailable. Use `ax_dump` to "
                                            "inspect the UI semantically instead."};
}

// An empty result is the sign for performComputerAction() to try the guest shell. A value, even
// one without an image, ends the action.
asio::awaitable<std::optional<MacVMComputerResult>>
MacVMComputerUse::performAgentComputerAction(std::string name, std::shared_ptr<MacVMAgentClient> client,
                                             MacVMComputerAction a) {
    const std::string& action = a.action;
    // Screenshot and wait send no input request, so they are settled before one is built, and they
    // do not take the fixed pause at the end.
    if (action == "screenshot") co_return co_await agentScreenshotStep(name, client, action);
    if (action == "wait") {
        // Held within 0 to 30,000 ms, with one second when no duration is given: -5 gives 0 and
        // 60,000 gives 30,000.
        co_await pause(std::chrono::milliseconds(
            a.durationMs ? std::clamp<std::int64_t>(*a.durationMs, 0, 30000) : 1000));
        co_return co_await agentScreenshotStep(name, client, action);
    }
    std::optional<ComputerUseAgentRequest> request;
    request = computerUseAgentInputRequest(a);
    // No agent request fits, so the shell gets the action and the client stays in use.
    if (!request) co_return std::nullopt;

    JSONValue reply;
    std::exception_ptr failed;
    try {
        reply = co_await client->request(request->op, request->fields, computerUseAgentActionRequestSeconds);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        const ComputerUseAgentFailure failure = computerUseAgentActionFailure(failed);
        // Logged as information, as the action is not lost yet: the shell is tried next.
        logInfo(LogCategory::platform, "The guest agent of " + name + " did not take '" + action + "' (" +
                                           failure.description + "); trying the guest shell");
        // Awaited before returning, so the client is given up before the shell path starts.
        if (failure.dropsClient) co_await discard(name, client);
        co_return std::nullopt;
    }
    if (action == "cursor_position") {
        const JSONValue* x = reply["x"];
        const JSONValue* y = reply["y"];
        const auto px = x ? x->intValue() : std::nullopt;
        const auto py = y ? y->intValue() : std::nullopt;
        // A reply without two integer coordinates is treated like a failure, and the shell is
        // asked for the position instead.
        if (!px || !py) co_return std::nullopt;
        co_return MacVMComputerResult{std::nullopt,
                                      "Cursor position: " + std::to_string(*px) + "," + std::to_string(*py)};
    }
    // Gives the guest time to redraw; a picture taken at once could still show the screen from
    // before the input.
    co_await pause(computerUseAgentActionSettle);
    co_return co_await agentScreenshotStep(std::move(name), std::move(client), action);
}

} // namespace morvane
