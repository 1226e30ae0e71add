// The accessibility operations on a Linux guest, over the AT-SPI bus. The tree of a dump is that
// of one application: the one with the given process identifier, else the frontmost one, which
// on X is the application whose top-level window is active (has the keyboard focus); when no
// window is active and exactly one application shows windows, that one. Roles, action names and
// values are AT-SPI's own ("push button", "click"), so that what the host reads is true of the
// guest; AT-SPI has no subroles. Point lookups ask the shown top-level windows, the active one
// first, and go down to the deepest element there.

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "AXRegistry.h"
#include "ConnectionHandler.h"
#include "VMAgentCore/AXTree.h"

namespace morvane::vmagent {

namespace {

// These names serve both as call targets and as the strings `implements` compares with an
// element's interface list, so they must match the D-Bus spelling exactly.
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* actionInterface = "org.a11y.atspi.Action";
constexpr const char* componentInterface = "org.a11y.atspi.Component";
constexpr const char* editableTextInterface = "org.a11y.atspi.EditableText";
constexpr const char* textInterface = "org.a11y.atspi.Text";
constexpr const char* valueInterface = "org.a11y.atspi.Value";

// `state` is a bit number, not a mask: the shift binds tighter than `&`, so ATSPI_STATE_ACTIVE (1)
// tests bit 1. States that could not be read answer false for every state; a caller that must tell
// "unreadable" from "not set" checks the optional itself.
bool hasState(std::optional<std::uint64_t> states, AtspiStateType state) {
    return states && (*states >> state & 1u) != 0;
}
bool implements(const std::vector<std::string>& interfaces, const char* name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

boost::json::object failure(std::string_view message) {
    return {{"ok", false}, {"error", message}};
}
boost::json::object success() {
    return {{"ok", true}};
}

// The append helpers share the untyped signature of the argument callbacks given to `bus.call`.
// libdbus copies from the address it is given, so `value` points to the integer.
void appendInt32(void* iter, const void* value) {
    dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_INT32, value);
}
// Here `value` is the address of a `const char*`, not the characters themselves, as libdbus
// expects for strings.
void appendString(void* iter, const void* value) {
    dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_STRING, value);
}
// The second parameter is ignored; it is there so that the function can be passed to `bus.call`
// directly, as `frameOf` does. Without this argument's screen type, positions would be relative to
// the window and could not be compared with requested points.
void appendScreenCoordinates(void* iter, const void*) {
    const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
    dbus_message_iter_append_basic(static_cast<DBusMessageIter*>(iter), DBUS_TYPE_UINT32, &screen);
}

// An element whose object went away: its application no longer answers for it, or marks it
// defunct.
bool isStale(AtSpiBus& bus, const AtSpiObject& element) {
    // Costs one round trip to the application. A timeout does not count as stale, since a busy
    // application may still own the element; any other failure to read the states does.
    AtSpiReply failed;
    const auto states = bus.states(element, &failed);
    if (!states) return !failed.timedOut();
    return hasState(states, ATSPI_STATE_DEFUNCT);
}

// What a call on `element` that did not succeed amounts to: no answer in time, the element gone
// (the caller answers with the stale-ref reply), a refusal without an error, or the bus's error.
struct Outcome {
    AX::Result result;
    std::string detail;
    std::string text() const { return AX::describe(result, detail); }
};
// The order of the tests matters. A timeout is settled first, so that a silent application is not
// asked again by `isStale`. Staleness comes before `ok`, because a defunct element may well answer
// false, and that should read as a stale ref rather than a refusal. A reply that is still `ok`
// here carried an explicit false.
Outcome classify(AtSpiBus& bus, const AtSpiObject& element, const AtSpiReply& reply) {
    if (reply.timedOut()) return {AX::Result::timedOut, {}};
    if (reply.objectGone() || isStale(bus, element)) return {AX::Result::staleElement, {}};
    if (reply.ok()) return {AX::Result::refused, {}};
    const std::string& name = reply.errorName();
    if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE)
        return {AX::Result::notImplemented, {}};
    if (name == DBUS_ERROR_UNKNOWN_PROPERTY) return {AX::Result::attributeUnsupported, {}};
    // The error name stands in when the bus gave no message, so the detail is not left blank.
    return {AX::Result::failed, reply.errorMessage().empty() ? name : reply.errorMessage()};
}

// The numeric value wins over text when an element has both interfaces. If the number cannot be
// read the result is nothing; the text is not tried instead. Empty text also gives nothing rather
// than an empty string.
std::optional<std::string> valueDescription(AtSpiBus& bus, const AtSpiObject& element,
                                            const std::vector<std::string>& interfaces) {
    if (implements(interfaces, valueInterface)) {
        const auto current = bus.doubleProperty(element, valueInterface, "CurrentValue");
        if (!current) return std::nullopt;
        return AX::shortenedValue(AX::numberText(*current));
    }
    if (!implements(interfaces, textInterface)) return std::nullopt;
    const auto count = bus.intProperty(element, textInterface, "CharacterCount");
    if (!count || *count <= 0) return std::nullopt;
    // A few times the kept length is read, so that characters made of several code points fit.
    constexpr std::int32_t readCharacters = 4 * AX::valueCharacters;
    // AT-SPI text offsets count characters and the end is exclusive, so 0 to `count` is the whole
    // text. The cap keeps a huge document from being sent over the bus for a short excerpt.
    struct Range {
        dbus_int32_t start, end;
    } range{0, std::min(*count, readCharacters)};
    const AtSpiReply reply = bus.call(
        element, textInterface, "GetText",
        [](void* iter, const void* context) {
            const auto* r = static_cast<const Range*>(context);
            appendInt32(iter, &r->start);
            appendInt32(iter, &r->end);
        },
        &range);
    const char* text = nullptr;
    // The string that libdbus hands out belongs to the message, so `reply` has to stay alive until
    // the text is copied into `whole`.
    if (!reply.ok() ||
        !dbus_message_get_args(reply.message(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) || !text)
        return std::nullopt;
    const std::string whole(text);
    std::string shortened = AX::shortenedValue(whole);
    // Covers text that the read cut but the shortening did not. If N is the kept length and the
    // text has 10N characters, 4N are read; should they come back from `shortenedValue` at full
    // size, nothing yet shows that 6N are left out, so the mark is added here.
    if (range.end < *count && shortened.size() == whole.size()) shortened += "…";
    return shortened;
}

// GetExtents answers with one struct of four integers: x, y, width, height. The outer iterator
// therefore has to be checked and entered before the fields can be read.
std::optional<AX::Frame> frameOf(AtSpiBus& bus, const AtSpiObject& element) {
    const AtSpiReply reply = bus.call(element, componentInterface, "GetExtents", appendScreenCoordinates);
    DBusMessageIter top, fields;
    if (!reply.ok() || !dbus_message_iter_init(reply.message(), &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    dbus_message_iter_recurse(&top, &fields);
    dbus_int32_t values[4] = {};
    for (dbus_int32_t& value : values) {
        // Checked before each read because libdbus writes as many bytes as the actual type has; a
        // wider type would overrun the 32-bit slot. A struct that is too short also ends here.
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_message_iter_get_basic(&fields, &value);
        dbus_message_iter_next(&fields);
    }
    return AX::Frame{values[0], values[1], values[2], values[3]};
}

// The element's action names in the application's order, as AT-SPI names them whatever the
// guest's language; nothing when they cannot be read.
std::optional<std::vector<std::string>> actionNames(AtSpiBus& bus, const AtSpiObject& element) {
    // A missing count gives nothing, while a count of zero gives an empty list; `opAXAction` needs
    // the difference to decide whether to check for a stale element.
    const auto count = bus.intProperty(element, actionInterface, "NActions");
    if (!count) return std::nullopt;
    std::vector<std::string> names;
    for (dbus_int32_t index = 0; index < *count; ++index) {
        const AtSpiReply reply = bus.call(element, actionInterface, "GetName", appendInt32, &index);
        const char* name = nullptr;
        // One unreadable name gives up the whole list. A name's position is the index DoAction
        // takes, so skipping an entry would make later names trigger the wrong action.
        if (!reply.ok() ||
            !dbus_message_get_args(reply.message(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
            return std::nullopt;
        names.emplace_back(name ? name : "");
    }
    return names;
}

// The walk's view of the bus: each element's facts read afresh, children one at a time.
struct AtSpiTreeSource {
    // Both references are borrowed, so a source must not outlive the request that builds it.
    // Elements registered through it land in the registry that `resolveRef` searches.
    AXRegistry& registry;
    AtSpiBus& bus;

    std::string registerElement(const AtSpiObject& element) { return registry.registerElement(element); }

    // The interface list is fetched once and decides which further calls are made, which saves
    // round trips that could only fail. Each fact stands alone: one that cannot be read does not
    // stop the others.
    AX::Facts facts(const AtSpiObject& element) {
        AX::Facts facts;
        const std::vector<std::string> interfaces = bus.interfaces(element);
        facts.role = bus.string(element, accessibleInterface, "GetRoleName");
        facts.title = bus.stringProperty(element, accessibleInterface, "Name");
        facts.value = valueDescription(bus, element, interfaces);
        // Objects that take no part in input (the application itself) have no states at all; only
        // those with states can say they are disabled.
        if (const auto states = bus.states(element);
            states && *states != 0 && !hasState(states, ATSPI_STATE_DEFUNCT)) {
            // Either state is enough, so an element that reports only SENSITIVE still counts as
            // enabled. `valueSettable` uses the same test.
            facts.enabled = hasState(states, ATSPI_STATE_ENABLED) || hasState(states, ATSPI_STATE_SENSITIVE);
            facts.focused = hasState(states, ATSPI_STATE_FOCUSED);
        }
        if (implements(interfaces, componentInterface)) facts.frame = frameOf(bus, element);
        // Unreadable action names become an empty list here, so a dump does not tell them from an
        // element without actions.
        if (implements(interfaces, actionInterface))
            facts.actions = actionNames(bus, element).value_or(std::vector<std::string>{});
        return facts;
    }

    std::optional<int> childCount(const AtSpiObject& element) {
        return bus.intProperty(element, accessibleInterface, "ChildCount");
    }
    std::optional<AtSpiObject> childAt(const AtSpiObject& element, int index) {
        return bus.childAt(element, index);
    }
};

// Keeps the owning application beside the window, so that `frontmostApplication` can go from a
// window back to its application.
struct TopLevel {
    AtSpiObject application;
    AtSpiObject window;
    bool active = false;
};

// The shown top-level windows of every application, active ones first.
std::vector<TopLevel> shownWindows(AtSpiBus& bus) {
    // Two lists keep the desktop's order within each group: shown A, active B, shown C come out as
    // B, A, C. An active window is taken without asking whether it is showing. Windows with
    // unreadable states, and applications whose children cannot be read, are left out.
    std::vector<TopLevel> active, others;
    for (const AtSpiObject& application :
         bus.children(AtSpiBus::desktop()).value_or(std::vector<AtSpiObject>{}))
        for (const AtSpiObject& window : bus.children(application).value_or(std::vector<AtSpiObject>{})) {
            const auto states = bus.states(window);
            if (hasState(states, ATSPI_STATE_ACTIVE))
                active.push_back({application, window, true});
            else if (hasState(states, ATSPI_STATE_SHOWING))
                others.push_back({application, window, false});
        }
    active.insert(active.end(), others.begin(), others.end());
    return active;
}

// Relies on active windows coming first: if the front one is not active, none is. Then all windows
// must belong to one application. Two editor windows give the editor; an additional terminal
// window makes the choice ambiguous and gives nothing.
std::optional<AtSpiObject> frontmostApplication(AtSpiBus& bus) {
    const std::vector<TopLevel> windows = shownWindows(bus);
    if (windows.empty()) return std::nullopt;
    if (windows.front().active) return windows.front().application;
    for (const TopLevel& window : windows)
        if (window.application != windows.front().application) return std::nullopt;
    return windows.front().application;
}

// The process is looked up by the application's bus name, one application after another, and the
// first match ends the search.
std::optional<AtSpiObject> applicationWithProcess(AtSpiBus& bus, std::int64_t pid) {
    for (const AtSpiObject& application :
         bus.children(AtSpiBus::desktop()).value_or(std::vector<AtSpiObject>{}))
        if (bus.processOf(application.bus) == pid) return application;
    return std::nullopt;
}

// The right and bottom edges are exclusive: x 10 with width 100 covers 10 to 109. A frame without
// width or height contains no point. The sums are made in 64 bits because position plus size can
// exceed 32.
bool contains(const AX::Frame& frame, std::int64_t x, std::int64_t y) {
    return x >= frame.x && y >= frame.y && x < std::int64_t(frame.x) + frame.w &&
           y < std::int64_t(frame.y) + frame.h;
}

// The deepest element at the point inside `window`.
AtSpiObject deepestAt(AtSpiBus& bus, const AtSpiObject& window, std::int32_t x, std::int32_t y) {
    // Bounds the descent, so that objects naming each other in a circle cannot keep the request
    // going forever.
    constexpr int deepestNesting = 64;
    struct Point {
        dbus_int32_t x, y;
    } point{x, y};
    AtSpiObject current = window;
    // One answer may lie only a level further down, so each element found is asked again. The
    // descent ends when an element names itself or nothing, or when the call fails. The last
    // element reached is kept, so the result is at least the window itself.
    for (int level = 0; level < deepestNesting; ++level) {
        const AtSpiReply reply = bus.call(
            current, componentInterface, "GetAccessibleAtPoint",
            [](void* iter, const void* context) {
                const auto* p = static_cast<const Point*>(context);
                appendInt32(iter, &p->x);
                appendInt32(iter, &p->y);
                appendScreenCoordinates(iter, nullptr);
            },
            &point);
        const auto inner = reply.ok() ? AtSpiBus::objectOf(reply.message()) : std::nullopt;
        if (!inner || *inner == current) break;
        current = *inner;
    }
    return current;
}

// The whole text has to be a number: "0.5" gives 0.5, but "50%" stops at the percent sign and
// gives nothing, as does empty text. `from_chars` ignores the locale, so the decimal separator is
// a point whatever the guest's language.
std::optional<double> numberFrom(std::string_view text) {
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// Editable text decides first, even when the element also has a numeric value. `opAXSetValue`
// picks its way of writing by the same test, so the two must keep the same order. Unreadable
// states make every element count as not settable.
bool valueSettable(AtSpiBus& bus, const AtSpiObject& element, const std::vector<std::string>& interfaces,
                   std::optional<std::uint64_t> states) {
    if (implements(interfaces, editableTextInterface)) return hasState(states, ATSPI_STATE_EDITABLE);
    if (!implements(interfaces, valueInterface)) return false;
    const auto role = bus.role(element);
    // These show a value that only the application changes.
    if (!role || *role == ATSPI_ROLE_PROGRESS_BAR || *role == ATSPI_ROLE_LEVEL_BAR) return false;
    return hasState(states, ATSPI_STATE_ENABLED) || hasState(states, ATSPI_STATE_SENSITIVE);
}

// Properties.Set takes the interface name, the property name and the value wrapped in a variant,
// in that order. The variant has to be closed before the message is complete. `context` is the
// address of `number`.
AtSpiReply setCurrentValue(AtSpiBus& bus, const AtSpiObject& element, double number) {
    return bus.call(
        element, DBUS_INTERFACE_PROPERTIES, "Set",
        [](void* iter, const void* context) {
            auto* args = static_cast<DBusMessageIter*>(iter);
            const char* interface = valueInterface;
            const char* name = "CurrentValue";
            dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface);
            dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &name);
            DBusMessageIter variant;
            dbus_message_iter_open_container(args, DBUS_TYPE_VARIANT, DBUS_TYPE_DOUBLE_AS_STRING, &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, context);
            dbus_message_iter_close_container(args, &variant);
        },
        &number);
}

// Whether a call that answers with a boolean answered true; a call with an empty reply counts.
bool confirmed(const AtSpiReply& reply) {
    return reply.ok() && AtSpiBus::boolOf(reply.message()).value_or(true);
}

} // namespace

// Focus is the fallback for whatever the earlier tests do not match, so the caller must pass
// accessibility operations only, and a new one needs its own test above the last line.
boost::json::object ConnectionHandler::dispatchAX(std::string_view op, const boost::json::object& request) {
    if (op == AX::dumpOp) return opAXDump(request);
    if (op == AX::elementAtOp) return opAXElementAt(request);
    if (op == AX::actionOp) return opAXAction(request);
    if (op == AX::setValueOp) return opAXSetValue(request);
    return opAXFocus(request);
}

// A missing ref, one that is not a string and an unknown one all give null, which the callers
// answer with the stale-ref message. The pointer is borrowed from the registry, so it must not be
// used after the registry is cleared.
const AtSpiObject* ConnectionHandler::resolveRef(const boost::json::object& request) const {
    const auto* ref = request.if_contains("ref");
    if (!ref || !ref->is_string()) return nullptr;
    return axRegistry_.lookup(std::string(ref->as_string()));
}

boost::json::object ConnectionHandler::opAXDump(const boost::json::object& request) {
    AtSpiBus* bus = axRegistry_.bus();
    if (!bus) return failure(AX::busUnreachableMessage);
    const int depth = AX::dumpDepth(request);
    std::optional<AtSpiObject> application;
    std::optional<std::int64_t> pid = AX::integerField(request, "pid");
    if (pid) {
        application = applicationWithProcess(*bus, *pid);
        if (!application)
            return failure("no accessible application with process identifier " + std::to_string(*pid));
    } else {
        application = frontmostApplication(*bus);
        if (!application) return failure(AX::noFrontmostMessage);
        // The process identifier is looked up for the frontmost application too, since it replaces
        // a missing name in the reply.
        pid = bus->processOf(application->bus);
    }
    // Clearing waits until the application is known, so a dump that fails before this point leaves
    // the earlier refs usable. It must come before `buildNode`, which registers the new elements.
    axRegistry_.clear();
    int budget = AX::nodeBudget;
    AtSpiTreeSource source{axRegistry_, *bus};
    boost::json::object reply;
    reply["tree"] = AX::buildNode(source, *application, 0, depth, budget);
    const auto name = bus->stringProperty(*application, accessibleInterface, "Name");
    // An unnamed application is shown as "pid 1234", or as "pid ?" when its process is unknown as
    // well.
    reply["app"] = name && !name->empty() ? *name : "pid " + (pid ? std::to_string(*pid) : std::string("?"));
    // `buildNode` counts the budget down; once it is used up, the host is told that the tree may
    // be incomplete.
    if (budget <= 0) reply["truncated"] = true;
    reply["ok"] = true;
    return reply;
}

// Does not clear the registry, unlike a dump: refs handed out before stay usable, and the found
// element is added to them.
boost::json::object ConnectionHandler::opAXElementAt(const boost::json::object& request) {
    AtSpiBus* bus = axRegistry_.bus();
    if (!bus) return failure(AX::busUnreachableMessage);
    const auto x = AX::integerField(request, "x");
    const auto y = AX::integerField(request, "y");
    if (!x || !y) return failure(AX::elementAtFieldsMessage);
    std::optional<AtSpiObject> found;
    // Keeps the later narrowing to 32 bits exact. A point outside the limit skips the search and
    // gets the ordinary "no accessible element" answer with the numbers as requested.
    constexpr std::int64_t screenLimit = std::int64_t(1) << 30;
    if (*x > -screenLimit && *x<screenLimit&& * y> - screenLimit && *y < screenLimit)
        for (const TopLevel& window : shownWindows(*bus))
            if (const auto frame = frameOf(*bus, window.window); frame && contains(*frame, *x, *y)) {
                found = deepestAt(*bus, window.window, std::int32_t(*x), std::int32_t(*y));
                break;
            }
    if (!found)
        return failure("no accessible element at (" + std::to_string(*x) + ", " + std::to_string(*y) + ") (" +
                       AX::describe(AX::Result::noValue) + ")");
    // A budget of one and depth 0 limit the answer to the found element, without its children.
    int budget = 1;
    AtSpiTreeSource source{axRegistry_, *bus};
    return {{"node", AX::buildNode(source, *found, 0, 0, budget)}, {"ok", true}};
}

boost::json::object ConnectionHandler::opAXAction(const boost::json::object& request) {
    AtSpiBus* bus = axRegistry_.bus();
    if (!bus) return failure(AX::busUnreachableMessage);
    const AtSpiObject* element = resolveRef(request);
    if (!element) return failure(AX::staleRefMessage(request));
    // The default stands for a missing, empty or non-string action.
    std::string name(AX::defaultAction);
    if (const auto* given = request.if_contains("action");
        given && given->is_string() && !given->as_string().empty())
        name = given->as_string();
    const auto names = actionNames(*bus, *element);
    // Checked only when the names could not be read, so the usual case spares a round trip.
    if (!names && isStale(*bus, *element)) return failure(AX::staleRefMessage(request));
    std::optional<dbus_int32_t> index;
    if (names && !names->empty()) {
        // The default means the first action, unless one bears exactly that name, which then
        // overrides index 0. With the actions "click" and "menu", the default gives 0 and "menu"
        // gives 1, while "open" leaves the index unset and fails below.
        if (name == AX::defaultAction) index = 0;
        if (const auto at = std::find(names->begin(), names->end(), name); at != names->end())
            index = dbus_int32_t(at - names->begin());
    }
    if (!index) return failure(name + " failed (" + AX::describe(AX::Result::actionUnsupported) + ")");
    const AtSpiReply reply = bus->call(*element, actionInterface, "DoAction", appendInt32, &*index);
    if (confirmed(reply)) return success();
    const Outcome outcome = classify(*bus, *element, reply);
    // The action may have run although no answer came in time, for instance when it opens a dialog
    // that blocks the application. Reporting a failure would invite the host to repeat it.
    if (outcome.result == AX::Result::timedOut) return {{"ok", true}, {"note", AX::actionUnconfirmedNote}};
    if (outcome.result == AX::Result::staleElement) return failure(AX::staleRefMessage(request));
    return failure(name + " failed (" + outcome.text() + ")");
}

boost::json::object ConnectionHandler::opAXSetValue(const boost::json::object& request) {
    AtSpiBus* bus = axRegistry_.bus();
    if (!bus) return failure(AX::busUnreachableMessage);
    const AtSpiObject* element = resolveRef(request);
    if (!element) return failure(AX::staleRefMessage(request));
    const auto* value = request.if_contains("value");
    if (!value || !value->is_string()) return failure(AX::setValueFieldMessage);
    const std::string text(value->as_string());
    AtSpiReply unreadable;
    const auto states = bus->states(*element, &unreadable);
    // Only a vanished or defunct element is stale here. States unreadable for another reason, such
    // as a timeout, fall through and end as "not settable".
    if ((!states && unreadable.objectGone()) || hasState(states, ATSPI_STATE_DEFUNCT))
        return failure(AX::staleRefMessage(request));
    const std::vector<std::string> interfaces = bus->interfaces(*element);
    if (!valueSettable(*bus, *element, interfaces, states)) return failure(AX::notSettableMessage);

    AtSpiReply reply;
    if (implements(interfaces, editableTextInterface)) {
        // `contents` points into `text`, and its address is what `appendString` needs; both have
        // to last through the call, which replaces the element's whole text.
        const char* contents = text.c_str();
        reply = bus->call(*element, editableTextInterface, "SetTextContents", appendString, &contents);
    } else {
        const auto number = numberFrom(text);
        if (!number) return failure("setting AXValue failed (this element takes a number)");
        reply = setCurrentValue(*bus, *element, *number);
    }
    // A timeout is reported as a failure here, unlike in `opAXAction`.
    if (confirmed(reply)) return success();
    const Outcome outcome = classify(*bus, *element, reply);
    if (outcome.result == AX::Result::staleElement) return failure(AX::staleRefMessage(request));
    return failure("setting AXValue failed (" + outcome.text() + ")");
}

boost::json::object ConnectionHandler::opAXFocus(const boost::json::object& request) {
    AtSpiBus* bus = axRegistry_.bus();
    if (!bus) return failure(AX::busUnreachableMessage);
    const AtSpiObject* element = resolveRef(request);
    if (!element) return failure(AX::staleRefMessage(request));
    // No interface check comes first: an element that cannot take the focus shows it through an
    // error or a false answer, which `classify` turns into the reason given to the host.
    const AtSpiReply reply = bus->call(*element, componentInterface, "GrabFocus");
    if (confirmed(reply)) return success();
    const Outcome outcome = classify(*bus, *element, reply);
    if (outcome.result == AX::Result::staleElement) return failure(AX::staleRefMessage(request));
    return failure("focusing failed (" + outcome.text() + ")");
}

} // namespace morvane::vmagent
