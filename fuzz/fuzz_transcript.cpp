// The transcript reader: any file either fails to read with one of the reader's documented
// errors or reads as a header and events that, written to a new transcript, read back equal.

#include <fstream>

#include "FuzzSupport.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/JSONValue.h"

using namespace morvane;

namespace {

// The ISO 8601 form keeps whole seconds, as the transcript format does: a fractional time read
// from elsewhere ("12:00:00.5Z") keeps its fraction in memory but is written as its second, so
// such contents passes when what it decodes to writes the same text.
constexpr bool isoKeepsWholeSeconds = true;

constexpr CodingOptions transcriptCoding{DateCoding::iso8601};

bool sameLines(const TranscriptReader::Contents& a, const TranscriptReader::Contents& b) {
    if (a.header.encodedLine() != b.header.encodedLine() || a.events.size() != b.events.size()) return false;
    for (std::size_t i = 0; i < a.events.size(); ++i)
        if (toJSONText(a.events[i], transcriptCoding) != toJSONText(b.events[i], transcriptCoding))
            return false;
    return true;
}

bool sameContents(const TranscriptReader::Contents& a, const TranscriptReader::Contents& b) {
    if (a.header == b.header && a.events == b.events) return true;
    return isoKeepsWholeSeconds && sameLines(a, b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = fuzz::scratchFolder() / "input" / "transcript.jsonl";
    const std::filesystem::path output = fuzz::scratchFolder() / "output" / "transcript.jsonl";
    std::filesystem::create_directories(input.parent_path());
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    TranscriptReader::Contents contents;
    try {
        contents = TranscriptReader(input).read();
    } catch (const JSONError&) {
        return 0;
    } catch (const CodingError&) {
        return 0;
    } catch (const TranscriptCorruptError&) {
        return 0;
    }

    try {
        TranscriptWriter writer(output, contents.header);
        for (const AgentEvent& event : contents.events)
            writer.appendVerbatim(event);
        writer.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "what the reader returns can be written");
    }
    TranscriptReader::Contents back;
    try {
        back = TranscriptReader(output).read();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "a written transcript reads back");
    }
    FUZZ_CHECK(sameContents(back, contents), "a written transcript reads back equal");
    return 0;
}
