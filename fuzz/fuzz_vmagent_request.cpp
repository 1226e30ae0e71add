// The guest agent's request side: bytes from the host, cut into lines however the reads fall,
// give the same lines as the whole text cut at once, never a line cut short; every line that
// reads as a request has a string "op" and reads the same after writing it back; and the
// unknown-operation reply for that op is a JSON failure reply carrying it.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "FuzzSupport.h"
#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/LineSplitBuffer.h"

using namespace morvane;

namespace {

namespace wire = vmagent::AgentWire;

// The lines of the whole text: cut at each LF, one CR before it dropped; the rest is pending.
std::vector<std::string> vmagentRequestLines(std::string_view all, std::size_t& pending) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto feed = all.find('\n', start);
        if (feed == std::string_view::npos) break;
        std::string_view line = all.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = feed + 1;
    }
    pending = all.size() - start;
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the reads fall.
    const std::size_t chunk = data[0] % 31 + 1;
    const std::string_view all = fuzz::text(data + 1, size - 1);

    vmagent::LineSplitBuffer buffer;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size(); at += chunk) {
        buffer.append(all.substr(at, chunk));
        while (auto line = buffer.nextLine())
            lines.push_back(std::move(*line));
    }
    std::size_t pending = 0;
    const auto expected = vmagentRequestLines(all, pending);
    FUZZ_CHECK(lines == expected, "lines do not depend on how the reads fall");
    // A CR at the very end may still be the one before a line feed to come.
    FUZZ_CHECK(buffer.pendingBytes() == pending, "what follows the last line feed stays pending");
    FUZZ_CHECK(!buffer.exceeds(pending), "a partial line is refused only beyond the cap");
    if (pending > 0) FUZZ_CHECK(buffer.exceeds(pending - 1), "a partial line beyond the cap is refused");

    for (const std::string& line : lines) {
        const auto request = wire::parseRequest(line);
        if (!request) continue;
        const boost::json::value* op = request->if_contains("op");
        FUZZ_CHECK(op && op->is_string(), "a request has a string op");
        const auto again = wire::parseRequest(boost::json::serialize(*request));
        FUZZ_CHECK(again && *again == *request, "a request reads the same after writing it back");

        const std::string reply = wire::failureReply(wire::unknownOpMessage(op->get_string()));
        boost::system::error_code error;
        const boost::json::value parsed = boost::json::parse(reply, error);
        FUZZ_CHECK(!error && parsed.is_object(), "a failure reply is a JSON object");
        FUZZ_CHECK(parsed.as_object().at("ok") == false, "a failure reply is not ok");
        const std::string_view message = parsed.as_object().at("error").as_string();
        FUZZ_CHECK(message.find(std::string_view(op->get_string())) != std::string_view::npos,
                   "the unknown-operation reply names the op");
    }
    return 0;
}
