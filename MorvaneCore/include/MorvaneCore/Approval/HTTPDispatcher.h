#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/ByteConn.h"
#include "MorvaneCore/Approval/HTTPRequest.h"
#include "MorvaneCore/Approval/HTTPResponse.h"

namespace morvane {

// What an `HTTPTransport` hands its requests to. Every function runs on the transport's
// strand; the awaitables may suspend for as long as a tool call takes, and are cancelled when
// their connection ends, their token's handlers are cancelled or the transport stops.
struct HTTPDispatcher {
    // Routes one request and answers it; expected not to fail (a failure is answered with a
    // 500 so that the replies that follow keep their places).
    std::function<boost::asio::awaitable<HTTPResponse>(HTTPRequest)> handle;
    // Optional: whether the request is answered as a stream on its connection.
    std::function<bool(const HTTPRequest&)> streamableToolCall;
    // Optional (required with `streamableToolCall`): writes the streamed answer once the
    // replies before it are out, and closes the connection.
    std::function<boost::asio::awaitable<void>(HTTPRequest, std::shared_ptr<ByteConn>)>
        respondStreamingToolCall;
};

} // namespace morvane
