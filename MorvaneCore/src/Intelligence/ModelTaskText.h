#pragma once

// Text steps the provider's tasks share when they build prompts and read answers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::ModelTaskText {

// The pieces between line breaks (LF, VT, FF, CR, CR LF as one, U+0085, U+2028, U+2029), empty
// ones dropped.
std::vector<std::string> splitLines(std::string_view text);

// `text` without any of `marks` (each one character, as UTF-8) at either end.
std::string trimmedOf(std::string_view text, const std::vector<std::string_view>& marks);

// The last `count` user-perceived characters (all of a shorter text).
std::string lastCharacters(std::string_view text, std::size_t count);

// How many words the text holds between spaces (U+0020 only).
std::size_t spaceSeparatedWords(std::string_view text);

// The longest run of backticks in `text`.
std::size_t longestBacktickRun(std::string_view text);

} // namespace morvane::ModelTaskText
