#pragma once

// The guest agent's side of its one contract with the host: one JSON object per line, in both
// directions, over a stream socket. Request mode answers each request line with one reply line;
// an "exec" request turns the connection into a stream of exec frames for good. The host carries
// the same values as literals of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace boost::json {
class object;
}

namespace morvane::vmagent::AgentWire {

inline constexpr std::uint32_t port = 2035;
inline constexpr int version = 2;

// Request mode reads at most this much per call, and drops a connection whose partial line
// (bytes without a line feed) grows beyond the cap; exactly the cap is still allowed.
inline constexpr std::size_t readChunkBytes = 65536;
inline constexpr std::size_t maxRequestLineBytes = 4 * 1024 * 1024;

// The listening port: `value` (MORVANE_AGENT_PORT) when it is a decimal number, a leading plus
// allowed, that fits 32 bits unsigned; otherwise `port`.
std::uint32_t listenPort(const char* value);

inline constexpr std::string_view malformedRequestMessage =
    "malformed request (want one JSON object per line with an \"op\")";
inline constexpr std::string_view serializationFailedLine =
    R"({"ok":false,"error":"reply serialization failed"})";

// "unknown op '<op>' (agent protocol v2)".
std::string unknownOpMessage(std::string_view op);

// The request object of a line, when it is a JSON object whose "op" is a string.
std::optional<boost::json::object> parseRequest(std::string_view line);

// Compact JSON of a failure reply: "ok" false and `message` as "error".
std::string failureReply(std::string_view message);

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Nothing when `text` is not strict standard base64 (length a multiple of four, padding only at
// the end).
std::optional<std::string> base64Decode(std::string_view text);

// The opening of a connection to an agent started with a key: `{"op":"hello","key":"<key>"}`
// as its first line, before any request, with no reply. Whoever connects has this much time and
// this many bytes for it, or is refused.
namespace Hello {
inline constexpr std::string_view op = "hello";
inline constexpr std::string_view keyKey = "key";
inline constexpr std::size_t maxLineBytes = 512;
inline constexpr int deadlineSeconds = 10;
} // namespace Hello

namespace Exec {

inline constexpr std::string_view op = "exec";
inline constexpr std::string_view commandKey = "command";
inline constexpr std::string_view tagKey = "t";
inline constexpr std::string_view stdout = "o";
inline constexpr std::string_view stderr = "e";
inline constexpr std::string_view exit = "x";
inline constexpr std::string_view spawnError = "err";
inline constexpr std::string_view stdin = "i";
inline constexpr std::string_view stdinEOF = "eof";
inline constexpr std::string_view signal = "sig";
inline constexpr std::string_view dataKey = "d";
inline constexpr std::string_view codeKey = "code";
inline constexpr std::string_view messageKey = "m";
inline constexpr std::string_view signalKey = "n";

inline constexpr std::string_view requestDidNotParseMessage = "exec request did not parse";
inline constexpr std::string_view commandRequiredMessage = "exec requires a \"command\" string";

// Frames from the guest, each one line of compact JSON with its line feed.
std::string outputFrame(std::string_view tag, std::string_view bytes);
std::string exitFrame(int code);
std::string errorFrame(std::string_view message);

// Frames from the host that the agent acts on; anything else is ignored.
struct StdinData {
    std::string bytes;
};
struct StdinEOF {};
struct Signal {
    int number;
};
using HostFrame = std::variant<StdinData, StdinEOF, Signal>;

// Nothing for a line that does not parse, has no or an unknown "t", an "i" without valid base64
// "d", or a "sig" whose "n" is not an integer that fits 32 bits.
std::optional<HostFrame> parseHostFrame(std::string_view line);

} // namespace Exec

namespace ShellEvents {

inline constexpr std::string_view spoolEnvKey = "MORVANE_SHELL_SPOOL";
inline constexpr std::string_view captureEnvKey = "MORVANE_SHELL_CAPTURE";
inline constexpr std::string_view defaultCapture = "tap";

// The drain of the agent shell's spool: request and reply keys.
inline constexpr std::string_view op = "shell-events";
inline constexpr std::string_view dirKey = "dir";
inline constexpr std::string_view maxBytesKey = "maxBytes";
inline constexpr std::string_view truncateKey = "truncate";
inline constexpr std::string_view eventsKey = "events";
inline constexpr std::string_view filesKey = "files";
inline constexpr std::string_view bytesKey = "bytes";
inline constexpr std::string_view truncatedKey = "truncated";

// The agent shell's spool folder below the agent user's home folder.
std::string defaultDir(std::string_view home);

} // namespace ShellEvents

} // namespace morvane::vmagent::AgentWire
