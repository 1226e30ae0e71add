#pragma once

// The one request of the power helper's socket, as both sides write and read it.
//
// A client that wants full wake keeps one stream connection to `socketPath()` open: the lease
// belongs to the connection, not to anything written on it, and the daemon gives it back by
// itself when the connection ends. On it the client writes one line per request,
// {"active":true} or {"active":false}, and the daemon answers each with one line, in order:
// {"error":null} when the request succeeded, or
// {"error":{"code":…,"description":"…","domain":"…"}} when it failed. Lines end with "\n" and
// hold at most `maxLineBytes` bytes before it; a peer that sends anything else is broken and
// its connection is closed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane::MorvanePowerHelperProtocol {

inline constexpr std::size_t maxLineBytes = 4096;

// A line that breaks the form above: not JSON, the wrong shape, or too long.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FullWakeRequest {
    bool active = false;
    bool operator==(const FullWakeRequest&) const = default;
};

// An error the daemon made: the error domain (its `serviceName` for its own errors), the code
// and the sentence the application shows.
struct RemoteError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    bool operator==(const RemoteError&) const = default;
};

struct FullWakeReply {
    std::optional<RemoteError> error;
    bool operator==(const FullWakeReply&) const = default;
};

// Each encoder gives one whole line, "\n" included. Each decoder takes a line without its "\n"
// and raises WireError when it is not the form above; members other than those named are
// ignored, so either side may grow one without breaking the other.
std::string encodeRequest(const FullWakeRequest& request);
FullWakeRequest decodeRequest(std::string_view line);
std::string encodeReply(const FullWakeReply& reply);
FullWakeReply decodeReply(std::string_view line);

// Cuts a byte stream into lines. It holds at most one unfinished line of `maxLineBytes`, so a
// peer that never ends its line cannot make it grow without bound.
class LineReader {
public:
    // Adds what was read; raises WireError once the line being read has grown past
    // `maxLineBytes` without its end. After a WireError the reader is of no further use.
    void append(std::string_view bytes);
    // The next whole line, without its "\n", or nothing until one has arrived; raises WireError
    // for a line longer than `maxLineBytes`.
    std::optional<std::string> nextLine();

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

} // namespace morvane::MorvanePowerHelperProtocol
