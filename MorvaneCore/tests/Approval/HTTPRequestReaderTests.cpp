/*
 * Checks the request reader against a table of byte streams, each with the requests and the
 * closing outcome it must give. read() feeds the chunks of a stream to a new reader and reduces
 * what comes out to a Result of plain strings. Two tests compare that for the stream whole, cut in
 * two and byte by byte, so one expected value serves every split. The last two drive a reader by
 * hand, for what a Result does not show: its state after a failure and between head and body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Approval/HTTPRequest.h"

namespace morvane {
namespace {

// Small limits, so that the streams stay short enough to split at every position.
constexpr HTTPRequestReader::Limits limits{.headBytes = 64, .bodyBytes = 16};

std::string outcomeName(HTTPParseOutcome outcome) {
    switch (outcome) {
    case HTTPParseOutcome::request:
        return "request";
    case HTTPParseOutcome::needMore:
        return "needMore";
    case HTTPParseOutcome::malformed:
        return "malformed";
    case HTTPParseOutcome::headTooLarge:
        return "headTooLarge";
    case HTTPParseOutcome::bodyTooLarge:
        return "bodyTooLarge";
    }
    // Reached only by a value that is no enumerator; without a default label, compilers can warn
    // when a new outcome is not handled above.
    return "?";
}

// The requests a stream gave, one line each, then how it stands at the end.
struct Result {
    std::vector<std::string> requests;
    std::string end;
    friend bool operator==(const Result&, const Result&) = default;
};

// GoogleTest finds this through the namespace of Result and prints both sides of a failed
// comparison with it, so a mismatch can be read as requests and outcome.
std::ostream& operator<<(std::ostream& out, const Result& result) {
    for (const auto& request : result.requests)
        out << "[" << request << "] ";
    return out << result.end;
}

// The body comes last because it may hold any bytes, line ends included. A POST to /a with body
// abc gives "POST /a content-length=3 body=abc".
std::string describe(const HTTPRequest& request) {
    std::string text = request.method + " " + request.path;
    for (const auto& [name, value] : request.headers)
        text += " " + name + "=" + value;
    return text + " body=" + request.body;
}

// Feeds the chunks in turn, taking every request each one completes.
Result read(const std::vector<std::string>& chunks) {
    HTTPRequestReader reader(limits);
    Result result;
    HTTPParseOutcome outcome = HTTPParseOutcome::needMore;
    for (const auto& chunk : chunks) {
        reader.append(chunk);
        HTTPRequest request;
        // One chunk can complete several requests, so next() is called until it gives something
        // else. The same HTTPRequest is filled each time: in the stream of five requests, /4 with
        // its empty body follows /3 with "cc", so a body left over would show.
        while ((outcome = reader.next(request)) == HTTPParseOutcome::request)
            result.requests.push_back(describe(request));
        // Any outcome but needMore here is a failure; the chunks after it are not fed, and it
        // becomes the result's end.
        if (outcome != HTTPParseOutcome::needMore) break;
    }
    result.end = outcomeName(outcome);
    return result;
}

// Adds no other header, to keep heads within the 64 bytes allowed. For /a with a one-digit length
// the head is 18 + 19 + 2 = 39 bytes, so the stream cut at 40 bytes holds one body byte of six.
std::string postRequest(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Stream {
    const char* name;
    std::string bytes;
    Result expected;
};

const std::vector<Stream>& streams() {
    static const std::vector<Stream> all = {
        {"one request with a body",
         postRequest("/a", "abc"),
         {{"POST /a content-length=3 body=abc"}, "needMore"}},
        {"pipelined, the last one unfinished",
         "GET /g HTTP/1.1\r\n\r\n" + postRequest("/p", "xy") + "POST /q HTTP/1.1\r\nConte",
         {{"GET /g body=", "POST /p content-length=2 body=xy"}, "needMore"}},
        {"a body holding the end of a head",
         postRequest("/a", "\r\n\r\n") + postRequest("/b", ""),
         {{"POST /a content-length=4 body=\r\n\r\n", "POST /b content-length=0 body="}, "needMore"}},
        {"more requests than the limits, in a row",
         postRequest("/1", "aaaaaaaaaaaaaaaa") + postRequest("/2", "b") + postRequest("/3", "cc") +
             postRequest("/4", "") + postRequest("/5", "e"),
         {{"POST /1 content-length=16 body=aaaaaaaaaaaaaaaa", "POST /2 content-length=1 body=b",
           "POST /3 content-length=2 body=cc",
           "POST /4 content-length=0 body=", "POST /5 content-length=1 body=e"},
          "needMore"}},
        {"a body still arriving", postRequest("/a", "abcdef").substr(0, 40), {{}, "needMore"}},
        {"a head that can never parse after a request",
         postRequest("/a", "1") + "GARBAGE\r\n\r\n" + postRequest("/b", "2"),
         {{"POST /a content-length=1 body=1"}, "malformed"}},
        {"an empty request line", "\r\n\r\n", {{}, "malformed"}},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nx", {{}, "malformed"}},
        {"a head not UTF-8", "POST /\xc0\xaf HTTP/1.1\r\n\r\n", {{}, "malformed"}},
        {"bare line feeds never end a head", "POST / HTTP/1.1\nA: b\n\n", {{}, "needMore"}},
        // A chunked body is not decoded: its first line is read as the next head.
        {"chunked transfer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {{"POST / transfer-encoding=chunked body="}, "malformed"}},
        {"a head of exactly the limit",
         "GET /" + std::string(34, 'p') + " HTTP/1.1\r\nA: bcdefgh\r\n\r\n",
         {{"GET /" + std::string(34, 'p') + " a=bcdefgh body="}, "needMore"}},
        {"a head one byte over the limit",
         "GET /" + std::string(34, 'p') + " HTTP/1.1\r\nA: bcdefghi\r\n\r\n",
         {{}, "headTooLarge"}},
        {"a head without its end, of the limit", "GET /" + std::string(59, 'p'), {{}, "headTooLarge"}},
        {"a head without its end, under the limit", "GET /" + std::string(58, 'p'), {{}, "needMore"}},
        {"a body of exactly the limit",
         postRequest("/a", std::string(16, 'b')),
         {{"POST /a content-length=16 body=" + std::string(16, 'b')}, "needMore"}},
        {"a body over the limit is refused before it arrives",
         postRequest("/a", "1") + "POST /b HTTP/1.1\r\nContent-Length: 17\r\n\r\n",
         {{"POST /a content-length=1 body=1"}, "bodyTooLarge"}},
    };
    return all;
}

TEST(HTTPRequestReaderTests, ReadsEachStreamAsExpectedWhole) {
    for (const auto& stream : streams()) {
        SCOPED_TRACE(stream.name);
        EXPECT_EQ(read({stream.bytes}), stream.expected);
    }
}

// Where the stream is split changes nothing: in two at every position, and a byte at a time.
TEST(HTTPRequestReaderTests, AnyChunkingGivesTheSameRequests) {
    for (const auto& stream : streams()) {
        SCOPED_TRACE(stream.name);
        // Runs up to and including the size, so the first and last splits have an empty chunk,
        // which must change nothing either.
        for (std::size_t at = 0; at <= stream.bytes.size(); ++at) {
            SCOPED_TRACE("split at " + std::to_string(at));
            ASSERT_EQ(read({stream.bytes.substr(0, at), stream.bytes.substr(at)}), stream.expected);
        }
        std::vector<std::string> bytes;
        for (char c : stream.bytes)
            bytes.emplace_back(1, c);
        EXPECT_EQ(read(bytes), stream.expected);
    }
}

TEST(HTTPRequestReaderTests, AFailureIsFinal) {
    HTTPRequestReader reader(limits);
    reader.append("GARBAGE\r\n\r\n");
    HTTPRequest request;
    EXPECT_EQ(reader.next(request), HTTPParseOutcome::malformed);
    // This request is well formed by itself: a reader that dropped the bad head and carried on
    // would return it.
    reader.append(postRequest("/a", ""));
    EXPECT_EQ(reader.next(request), HTTPParseOutcome::malformed);
}

TEST(HTTPRequestReaderTests, AwaitsAHeadOnlyUntilOneIsComplete) {
    HTTPRequestReader reader(limits);
    HTTPRequest request;
    reader.append("POST /a HTTP/1.1\r\nContent-Length: 2\r\n");
    EXPECT_EQ(reader.next(request), HTTPParseOutcome::needMore);
    EXPECT_TRUE(reader.awaitingHead());
    // Completes the head and brings one of the two body bytes. next() says needMore as before, so
    // awaitingHead() is what tells a missing head from a missing body.
    reader.append("\r\nx");
    EXPECT_EQ(reader.next(request), HTTPParseOutcome::needMore);
    EXPECT_FALSE(reader.awaitingHead());
    // The second body byte completes the request; with nothing left over, the reader is back to
    // awaiting a head.
    reader.append("y");
    EXPECT_EQ(reader.next(request), HTTPParseOutcome::request);
    EXPECT_TRUE(reader.awaitingHead());
}

} // namespace
} // namespace morvane
