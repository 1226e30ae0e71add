#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode rules for text, on ICU. Everything here takes and gives UTF-8; ill-formed bytes are
// treated as U+FFFD rather than failing.
namespace morvane::text {

// Unicode canonical equivalence: a precomposed and a decomposed spelling of one letter are equal;
// letter case still counts.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇" and "ẞ" becomes "ß".
std::string lowercased(std::string_view s);

// The order a person expects of names in a list: the user's locale at secondary strength, so
// accents tell names apart and letter case does not; the C locale sorts by the root order.
bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b);

// Full Unicode upper-casing (root locale), e.g. "ß" becomes "SS".
std::string uppercased(std::string_view s);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The first n user-perceived characters (all of a shorter text).
std::string prefixCharacters(std::string_view s, std::size_t n);

// Shortens to at most maxCharacters user-perceived characters: a longer text keeps its first
// maxCharacters - 1 characters and ends in "…".
std::string clipped(std::string_view s, std::size_t maxCharacters);

// Trims ASCII and Unicode white space (and newlines) from both ends.
std::string trimmed(std::string_view s);

// Trims horizontal space from both ends: tabs and the Unicode space separators, never line
// breaks. A view into `s`.
std::string_view trimmedHorizontalSpace(std::string_view s);

// The last component of a path text, trailing slashes ignored; "/" for the root itself. A view
// into `path`.
std::string_view lastPathComponent(std::string_view path);

// The items with `separator` between each two.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

bool isValidUTF8(std::string_view s);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD; valid text unchanged.
std::string repairedUTF8(std::string_view s);

} // namespace morvane::text
