#pragma once

#include <functional>
#include <memory>
#include <optional>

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
    // Optional: looks at a request as soon as its head has arrived, before its body is waited
    // for (the body is empty then, or already there when it came with the head). A response
    // refuses it: that is the answer, written in its turn without the body being read, and the
    // connection is closed after it. Nothing admits it, and shows that the connection belongs to
    // a client the server knows. Without it every head is admitted. It may leave notes on the
    // head for the handler; the transport drops them when the body comes later.
    std::function<std::optional<HTTPResponse>(HTTPRequest& head)> screenHead;
    // Optional: whether the request is answered as a stream on its connection. Called as the
    // request is taken off the stream; it may leave notes on the request for the handler.
    std::function<bool(HTTPRequest&)> streamableToolCall;
    // Optional (required with `streamableToolCall`): writes the streamed answer once the
    // replies before it are out, and closes the connection.
    std::function<boost::asio::awaitable<void>(HTTPRequest, std::shared_ptr<ByteConn>)>
        respondStreamingToolCall;
};

} // namespace morvane
