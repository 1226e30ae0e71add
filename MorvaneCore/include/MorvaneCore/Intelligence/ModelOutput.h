#pragma once

// The usable text of a language model's reply. Models wrap answers in a fenced code block,
// answer with a JSON object shaped like a tool call, or surround the answer with scaffolding (a
// tool-call header, a bracketed tag, an all-caps label, a "here is" lead-in, a sentence about
// being a language model); these functions take the answer out. Pure, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::ModelOutput {

// The body of the first fenced code block (else the whole reply), trimmed; when that begins
// with "{" or "[" and is one JSON value, the prose found in it (possibly empty); otherwise the
// text without its scaffolding lines. Never fails.
std::string unwrap(std::string_view reply);

// None for none, else `unwrap`, or none when that is empty.
std::optional<std::string> usableText(const std::optional<std::string>& reply);

} // namespace morvane::ModelOutput
