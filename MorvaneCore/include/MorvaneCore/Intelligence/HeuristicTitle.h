#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Titles made without a model: commit subjects and pull-request and issue titles.
namespace morvane::HeuristicTitle {

// The text trimmed of spaces and tabs, and when it is still longer than `max` user-perceived
// characters, its first `max` characters cut before the last space among them and trimmed again
// (the first `max` characters trimmed when they hold no space). No ellipsis or other mark is
// added. Reads only as far as it needs, so a long text costs no more than a short one; ill-formed
// UTF-8 is carried through.
std::string clip(std::string_view text, std::size_t max);

} // namespace morvane::HeuristicTitle
