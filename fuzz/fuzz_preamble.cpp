// The first frame of every accepted connection, read by the host before anything is proven:
// any bytes either decode to a preamble or raise the decoder's error, and a preamble that
// decodes writes bytes that decode back to an equal one.
//
// Input: the frame itself.

#include <exception>

#include "FuzzSupport.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/HandshakePreamble.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HandshakePreamble preamble;
    try {
        preamble = CBORDecoder().decode<HandshakePreamble>(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const auto written = CBOREncoder().encode(preamble);
    const auto again = CBORDecoder().decode<HandshakePreamble>(written);
    FUZZ_CHECK(again == preamble, "a decoded preamble round trips");
    FUZZ_CHECK(CBOREncoder().encode(again) == written, "a preamble's bytes are stable");
    return 0;
}
