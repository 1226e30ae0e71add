#include "TokenProxyHTTP.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <vector>

#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::tokenproxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view terminator = "\r\n\r\n";

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> linesOf(std::string_view head) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = head.find("\r\n");
        lines.push_back(head.substr(0, end));
        if (end == std::string_view::npos) return lines;
        head.remove_prefix(end + 2);
    }
}

std::vector<std::string_view> piecesOf(std::string_view line) {
    std::vector<std::string_view> pieces;
    while (!line.empty()) {
        const auto end = line.find(' ');
        if (end != 0) pieces.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end + 1);
    }
    return pieces;
}

// A lone CR or LF, or another control character, inside a line would reach the upstream
// request as a line break of its own: a header or a request the client could slip past us.
bool holdsControlCharacter(std::string_view line) {
    return std::any_of(line.begin(), line.end(),
                       [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// A decimal integer with an optional sign, the whole text; nothing on anything else or overflow.
std::optional<std::int64_t> parsedLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

struct ParsedHead {
    ParsedRequest request;
    std::int64_t contentLength = 0;
};

std::optional<ParsedHead> parsedHead(std::string_view head, std::size_t maxBodyBytes) {
    const auto lines = linesOf(head);
    if (std::any_of(lines.begin(), lines.end(), holdsControlCharacter)) return std::nullopt;
    const auto requestLine = piecesOf(lines.front());
    if (requestLine.size() < 2) return std::nullopt;
    ParsedHead parsed;
    parsed.request.method = std::string(requestLine[0]);
    parsed.request.path = std::string(requestLine[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = trimmed(lines[i].substr(0, colon));
        const auto value = trimmed(lines[i].substr(colon + 1));
        const auto key = lowercased(name);
        if (key == "host" || key == "connection" || key == "proxy-connection") continue;
        // The proxy reads no chunked body, and forwarding the header would make the upstream
        // read the rest of this connection's bytes as a body of another framing.
        if (key == "transfer-encoding") return std::nullopt;
        if (key == "content-length")
            if (const auto length = parsedLength(value)) parsed.contentLength = *length;
        parsed.request.headers.emplace_back(std::string(name), std::string(value));
    }
    if (parsed.contentLength < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(parsed.contentLength) > maxBodyBytes) return std::nullopt;
    return parsed;
}

} // namespace

asio::awaitable<std::optional<RequestHead>> readUntilDoubleCRLF(ByteReader& reader) {
    std::string buffer;
    std::size_t searchFrom = 0;
    for (;;) {
        const auto at = buffer.find(terminator, searchFrom);
        if (at != std::string::npos) {
            RequestHead found{text::repairedUTF8(std::string_view(buffer).substr(0, at)),
                              buffer.substr(at + terminator.size())};
            co_return found;
        }
        // Only the last bytes can begin a terminator that the next chunk completes; searching
        // the whole buffer again would make a head sent byte by byte cost its square.
        searchFrom = buffer.size() < terminator.size() ? 0 : buffer.size() - (terminator.size() - 1);
        auto chunk = co_await reader.read();
        if (!chunk || chunk->empty()) co_return std::nullopt;
        buffer += *chunk;
        if (buffer.size() > ClaudeTokenProxy::maxHeadBytes) co_return std::nullopt;
    }
}

asio::awaitable<std::optional<PendingRequest>> readHead(ByteReader& reader, std::size_t maxBodyBytes) {
    auto head = co_await readUntilDoubleCRLF(reader);
    if (!head) co_return std::nullopt;
    auto parsed = parsedHead(head->head, maxBodyBytes);
    if (!parsed) co_return std::nullopt;
    PendingRequest pending{std::move(parsed->request), static_cast<std::size_t>(parsed->contentLength),
                           std::move(head->leftover)};
    co_return pending;
}

asio::awaitable<std::optional<ParsedRequest>> readBody(ByteReader& reader, PendingRequest pending) {
    std::string body = std::move(pending.leftover);
    while (body.size() < pending.bodyLength) {
        auto chunk = co_await reader.read();
        if (!chunk || chunk->empty()) co_return std::nullopt;
        body += *chunk;
    }
    body.resize(pending.bodyLength);
    pending.request.body = std::move(body);
    co_return std::move(pending.request);
}

std::string_view reasonPhrase(std::int64_t status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return status < 400 ? "OK" : "Error";
    }
}

asio::awaitable<void> writeResponse(ClaudeTokenProxy::UpstreamResponse& response, ByteWriter& writer) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(reasonPhrase(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        const auto key = lowercased(name);
        if (key == "content-length" || key == "transfer-encoding" || key == "connection") continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    co_await writer.write(std::move(head));
    if (!response.body) co_return;
    for (;;) {
        std::optional<std::string> chunk;
        std::exception_ptr failure;
        try {
            chunk = co_await response.body->next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logNotice(LogCategory::claudeauth,
                      "Claude token proxy response stream ended early: " + describe(failure));
            co_return;
        }
        if (!chunk) co_return;
        if (chunk->empty()) continue;
        co_await writer.write(std::move(*chunk));
    }
}

asio::awaitable<void> writeSimpleResponse(int status, std::string_view message, ByteWriter& writer) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(message) +
                       "\r\nContent-Length: " + std::to_string(message.size()) +
                       "\r\nConnection: close\r\n\r\n";
    co_await writer.write(std::move(head));
    std::string body(message);
    co_await writer.write(std::move(body));
}

std::optional<std::string> LineChunkedBody::take() {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const auto lf = pending.find('\n');
    std::size_t length = 0;
    if (lf != std::string_view::npos && lf < maxChunkBytes)
        length = lf + 1;
    else if (pending.size() >= maxChunkBytes)
        length = maxChunkBytes;
    else if (ended_)
        length = pending.size();
    if (length == 0) return std::nullopt;
    std::string piece(pending.substr(0, length));
    start_ += length;
    return piece;
}

asio::awaitable<std::optional<std::string>> LineChunkedBody::next() {
    for (;;) {
        if (auto piece = take()) co_return piece;
        if (ended_) co_return std::nullopt;
        buffer_.erase(0, start_);
        start_ = 0;
        auto more = co_await inner_->next();
        if (!more)
            ended_ = true;
        else
            buffer_ += *more;
    }
}

} // namespace morvane::tokenproxy
