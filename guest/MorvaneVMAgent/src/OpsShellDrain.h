#pragma once

// The "shell-events" operation: the agent shell's spool drained into one reply.

#include <functional>
#include <string_view>

#include <boost/json/value.hpp>

namespace morvane::vmagent {

// Drains the spool the request names (defaults for whatever it lacks or has of the wrong type,
// a line that is no JSON object included), writes the one reply line with `write`, and only
// when that write succeeded and "truncate" is truthy deletes the delivered files; while it
// writes, those files are already out of the spool. Returns what `write` returned; there is no
// error reply.
bool serveShellEvents(std::string_view requestLine, const std::function<bool(std::string_view)>& write);

// The truth test of "truncate": a boolean is itself, a number is true when non-zero, anything
// else (absent included) is false.
bool shellEventsTruthy(const boost::json::value* value);

} // namespace morvane::vmagent
