#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// What the server that answers a request learnt of it before its handler runs; its own type,
// which the transport only carries.
struct HTTPRequestNotes;

// One HTTP/1.1 request of an approval server, as read off its connection.
struct HTTPRequest {
    // The first and second words of the request line, exactly as received.
    std::string method;
    std::string path;
    // Names trimmed and lower-cased, values trimmed; a repeated header keeps its last value.
    // Found by a name's text, without a string made for it.
    std::map<std::string, std::string, std::less<>> headers;
    // Exactly `Content-Length` bytes.
    std::string body;
    // Left by the dispatcher's screen and routing of the request for its handler, so that what
    // they worked out (the session its token names, the parsed body) is not worked out again.
    // Never set by the reader, and dropped by the transport when time has passed since the
    // screen.
    std::shared_ptr<HTTPRequestNotes> notes;

    // The value of a header by its lower-case name; empty when it is missing.
    std::string header(const std::string& lowerCaseName) const;
    // The rest of an `authorization` header that starts with "Bearer " (case-sensitive, one
    // space); otherwise empty. Refers into the request's headers.
    std::string_view bearerToken() const;
    // Whether the request asks to end the connection after it: a `connection` value that is
    // "close" in any letter case, alone.
    bool asksToClose() const;
};

enum class HTTPParseOutcome {
    // A request was taken off the stream.
    request,
    // The bytes so far hold no complete request yet.
    needMore,
    // The head at the front can never become a request (not UTF-8, a request line of fewer
    // than two words, a negative `Content-Length`).
    malformed,
    // The head passes `HTTPRequestReader::Limits::headBytes` (its end included).
    headTooLarge,
    // The head announces a body of more than `HTTPRequestReader::Limits::bodyBytes`.
    bodyTooLarge,
};

// Takes the requests off one connection's byte stream as it arrives, in whatever chunks: the
// requests it gives, and the failure that ends them, never depend on where the stream was
// split. Each byte is scanned for the end of a head once, and a head is parsed once.
//
// Only `Content-Length` frames a body (a missing or unreadable one means none);
// `Transfer-Encoding` is not decoded, and line endings must be CR LF. A failure is final:
// every later `next` gives it again.
class HTTPRequestReader {
public:
    struct Limits {
        // An agent's heads carry a few short headers; its bodies a tool call's arguments.
        static constexpr std::size_t defaultHeadBytes = 65'536;
        static constexpr std::size_t defaultBodyBytes = 4'194'304;

        std::size_t headBytes = defaultHeadBytes;
        std::size_t bodyBytes = defaultBodyBytes;
    };

    HTTPRequestReader() = default;
    explicit HTTPRequestReader(Limits limits) : limits_(limits) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next request when the bytes so far complete one; otherwise why not.
    HTTPParseOutcome next(HTTPRequest& request);
    // Whether no head has been completed since the last request (or the start): the stream is
    // between requests or in the middle of a head.
    bool awaitingHead() const { return !pending_; }
    // The request whose head is complete and whose body is still to come (its body empty), or
    // nothing while no head is complete.
    const HTTPRequest* pendingHead() const { return pending_ ? &pending_->request : nullptr; }
    HTTPRequest* pendingHead() { return pending_ ? &pending_->request : nullptr; }

private:
    struct Pending {
        HTTPRequest request;
        std::size_t bodyLength = 0;
    };
    HTTPParseOutcome findHead();
    void consume(std::size_t bytes);

    Limits limits_;
    std::string buffer_;
    // Where the unread bytes start in `buffer_`; the bytes before are dropped in batches.
    std::size_t start_ = 0;
    // Where the search for the end of the head goes on: the bytes before it were scanned.
    std::size_t scanned_ = 0;
    std::optional<Pending> pending_;
    std::optional<HTTPParseOutcome> failure_;
};

} // namespace morvane
