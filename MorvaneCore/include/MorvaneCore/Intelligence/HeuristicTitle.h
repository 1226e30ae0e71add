#pragma once

#include <cstddef>
#include <optional>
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

// The first line of a model's answer that is not empty once trimmed of spaces, hyphens, bullets,
// asterisks and tabs, so trimmed; empty when there is none.
std::string firstModelLine(std::string_view answer);

// A title a model proposed, cleaned: its first line, without anything from "Request:" on, without
// a leading "Title:", quotation marks and backticks, with single spaces between words and clipped
// to 48 characters; nothing when nothing is left.
std::optional<std::string> sanitizeModelTitle(std::string_view raw);

// Whether a candidate reads as a title rather than a refusal or a run-on: one line of at most 60
// characters and fewer than ten words, no word said twice in a row, and none of the phrases
// models use when they decline or talk about themselves.
bool looksLikeTitle(std::string_view candidate);

// Whether a model's answer opens by declining or apologising ("I can't help with that", "I'm
// sorry, but I cannot", "As an AI"), letter case and curly apostrophes aside, after any leading
// quotation marks, list marks and white space. Only the opening counts: a title that merely
// mentions such words ("Fix the crash when users cannot log in") is not one.
bool isRefusal(std::string_view answer);

} // namespace morvane::HeuristicTitle
