#pragma once

// Where the top-level parts of a JSON text lie, as written: for a reader that must keep an
// element verbatim (one it cannot read) or see a number's spelling, which the parsed value no
// longer shows. The text must be one that `JSONValue::parse` has accepted as the kind asked
// for; the scanner trusts that and does no checking of its own.

#include <string_view>
#include <vector>

namespace morvane {

struct JSONMemberText {
    std::string_view key;   // the quoted key, quotes and escapes included
    std::string_view value; // the value's text
};

// The elements of an accepted array, in order.
std::vector<std::string_view> jsonArrayElementTexts(std::string_view array);
// The members of an accepted object, in order, repeated keys included.
std::vector<JSONMemberText> jsonObjectMemberTexts(std::string_view object);

} // namespace morvane
