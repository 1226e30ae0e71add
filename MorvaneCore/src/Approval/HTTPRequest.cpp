#include "MorvaneCore/Approval/HTTPRequest.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace morvane {

namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[extra] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// The text up to the first separator (all of it when there is none), taken off the front of
// `text` with the separator.
std::string_view nextPiece(std::string_view& text, std::string_view separator) {
    const auto at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    text.remove_prefix(at == std::string_view::npos ? text.size() : at + separator.size());
    return piece;
}

// An optional sign and decimal digits that fit a signed 64-bit integer; anything else reads
// as 0.
std::int64_t contentLength(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return 0;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return 0;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
}

} // namespace

std::string HTTPRequest::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

std::string_view HTTPRequest::bearerToken() const {
    constexpr std::string_view scheme = "Bearer ";
    const auto it = headers.find("authorization");
    if (it == headers.end()) return {};
    const std::string_view value = it->second;
    if (!value.starts_with(scheme)) return {};
    return value.substr(scheme.size());
}

bool HTTPRequest::asksToClose() const {
    const auto it = headers.find("connection");
    return it != headers.end() && lowerCased(it->second) == "close";
}

HTTPParseOutcome HTTPRequestReader::next(HTTPRequest& request) {
    if (failure_) return *failure_;
    if (!pending_) {
        const HTTPParseOutcome found = findHead();
        if (found != HTTPParseOutcome::request) {
            if (found != HTTPParseOutcome::needMore) failure_ = found;
            return found;
        }
    }
    if (buffer_.size() - start_ < pending_->bodyLength) return HTTPParseOutcome::needMore;
    pending_->request.body = buffer_.substr(start_, pending_->bodyLength);
    consume(pending_->bodyLength);
    request = std::move(pending_->request);
    pending_.reset();
    return HTTPParseOutcome::request;
}

// Looks for the end of the head among the bytes not scanned yet and, once found, parses the
// head into `pending_` and consumes it.
HTTPParseOutcome HTTPRequestReader::findHead() {
    const std::string_view unread = std::string_view(buffer_).substr(start_);
    // The end of the head may straddle the bytes scanned before and the new ones.
    const std::size_t from =
        scanned_ > start_ + headEnd.size() - 1 ? scanned_ - start_ - (headEnd.size() - 1) : 0;
    const auto end = unread.find(headEnd, from);
    if (end == std::string_view::npos) {
        scanned_ = buffer_.size();
        // Whatever ends this head later makes it at least one byte longer than what is here.
        if (unread.size() >= limits_.headBytes) return HTTPParseOutcome::headTooLarge;
        return HTTPParseOutcome::needMore;
    }
    if (end + headEnd.size() > limits_.headBytes) return HTTPParseOutcome::headTooLarge;
    const std::string_view head = unread.substr(0, end);
    if (!isValidUTF8(head)) return HTTPParseOutcome::malformed;

    // Walked in place, line by line, rather than split into lists first: this runs for every
    // request.
    std::string_view rest = head;
    const std::string_view requestLine = nextPiece(rest, "\r\n");
    std::string_view words = requestLine;
    std::string_view method;
    std::string_view path;
    while (path.empty() && !words.empty()) {
        const std::string_view word = nextPiece(words, " ");
        if (word.empty()) continue;
        if (method.empty())
            method = word;
        else
            path = word;
    }
    if (path.empty()) return HTTPParseOutcome::malformed;

    Pending parsed;
    parsed.request.method = std::string(method);
    parsed.request.path = std::string(path);
    for (bool more = requestLine.size() < head.size(); more;) {
        more = rest.find("\r\n") != std::string_view::npos;
        const std::string_view line = nextPiece(rest, "\r\n");
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        parsed.request.headers[lowerCased(trimmed(line.substr(0, colon)))] =
            std::string(trimmed(line.substr(colon + 1)));
    }

    const auto lengthField = parsed.request.headers.find("content-length");
    const std::int64_t length =
        lengthField == parsed.request.headers.end() ? 0 : contentLength(lengthField->second);
    // A negative length would frame the body before its start: such a head is refused.
    if (length < 0) return HTTPParseOutcome::malformed;
    if (static_cast<std::uint64_t>(length) > limits_.bodyBytes) return HTTPParseOutcome::bodyTooLarge;
    parsed.bodyLength = static_cast<std::size_t>(length);
    consume(end + headEnd.size());
    pending_ = std::move(parsed);
    return HTTPParseOutcome::request;
}

void HTTPRequestReader::consume(std::size_t bytes) {
    start_ += bytes;
    scanned_ = start_;
    // Dropped in batches, so that many small pipelined requests do not each move the rest.
    if (start_ == buffer_.size() || start_ >= limits_.headBytes) {
        buffer_.erase(0, start_);
        start_ = 0;
        scanned_ = 0;
    }
}

} // namespace morvane
