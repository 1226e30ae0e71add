// AgentEvent's coding: any JSON text that decodes as an event, in the date forms the system
// uses (seconds since 2001 on the wire, ISO 8601 in transcripts), writes (as the canonical tree
// text and as a streamed JSON line) to text that decodes to an equal event.

#include <string>

#include "FuzzSupport.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONCoding.h"

using namespace morvane;

namespace {

AgentEvent decodeWritten(const std::string& written, CodingOptions options, const char* what) {
    try {
        return fromJSONText<AgentEvent>(written, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, what);
    }
    return {};
}

// The ISO 8601 form keeps whole seconds, as the transcript format does: a fractional time read
// from elsewhere ("12:00:00.5Z") keeps its fraction in memory but is written as its second, so
// such an event passes when what it decodes to writes the same text.
constexpr bool isoKeepsWholeSeconds = true;

bool sameEvent(const AgentEvent& back, const AgentEvent& event, CodingOptions options) {
    if (back == event) return true;
    return isoKeepsWholeSeconds && options.dates == DateCoding::iso8601 &&
           toJSONText(back, options) == toJSONText(event, options);
}

void roundTrip(std::string_view input, CodingOptions options) {
    AgentEvent event;
    try {
        event = fromJSONText<AgentEvent>(input, options);
    } catch (const JSONError&) {
        return;
    } catch (const CodingError&) {
        return;
    }
    const std::string tree = toJSONText(event, options);
    const AgentEvent fromTree = decodeWritten(tree, options, "the canonical text decodes");
    FUZZ_CHECK(sameEvent(fromTree, event, options), "the canonical text decodes to an equal event");
    FUZZ_CHECK(toJSONText(fromTree, options) == tree, "the canonical text is stable");

    const std::string line = event.jsonLine(options);
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a JSON line holds no line feed");
    const AgentEvent fromLine = decodeWritten(line, options, "the JSON line decodes");
    FUZZ_CHECK(sameEvent(fromLine, event, options), "the JSON line decodes to an equal event");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    roundTrip(input, CodingOptions{});
    roundTrip(input, CodingOptions{DateCoding::iso8601});
    return 0;
}
