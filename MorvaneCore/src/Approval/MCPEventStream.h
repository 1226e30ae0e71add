#pragma once

// The server-sent-event framing of a streamed tool call: the stream's head, keep-alive comment
// frames while the call runs, and its reply as one data event. Internal to the approval area.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/ByteConn.h"
#include "MorvaneCore/Approval/HTTPResponse.h"

namespace morvane::MCPEventStream {

// The data event that carries a reply's body.
std::string dataEvent(std::string_view body);

// Writes the stream's head and a first keep-alive frame before the call starts, a frame every
// `keepaliveInterval` while it runs, then its reply ("{}" when the call failed) as one data
// event, and closes the connection. Cancelling stops the frames at once; the call ends when its
// tool lets it, and its reply is still sent. Write failures end nothing early.
boost::asio::awaitable<void> respond(boost::asio::awaitable<HTTPResponse> call,
                                     std::shared_ptr<ByteConn> connection,
                                     std::chrono::steady_clock::duration keepaliveInterval);

} // namespace morvane::MCPEventStream
