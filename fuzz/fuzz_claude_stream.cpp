// The Claude Code stream decoder: any standard output, fed line by line to one decoder, decodes
// without failing, and every event it makes, stamped as the backend stamps it, writes as a
// transcript line that reads back equal.

#include <string>

#include "FuzzSupport.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeStreamDecoder.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

namespace {

// What TranscriptWriter writes a line with.
constexpr CodingOptions transcriptCoding{DateCoding::iso8601};

void checkTranscriptLine(const AgentEvent& event) {
    std::string line;
    try {
        line = toJSONText(event, transcriptCoding);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "a decoded event writes as a transcript line");
    }
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a transcript line holds no line feed");
    AgentEvent back;
    try {
        back = AgentEvent::fromJSONLine(line, transcriptCoding);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), line.c_str());
        FUZZ_CHECK(false, "a decoded event's transcript line reads back");
    }
    FUZZ_CHECK(back == event, "a decoded event's transcript line reads back equal");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output = fuzz::text(data, size);
    ClaudeStreamDecoder decoder;
    std::uint64_t seq = 0;
    for (std::size_t start = 0; start <= output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::vector<ClaudeStreamDecoder::Decoded> decoded;
        try {
            decoded = decoder.decode(output.substr(start, end - start));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            FUZZ_CHECK(false, "the decoder never fails");
        }
        for (auto& d : decoded) {
            AgentEvent event{SessionID("9F1C2A3B-0000-4000-8000-000000000000"),
                             ++seq,
                             Date::fromReferenceSeconds(800000000),
                             BackendID::claudeCode,
                             std::move(d.nativeType),
                             std::move(d.kind)};
            checkTranscriptLine(event);
        }
        start = end + 1;
    }
    return 0;
}
