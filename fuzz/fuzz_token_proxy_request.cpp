// The token proxy's request reader: a client's bytes give the same request, or the same refusal,
// however they are cut into reads, and a request it gives is one the proxy may forward: its head
// free of control characters, no framing header of its own, its body exactly as long as its
// Content-Length says and within the limit.
//
// Input: one byte n (the number of cuts, n % 8), then n bytes each giving the distance (1 to
// 256) from the previous cut, then the stream itself. The head is read first and the body only
// after it, as a connection reads them.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "FuzzSupport.h"
#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "TokenProxyHTTP.h"

using namespace morvane;

namespace {

// Small, so that short inputs reach the refusal of a body over the limit.
constexpr std::size_t fuzzBodyLimit = 1024;

class CutStream final : public tokenproxy::ByteReader {
public:
    explicit CutStream(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
    boost::asio::awaitable<std::optional<std::string>> read() override {
        if (at_ == pieces_.size()) co_return std::nullopt;
        co_return std::string(pieces_[at_++]);
    }

private:
    std::vector<std::string_view> pieces_;
    std::size_t at_ = 0;
};

struct ReadOutcome {
    bool headRead = false;
    std::optional<tokenproxy::ParsedRequest> request;
};

boost::asio::awaitable<void> readRequest(CutStream* stream, ReadOutcome* outcome) {
    auto pending = co_await tokenproxy::readHead(*stream, fuzzBodyLimit);
    if (!pending) co_return;
    outcome->headRead = true;
    outcome->request = co_await tokenproxy::readBody(*stream, std::move(*pending));
}

ReadOutcome readAll(std::vector<std::string_view> pieces) {
    boost::asio::io_context io;
    CutStream stream(std::move(pieces));
    ReadOutcome outcome;
    boost::asio::co_spawn(io, readRequest(&stream, &outcome), boost::asio::detached);
    io.run();
    return outcome;
}

std::string foldedCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool sameRequest(const tokenproxy::ParsedRequest& a, const tokenproxy::ParsedRequest& b) {
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

void checkForwardable(const tokenproxy::ParsedRequest& request) {
    FUZZ_CHECK(!request.method.empty() && !request.path.empty(), "a request has a method and a path");
    FUZZ_CHECK(!hasControlByte(request.method) && !hasControlByte(request.path),
               "no control character in the line");
    FUZZ_CHECK(request.body.size() <= fuzzBodyLimit, "the body is within the limit");
    std::size_t lengths = 0;
    std::string length;
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!hasControlByte(name) && !hasControlByte(value), "no control character in a header");
        const std::string key = foldedCase(name);
        FUZZ_CHECK(key != "host" && key != "connection" && key != "proxy-connection" &&
                       key != "transfer-encoding",
                   "no framing header of the client's is forwarded");
        if (key == "content-length") {
            ++lengths;
            length = value;
        }
    }
    if (lengths == 0) FUZZ_CHECK(request.body.empty(), "without a Content-Length, no body");
    const bool plainNumber =
        !length.empty() && length.size() < 10 &&
        std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); });
    if (lengths == 1 && plainNumber)
        FUZZ_CHECK(request.body.size() == std::stoul(length),
                   "the body is as long as its Content-Length says");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cutCount = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::vector<std::size_t> distances(data + 1, data + 1 + cutCount);
    const std::string_view stream = fuzz::text(data + 1 + cutCount, size - 1 - cutCount);

    const ReadOutcome whole = readAll({stream});
    if (whole.request) checkForwardable(*whole.request);
    FUZZ_CHECK(!whole.request || whole.headRead, "a request has a head");

    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (const std::size_t distance : distances) {
        const std::size_t cut = std::min(stream.size(), at + distance + 1);
        pieces.push_back(stream.substr(at, cut - at));
        at = cut;
    }
    pieces.push_back(stream.substr(at));
    // An empty read is the end of the stream, as a closed connection's is.
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    const ReadOutcome cut = readAll(std::move(pieces));
    if (cut.request) checkForwardable(*cut.request);

    // Every byte read counts against the head's limit, so where the reads end matters only past it.
    if (stream.size() <= ClaudeTokenProxy::maxHeadBytes) {
        FUZZ_CHECK(cut.headRead == whole.headRead, "cutting reads the same head");
        FUZZ_CHECK(cut.request.has_value() == whole.request.has_value(),
                   "cutting gives a request or not alike");
        if (cut.request && whole.request)
            FUZZ_CHECK(sameRequest(*cut.request, *whole.request), "cutting gives the same request");
    }
    return 0;
}
