// JSONValue's parser and writers: any text that parses renders, in both forms, to text that
// parses back to an equal value, and rendering that value again gives the same bytes.

#include <string>

#include "FuzzSupport.h"
#include "MorvaneProtocol/JSONValue.h"

using namespace morvane;

namespace {

JSONValue reparse(const std::string& rendered, const char* what) {
    try {
        return JSONValue::parse(rendered);
    } catch (const JSONError&) {
        FUZZ_CHECK(false, what);
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JSONValue value;
    try {
        value = JSONValue::parse(fuzz::text(data, size));
    } catch (const JSONError&) {
        return 0;
    }
    const std::string canonical = value.canonicalString();
    const std::string pretty = value.prettyString();

    const JSONValue fromCanonical = reparse(canonical, "the canonical text parses");
    FUZZ_CHECK(fromCanonical == value, "the canonical text parses to an equal value");
    FUZZ_CHECK(fromCanonical.hash() == value.hash(), "equal values hash alike");
    FUZZ_CHECK(fromCanonical.canonicalString() == canonical, "the canonical text is stable");

    const JSONValue fromPretty = reparse(pretty, "the pretty text parses");
    FUZZ_CHECK(fromPretty == value, "the pretty text parses to an equal value");
    FUZZ_CHECK(fromPretty.canonicalString() == canonical, "the pretty text renders canonically the same");
    FUZZ_CHECK(fromPretty.prettyString() == pretty, "the pretty text is stable");
    return 0;
}
