#pragma once

// The HTTP side of the tests' model-service stand-ins: a loopback server on its own thread that
// records every request and answers it through the stand-in's own script, with holds that keep
// a request unanswered until the test releases them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// One request as a stand-in received it.
struct StandInRequest {
    std::string method;
    std::string target;                         // as sent, query included: "/v1/messages?beta=true"
    std::string path;                           // without the query: "/v1/messages"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::optional<JSONValue> json; // the body, when it parsed as JSON

    // The header's value, or "" when it was not sent.
    std::string header(std::string_view lowerCaseName) const;
    // The last element of `json["messages"]` with that role, or null. The CLI may end the
    // list with a "system" message of its own (its environment notes) after the user's turn.
    const JSONValue* lastMessage(std::string_view role = "user") const;
};

// What a request is answered with.
struct StandInReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    JSONValue body; // sent as application/json unless `eventStream` is set
    // An event stream ("event: …\ndata: …\n\n" records), sent chunked, one record per chunk as
    // the real services flush them, so that a client meets records in separate reads.
    std::optional<std::string> eventStream;
    // Set: the request waits at this hold; once it is released the server asks for the reply
    // again through the held answerer.
    std::uint64_t hold = 0;
};

// Pieces of at most `size` bytes, never splitting a UTF-8 sequence, so that a client has to put
// deltas together as it must with the real services.
std::vector<std::string> utf8Pieces(std::string_view text, std::size_t size);

// One event-stream record.
std::string eventRecord(std::string_view event, const JSONValue& data);

// Serves on 127.0.0.1 (an ephemeral port) until destroyed; HTTP/1.1 with keep-alive, any number
// of connections. The answerers run on the server's thread.
class StandInHTTPServer {
public:
    using Answerer = std::function<StandInReply(const StandInRequest&)>;
    using HeldAnswerer = std::function<StandInReply(const StandInRequest&, std::uint64_t hold)>;

    StandInHTTPServer(Answerer answer, HeldAnswerer answerHeld);
    ~StandInHTTPServer();
    StandInHTTPServer(const StandInHTTPServer&) = delete;
    StandInHTTPServer& operator=(const StandInHTTPServer&) = delete;

    std::uint16_t port() const;

    // A new hold, not yet released.
    std::uint64_t newHold();
    // Whether a request has reached the hold and waits there.
    bool waitingAt(std::uint64_t hold) const;
    // Lets the request at the hold (or the one that reaches it later, at once) be answered.
    void release(std::uint64_t hold);

    // Every request so far, in arrival order.
    std::vector<StandInRequest> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace morvane::testing
