#pragma once

// How the model-service stand-ins write their answers on a LoopbackHTTPServer connection: a
// JSON body, or an event stream chunked one record at a time. Pulls in Beast; include it from
// the stand-ins' .cpp files only.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "LoopbackHTTPServer.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

using StandInHeaders = std::vector<std::pair<std::string, std::string>>;

// Pieces of at most `size` bytes, never splitting a UTF-8 sequence, so that the CLI has to put
// deltas together as it must with the real service.
inline std::vector<std::string> utf8Pieces(std::string_view text, std::size_t size) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + size);
        while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    if (out.empty()) out.emplace_back();
    return out;
}

// One record of an event stream.
inline std::string eventRecord(std::string_view event, const JSONValue& data) {
    return "event: " + std::string(event) + "\ndata: " + data.canonicalString() + "\n\n";
}

// Headers and body in one write; false when the connection failed.
inline boost::asio::awaitable<bool> writeJSONReply(LoopbackHTTPServer::Socket& socket, unsigned version,
                                                   bool keepAlive, unsigned status, StandInHeaders headers,
                                                   const JSONValue& body) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers)
        response.set(name, value);
    response.keep_alive(keepAlive);
    response.body() = body.canonicalString();
    response.prepare_payload();
    auto [error, bytes] =
        co_await http::async_write(socket, response, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)bytes;
    co_return !error;
}

// `records` (eventRecord texts run together) as a 200 event stream, one chunk per record as
// the real services flush them, so that the CLI's reader meets records in separate reads.
inline boost::asio::awaitable<bool> writeEventStream(LoopbackHTTPServer::Socket& socket, unsigned version,
                                                     bool keepAlive, StandInHeaders headers,
                                                     const std::string& records) {
    namespace http = boost::beast::http;
    constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);
    http::response<http::empty_body> head{http::status::ok, version};
    head.set(http::field::content_type, "text/event-stream; charset=utf-8");
    head.set(http::field::cache_control, "no-cache");
    for (const auto& [name, value] : headers)
        head.set(name, value);
    head.keep_alive(keepAlive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, noThrow);
    (void)headBytes;
    if (headError) co_return false;
    for (std::size_t start = 0; start < records.size();) {
        const std::size_t blank = records.find("\n\n", start);
        const std::size_t end = blank == std::string::npos ? records.size() : blank + 2;
        // Named, not a temporary: g++ 12 cannot copy the chunk's header array into the frame.
        const auto chunk = http::make_chunk(boost::asio::buffer(records.data() + start, end - start));
        auto [error, bytes] = co_await boost::asio::async_write(socket, chunk, noThrow);
        (void)bytes;
        if (error) co_return false;
        start = end;
    }
    const auto last = http::make_chunk_last();
    auto [lastError, lastBytes] = co_await boost::asio::async_write(socket, last, noThrow);
    (void)lastBytes;
    co_return !lastError;
}

} // namespace morvane::testing
