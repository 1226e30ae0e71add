#pragma once

// One host connection: request lines in, one reply line out for each, until the host closes,
// a read or write fails, a partial line grows past the request cap, or an "exec" request hands
// the connection to an exec session. Touched only by the connection's own thread.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "VMAgentCore/LineSplitBuffer.h"

namespace morvane::vmagent {

class ConnectionHandler {
public:
    // Takes ownership of `fd`.
    explicit ConnectionHandler(int fd) : fd_(fd) {}
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // Returns when the connection has ended, after closing the socket.
    void run();

private:
    void serve();
    // The reply to one request line: one JSON object, without its line feed.
    std::string handle(const std::optional<boost::json::object>& request);
    boost::json::object dispatch(const std::optional<boost::json::object>& request);
    bool writeAll(std::string_view bytes);
    void runExec(std::string_view requestLine);
    boost::json::object opPing();

    int fd_;
    LineSplitBuffer lines_;
};

} // namespace morvane::vmagent
