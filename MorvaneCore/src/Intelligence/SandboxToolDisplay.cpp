/*
 * Turns the name and JSON arguments of a virtual machine or container tool call into short display
 * texts. A fixed table supplies the texts that depend on the name alone, and lookups reach it
 * through find, which takes the name with or without the tool prefix. detail chooses a formatter
 * by the matched row and builds its text from the arguments, and summaryItem reuses that result
 * without the shell prompt. Missing or blank arguments shorten the text or yield no value. There
 * is no mutable state, so calls may come in any order.
 */
#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"

#include <array>
#include <cstdint>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::SandboxToolDisplay {

namespace {

// Views of string literals, which live as long as the program, so a pointer to a row or a view
// taken from it never dangles.
struct ToolTexts {
    std::string_view name;
    std::string_view label;
    std::string_view gerund;
    std::string_view icon;
    std::string_view familyKey;
    std::string_view familyVerb;
};

// The row count is part of the type and must change with the rows. Too many rows fail to compile;
// too few leave rows with an empty name, which find would match for an empty tool name.
constexpr std::array<ToolTexts, 11> tools = {{
    {"mac_vm_exec", "macOS VM", "Running on a macOS VM…", "macwindow", "macvmexec", "Ran on a macOS VM"},
    {"mac_vm_computer", "macOS VM screen", "Operating a macOS VM…", "cursorarrow.motionlines",
     "macvmcomputer", "Operated a macOS VM"},
    {"mac_vm_computer_batch", "macOS VM screen", "Operating a macOS VM…", "cursorarrow.motionlines",
     "macvmcomputer", "Operated a macOS VM"},
    {"mac_vm_clear_notifications", "macOS VM notifications", "Clearing VM notifications…", "bell.slash",
     "macvmnotifications", "Cleared VM notifications"},
    {"mac_vm_request_operator", "macOS VM handoff", "Waiting for you to drive the VM…", "hand.raised",
     "macvmoperator", "Asked you to drive the VM"},
    {"mac_vm_control", "macOS VM", "Managing the macOS VM…", "power", "macvmcontrol", "Managed the macOS VM"},
    {"linux_vm_exec", "Linux VM", "Running on a Linux VM…", "server.rack", "linuxvmexec",
     "Ran on a Linux VM"},
    {"linux_vm_computer", "Linux VM screen", "Operating a Linux VM…", "cursorarrow.motionlines",
     "linuxvmcomputer", "Operated a Linux VM"},
    {"linux_vm_computer_batch", "Linux VM screen", "Operating a Linux VM…", "cursorarrow.motionlines",
     "linuxvmcomputer", "Operated a Linux VM"},
    {"linux_vm_control", "Linux VM", "Managing the Linux VM…", "power", "linuxvmcontrol",
     "Managed the Linux VM"},
    {"linux_container", "Linux container", "Running in a Linux container…", "shippingbox", "linuxcontainer",
     "Used a Linux container"},
}};

// Matches the whole name, case included. Null means the tool is not in the table, and the callers
// turn that into no value or false.
const ToolTexts* find(std::string_view toolName) {
    const std::string_view bare = bareName(toolName);
    for (const ToolTexts& t : tools)
        if (t.name == bare) return &t;
    return nullptr;
}

// A string argument, trimmed; blank counts as absent.
std::optional<std::string> textArgument(const JSONValue& input, std::string_view key) {
    // The key is looked up only in an object; input of another JSON type counts as having no
    // arguments.
    if (!input.objectValue()) return std::nullopt;
    const JSONValue* value = input[key];
    const std::string* s = value ? value->stringValue() : nullptr;
    if (!s) return std::nullopt;
    std::string trimmed = text::trimmed(*s);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Zero and negative numbers come back as they are, so callers test for presence, not for a nonzero
// value.
std::optional<std::int64_t> wholeArgument(const JSONValue& input, std::string_view key) {
    if (!input.objectValue()) return std::nullopt;
    const JSONValue* value = input[key];
    return value ? value->intValue() : std::nullopt;
}

// The length of a line break starting at `i`, or 0.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    // Needs i < s.size(), which the loop in singleLine ensures.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    // substr stops at the end of the text, so a sequence cut short there compares unequal instead
    // of reading past it.
    if (s.substr(i, 2) == "\xC2\x85") return 2;                               // U+0085
    if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") // U+2028, U+2029
        return 3;
    return 0;
}

// Each line trimmed of horizontal space and joined with " ⏎ "; empty lines are dropped, a line of
// blanks stays as an empty piece.
std::string singleLine(std::string_view s) {
    // The pieces are views into s and are copied only when joined below.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        // Moving byte by byte cannot match inside another character of valid UTF-8, because 0xC2
        // and 0xE2 only ever start a character.
        if (const std::size_t n = lineBreakAt(s, i)) {
            // Two breaks in a row leave i equal to start, so "a\n\nb" becomes "a ⏎ b".
            if (i > start) pieces.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // The last line has no break after it to push it in the loop.
    if (start < s.size()) pieces.push_back(s.substr(start));
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Tests the index, not whether out is empty, so a blank first line still gets its
        // separator.
        if (i > 0) out += " ⏎ ";
        out += text::trimmedHorizontalSpace(pieces[i]);
    }
    return out;
}

// Counts graphemes, not bytes, so a cut never splits a character. A text of 40 is returned whole;
// one of 41 becomes its first 40 and an ellipsis.
std::string clip40(std::string_view s) {
    if (text::graphemeCount(s) <= 40) return std::string(s);
    return text::prefixCharacters(s, 40) + "…";
}

// Actions without a phrase of their own only have underscores turned into spaces, so "left_click"
// reads "left click".
std::string actionVerb(std::string_view action) {
    if (action == "ax_dump") return "accessibility dump";
    if (action == "ax_element_at") return "accessibility element at";
    if (action == "ax_press") return "press";
    if (action == "ax_set_value") return "set";
    if (action == "ax_focus") return "focus";
    std::string verb(action);
    for (char& c : verb)
        if (c == '_') c = ' ';
    return verb;
}

// Absent parts leave no double space: "scroll", nothing, "down" and "3" give "scroll down 3".
std::string joinPresent(const std::vector<std::optional<std::string>>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!p) continue;
        if (!out.empty()) out += ' ';
        out += *p;
    }
    return out;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
    for (std::string_view o : options)
        if (s == o) return true;
    return false;
}

// Five steps that begin with screenshot, left_click and type give "5 steps — screenshot, left
// click, type…".
std::optional<std::string> batchSummary(const JSONValue& input) {
    const JSONValue* stepsValue = input.objectValue() ? input["steps"] : nullptr;
    const JSONArray* steps = stepsValue ? stepsValue->arrayValue() : nullptr;
    if (!steps || steps->empty()) return std::nullopt;
    const std::size_t n = steps->size();
    std::string head = std::to_string(n) + " step" + (n == 1 ? "" : "s");
    std::vector<std::string> names;
    // A step without an action text is passed over, and no later step takes its place.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) {
        const JSONValue& step = (*steps)[i];
        const JSONValue* action = step.objectValue() ? step["action"] : nullptr;
        if (const std::string* a = action ? action->stringValue() : nullptr) names.push_back(actionVerb(*a));
    }
    if (names.empty()) return head;
    // The ellipsis means that some step is not named, whether it lies beyond the third or has no
    // action text.
    return head + " — " + text::joined(names, ", ") + (names.size() < n ? "…" : "");
}

// An exec of "ls" gives "exec — $ ls"; without its extra argument an op is shown alone.
std::optional<std::string> containerOp(const JSONValue& input) {
    const auto op = textArgument(input, "op");
    if (!op) return std::nullopt;
    if (*op == "exec") {
        const auto command = textArgument(input, "command");
        if (!command) return op;
        return *op + " — $ " + singleLine(*command);
    }
    std::optional<std::string> what;
    // A create shows its image and falls back to the name; the other ops look only at the name.
    if (*op == "create") {
        what = textArgument(input, "image");
        if (!what) what = textArgument(input, "name");
    } else {
        what = textArgument(input, "name");
    }
    if (!what) return op;
    return *op + " — " + *what;
}

std::string controlOpPhrase(const std::string& op) {
    if (op == "status") return "check status";
    if (op == "stop") return "power off";
    if (op == "kill") return "delete and reset";
    return op; // suspend, resume, restart and every other op read as themselves
}

} // namespace

// Strips the prefix once at most. The result is a view into the argument and must not outlive it.
std::string_view bareName(std::string_view toolName) {
    if (toolName.starts_with(toolPrefix)) return toolName.substr(toolPrefix.size());
    return toolName;
}

std::optional<std::string> label(std::string_view toolName) {
    if (const ToolTexts* t = find(toolName)) return std::string(t->label);
    return std::nullopt;
}

bool handles(std::string_view toolName) {
    return find(toolName) != nullptr;
}

// Unlike label, this gives a string for unknown tools too, namely their bare name.
std::string gateLabel(std::string_view toolName) {
    if (auto l = label(toolName)) return *l;
    return std::string(bareName(toolName));
}

std::optional<std::string> gerund(std::string_view toolName) {
    if (const ToolTexts* t = find(toolName)) return std::string(t->gerund);
    return std::nullopt;
}

std::optional<std::string> icon(std::string_view toolName) {
    if (const ToolTexts* t = find(toolName)) return std::string(t->icon);
    return std::nullopt;
}

std::optional<Family> family(std::string_view toolName) {
    if (const ToolTexts* t = find(toolName)) return Family{t->familyKey, t->familyVerb};
    return std::nullopt;
}

std::optional<std::string> computerAction(const JSONValue& input) {
    const auto action = textArgument(input, "action");
    if (!action) return std::nullopt;
    const std::string& a = *action;
    const std::string verb = actionVerb(a);

    std::optional<std::string> coordinates;
    const auto x = wholeArgument(input, "x");
    const auto y = wholeArgument(input, "y");
    // Both numbers are needed; a lone x or y is dropped.
    if (x && y) coordinates = "(" + std::to_string(*x) + ", " + std::to_string(*y) + ")";

    // These return before the coordinates are used, so an x and y sent with them are not shown.
    if (isOneOf(a, {"screenshot", "cursor_position", "ax_dump"})) return verb;
    if (a == "type") {
        const auto typed = textArgument(input, "text");
        if (!typed) return verb;
        // Lines are joined before clipping, so the separators count towards the 40 characters and
        // no line break is left in the quotes.
        return verb + " “" + clip40(singleLine(*typed)) + "”";
    }
    if (isOneOf(a, {"key", "launch_app", "open_browser"})) {
        const auto typed = textArgument(input, "text");
        return typed ? verb + " " + clip40(*typed) : verb;
    }
    if (a == "scroll") {
        const auto direction = textArgument(input, "scroll_direction");
        const auto amount = wholeArgument(input, "scroll_amount");
        // With x 10, y 20, direction "down" and amount 3 this reads "scroll (10, 20) down 3".
        return joinPresent({verb, coordinates, direction,
                            amount ? std::optional<std::string>(std::to_string(*amount)) : std::nullopt});
    }
    if (a == "wait") {
        const auto ms = wholeArgument(input, "duration_ms");
        return ms ? verb + " " + std::to_string(*ms) + "ms" : verb;
    }
    if (isOneOf(a, {"ax_press", "ax_focus"})) {
        const auto ref = textArgument(input, "ref");
        return ref ? verb + " " + clip40(*ref) : verb;
    }
    if (a == "ax_set_value") {
        const auto ref = textArgument(input, "ref");
        const auto value = textArgument(input, "value");
        std::optional<std::string> quoted;
        if (value) quoted = "“" + clip40(singleLine(*value)) + "”";
        // Only the value is clipped; the ref is shown in full. Ref "b1" and value "Ada" give "set
        // b1 “Ada”".
        return joinPresent({verb, ref, quoted});
    }
    // Clicks, moves, drags, the element probe and any other action.
    return joinPresent({verb, coordinates});
}

std::optional<std::string> detail(std::string_view toolName, const JSONValue& input) {
    const ToolTexts* t = find(toolName);
    if (!t) return std::nullopt;
    // Taken from the row, not from toolName, so the comparisons below work for prefixed names too.
    const std::string_view name = t->name;
    if (name == "mac_vm_exec" || name == "linux_vm_exec") {
        const auto command = textArgument(input, "command");
        if (!command) return std::nullopt;
        return "$ " + singleLine(*command);
    }
    if (name == "mac_vm_computer" || name == "linux_vm_computer") return computerAction(input);
    if (name == "mac_vm_computer_batch" || name == "linux_vm_computer_batch") return batchSummary(input);
    if (name == "linux_container") return containerOp(input);
    if (name == "mac_vm_control" || name == "linux_vm_control") {
        const auto op = textArgument(input, "op");
        if (!op) return std::nullopt;
        return controlOpPhrase(*op);
    }
    if (name == "mac_vm_request_operator") {
        const auto instructions = textArgument(input, "instructions");
        if (!instructions) return std::nullopt;
        return singleLine(*instructions);
    }
    // mac_vm_clear_notifications ends here, as does any table row without a branch above.
    return std::nullopt;
}

std::optional<std::string> summaryItem(std::string_view toolName, const JSONValue& input) {
    auto d = detail(toolName, input);
    // Only a prompt at the very start goes; "exec — $ ls" from a container keeps its own.
    if (d && d->starts_with("$ ")) d->erase(0, 2);
    return d;
}

} // namespace morvane::SandboxToolDisplay
