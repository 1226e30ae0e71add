#pragma once

#include <map>
#include <string>

namespace morvane {

// One HTTP/1.1 request of an approval server, as read off its connection.
struct HTTPRequest {
    // The first and second words of the request line, exactly as received.
    std::string method;
    std::string path;
    // Names trimmed and lower-cased, values trimmed; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    // Exactly `Content-Length` bytes.
    std::string body;

    // The value of a header by its lower-case name; empty when it is missing.
    std::string header(const std::string& lowerCaseName) const;
    // The rest of an `authorization` header that starts with "Bearer " (case-sensitive, one
    // space); otherwise empty.
    std::string bearerToken() const;
    // Whether the request asks to end the connection after it: a `connection` value that is
    // "close" in any letter case, alone.
    bool asksToClose() const;
};

enum class HTTPParseOutcome {
    // A request was taken off the front of the buffer.
    request,
    // The buffer holds no complete request yet; it is unchanged.
    needMore,
    // The head at the front of the buffer can never become a request (not UTF-8, a request
    // line of fewer than two words, a negative `Content-Length`); the buffer is unchanged.
    malformed,
};

// Reads one request off the front of a connection's receive buffer. Only `Content-Length`
// frames a body (a missing or unreadable one means none); `Transfer-Encoding` is not decoded,
// and line endings must be CR LF.
HTTPParseOutcome parseRequest(std::string& buffer, HTTPRequest& request);

} // namespace morvane
