#pragma once

// The heuristics' texts written onto the end of a caller's string. A transcript asks for
// thousands of tool-call lines on every refresh, and building each piece as a string of its own
// costs more than the reading that decides it; the public functions of HeuristicSummary that
// return strings are these with a fresh string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::HeuristicSummary::writing {

// What displayPath shows: a view into `path`.
std::string_view displayedPath(std::string_view path, const std::optional<std::string>& root);

void appendRelativized(std::string& out, std::string_view text, const std::optional<std::string>& root);
// What appendRelativized writes, as a view: of `text` itself when it mentions no form of the
// root, else of `scratch`, which holds it.
std::string_view relativizedView(std::string_view text, const std::optional<std::string>& root,
                                 std::string& scratch);
void appendSearchPattern(std::string& out, std::string_view pattern, std::size_t limit);
void appendGlobPattern(std::string& out, std::string_view pattern, std::size_t limit);
void appendCodeSpan(std::string& out, std::string_view text);
void appendPlainMarkdown(std::string& out, std::string_view text);

// The first `n` characters of `s`, as HeuristicCharacters::prefix gives them.
void appendPrefix(std::string& out, std::string_view s, std::size_t n);

} // namespace morvane::HeuristicSummary::writing
