// The MDM server's request framing and message parsers: a connection's bytes give the same
// requests and the same refusal however they are cut into reads, nothing is consumed without a
// request, and every body either parses as a check-in or status report or is refused with the
// parsers' own errors, never a crash.
//
// Input: one byte n (the number of cuts, n % 8), then n bytes each giving the distance (1 to
// 256) from the previous cut, then the stream itself.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDM/MDMServer.h"

using namespace morvane;

namespace {

struct MDMFuzzConnection {
    std::vector<std::uint8_t> buffer;
    std::vector<MorvaneMDMServer::HTTPRequest> requests;
    int refusal = 0;

    void receive(const std::uint8_t* data, std::size_t size) {
        if (refusal != 0) return;
        buffer.insert(buffer.end(), data, data + size);
        for (;;) {
            const auto before = buffer.size();
            auto outcome = MorvaneMDMServer::parseRequest(buffer);
            if (outcome.kind == MorvaneMDMServer::ParseOutcome::Kind::incomplete) {
                FUZZ_CHECK(buffer.size() == before, "an incomplete request consumed bytes");
                return;
            }
            if (outcome.kind == MorvaneMDMServer::ParseOutcome::Kind::refused) {
                FUZZ_CHECK(buffer.size() == before, "a refusal consumed bytes");
                FUZZ_CHECK(outcome.refusal.status >= 400 && outcome.refusal.status < 500,
                           "refusal is no 4xx");
                refusal = outcome.refusal.status;
                return;
            }
            FUZZ_CHECK(buffer.size() < before, "a request consumed nothing");
            FUZZ_CHECK(outcome.request.body.size() <= MorvaneMDMServer::maxBodyBytes, "body past the bound");
            requests.push_back(std::move(outcome.request));
        }
    }
};

bool mdmFuzzSameRequests(const MDMFuzzConnection& a, const MDMFuzzConnection& b) {
    // After a refusal the connection reads no more, so what is left buffered depends on the cuts.
    if (a.requests.size() != b.requests.size() || a.refusal != b.refusal) return false;
    if (a.refusal == 0 && a.buffer != b.buffer) return false;
    for (std::size_t i = 0; i < a.requests.size(); ++i) {
        const auto& x = a.requests[i];
        const auto& y = b.requests[i];
        if (x.method != y.method || x.path != y.path || x.headers != y.headers || x.body != y.body)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cutCount = data[0] % 8;
    if (size < 1 + cutCount) return 0;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount; ++i)
        cuts.push_back(1 + data[1 + i]);
    const std::uint8_t* stream = data + 1 + cutCount;
    const std::size_t length = size - 1 - cutCount;

    MDMFuzzConnection whole;
    whole.receive(stream, length);
    MDMFuzzConnection pieces;
    std::size_t at = 0;
    for (const auto cut : cuts) {
        const std::size_t n = std::min(cut, length - at);
        pieces.receive(stream + at, n);
        at += n;
    }
    pieces.receive(stream + at, length - at);
    FUZZ_CHECK(mdmFuzzSameRequests(whole, pieces), "the cuts changed the requests");

    for (const auto& request : whole.requests) {
        (void)MorvaneMDMServer::bodyPreview(request.body, 400);
        try {
            const auto message = MDMCheckInMessage::parse(request.body);
            (void)message.udid();
        } catch (const MDMPlistReadError&) {
        } catch (const MDMPlistError&) {
        } catch (const MDMProtocolError&) {
        }
        try {
            (void)MDMCommandStatusReport::parse(request.body);
        } catch (const MDMPlistReadError&) {
        } catch (const MDMPlistError&) {
        } catch (const MDMProtocolError&) {
        }
    }
    return 0;
}
