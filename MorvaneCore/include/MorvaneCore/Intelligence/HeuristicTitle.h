#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Titles made without a model: chat titles, commit subjects and pull-request and issue titles.
namespace morvane::HeuristicTitle {

// The text trimmed of spaces and tabs, and when it is still longer than `max` user-perceived
// characters, its first `max` characters cut before the last space among them and trimmed again
// (the first `max` characters trimmed when they hold no space). No ellipsis or other mark is
// added. Reads only as far as it needs, so a long text costs no more than a short one; ill-formed
// UTF-8 is carried through.
std::string clip(std::string_view text, std::size_t max);

// A chat's first title from the user's first message: the first six words of its first line,
// each with an upper-case first character and the rest as typed, trimmed of punctuation at both
// ends and clipped to 48 characters; "New chat" when nothing is left.
std::string fromMessage(std::string_view message);

// Whether a first message says too little to name the chat by, so that the chat is renamed
// once it has more context: three words or fewer, or an opening such as "go ahead" or "ok"
// followed by a space.
bool isWeakFirstMessage(std::string_view message);

} // namespace morvane::HeuristicTitle
