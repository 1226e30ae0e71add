#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {
class JSONValue;
}

// Every text and symbol the interface shows for the system's own sandbox tools: the guest VM
// exec, screen, notification, hand-off and control tools and the Linux container tool. Names may
// carry the MCP prefix "mcp__morvane__" or be bare; any other tool answers nothing, so the caller
// falls back to its generic rendering. Names are matched exactly, letter case included.
//
// Pure and total (safe on any thread); the inputs may be of any JSON shape.
namespace morvane::SandboxToolDisplay {

// Both are the display's own texts, which live as long as the program.
struct Family {
    std::string_view key;  // groups consecutive calls of one family ("linuxvmexec")
    std::string_view verb; // leads their summary line ("Ran on a Linux VM")

    bool operator==(const Family&) const = default;
};

inline constexpr std::string_view toolPrefix = "mcp__morvane__";

// The name without its leading "mcp__morvane__".
std::string_view bareName(std::string_view toolName);

std::optional<std::string> label(std::string_view toolName);
bool handles(std::string_view toolName);
// The label, else the bare name: the title of an approval gate never fails.
std::string gateLabel(std::string_view toolName);
// The status text of a running call, ending in "…".
std::optional<std::string> gerund(std::string_view toolName);
// An SF Symbols name.
std::optional<std::string> icon(std::string_view toolName);
std::optional<Family> family(std::string_view toolName);

// The call's one-line detail from its input: "$ " and the command of an exec call, the screen
// action phrase, the batch's step count and first actions, the container or control operation,
// the hand-off instructions.
std::optional<std::string> detail(std::string_view toolName, const JSONValue& input);

// The detail as one item of a family's summary list: without a leading "$ ".
std::optional<std::string> summaryItem(std::string_view toolName, const JSONValue& input);

// The phrase for one screen action (an object with "action"): "left click (120, 48)",
// "type “hello”", "wait 500ms".
std::optional<std::string> computerAction(const JSONValue& input);

} // namespace morvane::SandboxToolDisplay
