// The approval server's request parser: a connection's bytes give the same requests, the same
// end state and stop in the same place however they are cut into reads.
//
// Input: one byte n (the number of cuts, n % 8), then n bytes each giving the distance (1 to
// 256) from the previous cut, then the stream itself. The parser is driven as a connection
// drives it: after each read, the reader gives requests until it needs more or fails, which
// ends the connection.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneCore/Approval/HTTPRequest.h"

using namespace morvane;

namespace {

struct Connection {
    HTTPRequestReader reader;
    std::vector<HTTPRequest> requests;
    // The failure that ended the stream, if one did.
    HTTPParseOutcome end = HTTPParseOutcome::needMore;

    void receive(std::string_view bytes) {
        if (end != HTTPParseOutcome::needMore) return;
        reader.append(bytes);
        for (;;) {
            HTTPRequest request;
            const HTTPParseOutcome outcome = reader.next(request);
            if (outcome == HTTPParseOutcome::needMore) return;
            if (outcome != HTTPParseOutcome::request) {
                end = outcome;
                return;
            }
            requests.push_back(std::move(request));
        }
    }
};

bool sameRequest(const HTTPRequest& a, const HTTPRequest& b) {
    return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cutCount = std::min<std::size_t>(data[0] % 8, size - 1);
    std::vector<std::size_t> distances(data + 1, data + 1 + cutCount);
    const std::string_view stream = fuzz::text(data + 1 + cutCount, size - 1 - cutCount);

    Connection whole;
    whole.receive(stream);

    Connection pieces;
    std::size_t at = 0;
    for (std::size_t distance : distances) {
        const std::size_t cut = std::min(stream.size(), at + distance + 1);
        pieces.receive(stream.substr(at, cut - at));
        at = cut;
    }
    pieces.receive(stream.substr(at));

    FUZZ_CHECK(pieces.requests.size() == whole.requests.size(), "cutting gives as many requests");
    for (std::size_t i = 0; i < whole.requests.size(); ++i)
        FUZZ_CHECK(sameRequest(pieces.requests[i], whole.requests[i]), "cutting gives the same requests");
    FUZZ_CHECK(pieces.end == whole.end, "cutting gives the same end state");
    FUZZ_CHECK(pieces.reader.awaitingHead() == whole.reader.awaitingHead(),
               "cutting stops in the same place");
    return 0;
}
