#pragma once

// The token proxy's side of HTTP/1.1: reading one request from a client connection and writing
// a response back, over the two byte-stream interfaces its connections implement. Internal to
// the credentials area.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane::tokenproxy {

// The next chunk a client sent, or nothing at the end of the stream or on any receive error;
// an empty chunk counts as the end as well.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
};

// Returns once the bytes are with the transport; a failure is not reported (a client that has
// gone simply stops receiving).
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

using ParsedRequest = ClaudeTokenProxy::UpstreamRequest;

struct RequestHead {
    std::string head;     // without the blank line that ends it, repaired to UTF-8
    std::string leftover; // the bytes read past it
};

// Reads until CR LF CR LF; nothing when the stream ends first or more than
// `ClaudeTokenProxy::maxHeadBytes` arrive before it (every byte read counts).
boost::asio::awaitable<std::optional<RequestHead>> readUntilDoubleCRLF(ByteReader& reader);

// A request whose head has been read and whose body is still to come.
struct PendingRequest {
    ParsedRequest request; // its body empty
    std::size_t bodyLength = 0;
    std::string leftover; // the bytes read past the head
};

// The head of a request; nothing when the stream ends first, or the head is one the proxy
// refuses to forward (a body over `maxBodyBytes`, a negative length, any transfer coding,
// control characters). Its path can be checked before any of its body is waited for.
boost::asio::awaitable<std::optional<PendingRequest>> readHead(ByteReader& reader, std::size_t maxBodyBytes);

// The request of `pending`, body included; nothing when the stream ends first.
boost::asio::awaitable<std::optional<ParsedRequest>> readBody(ByteReader& reader, PendingRequest pending);

// The status line's phrase of a relayed response.
std::string_view reasonPhrase(std::int64_t status);

// The head in one write, then each body chunk as it comes, each write finished before the next
// chunk is asked for; a body that fails part way ends the response there.
boost::asio::awaitable<void> writeResponse(ClaudeTokenProxy::UpstreamResponse& response, ByteWriter& writer);

// A complete response whose message is both the reason phrase and the body: two writes.
boost::asio::awaitable<void> writeSimpleResponse(int status, std::string_view message, ByteWriter& writer);

// A body re-cut so that every chunk ends at a LF or holds `maxChunkBytes`, whichever comes first
// (the rest at the end), so that each line of an event stream is passed on as it arrives. It
// holds at most one chunk of `inner` beyond the line being gathered.
class LineChunkedBody final : public HTTPBodyStream {
public:
    static constexpr std::size_t maxChunkBytes = 16384;
    explicit LineChunkedBody(std::unique_ptr<HTTPBodyStream> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override;

private:
    std::optional<std::string> take();
    std::unique_ptr<HTTPBodyStream> inner_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

} // namespace morvane::tokenproxy
