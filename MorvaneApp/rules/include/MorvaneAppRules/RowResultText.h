#pragma once

// How a tool result's content reads as text on the group and subagent cards: the text itself,
// whether there is any, the cap on what is laid out and the note for a call the user stopped.
// The transcript's other rows read results by the same rules.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::RowResultText {

// Characters of output laid out at most.
inline constexpr std::size_t outputCap = 100000;

// The "text" strings of an array's object elements, joined with line feeds; a string as it is;
// anything else as its canonical JSON, with null as the empty text.
std::string text(const JSONValue& content);

// Whether the content has anything to show: a non-empty string; an array with two or more
// "text" strings, or one that is not empty; any other value but null.
bool hasText(const JSONValue& content);

struct Capped {
    std::string text;
    std::size_t elided = 0; // UTF-8 bytes left out
};
// The first `outputCap` characters of a text longer than `outputCap` bytes.
Capped capped(std::string_view text);

// The note that stands for a result the user cut short, or nothing.
std::optional<std::string> canceledNote(std::string_view text);

} // namespace morvane::RowResultText
