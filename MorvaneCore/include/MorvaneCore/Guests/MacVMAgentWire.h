#pragma once

// The host's half of the guest agent's line protocol: one compact JSON object a line each way,
// one reply line for each request line, in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::MacVMAgentWire {

// The guest agent's port, and the Linux guest's accessibility agent's (same protocol).
inline constexpr std::uint32_t agentPort = 2035;
inline constexpr std::uint32_t accessibilityAgentPort = 2036;
// What both answer in the "version" of a "ping".
inline constexpr std::int64_t protocolVersion = 2;
// A reply longer than this without a line feed is given up on.
inline constexpr std::size_t replyLimitBytes = 33'554'432;

// The request line: the fields as compact JSON with sorted keys and unescaped slashes, then a
// line feed. Fields that cannot be encoded (a non-finite number) make the line "{}".
std::string requestLineRaw(const JSONObject& fields);

// The reply line (without its line feed) as a JSON object. Throws MacVMAgentError
// (protocolError, "malformed agent reply: " and the line's first 200 bytes) when it is not one.
JSONValue parseReply(std::string_view line);

// The reply when its "ok" is the boolean true; otherwise throws MacVMAgentError (agentError)
// with its "error" text.
JSONValue successfulReply(JSONValue reply);

namespace ShellEvents {
// The values of a "shell-events" reply's "events" member (standard base64 of JSON lines), in
// order; lines that are not JSON are skipped, and text that is not base64 gives none.
std::vector<JSONValue> decodeBatches(std::string_view base64);
} // namespace ShellEvents

} // namespace morvane::MacVMAgentWire
