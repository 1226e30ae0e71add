// The envelope's decoder, as a host reads a client's frame and a client a host's: any plaintext
// either fails with a parse or coding error or gives a message whose encoding is canonical ("t"
// first) and reads back to a message with the very same bytes.

#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/HostMsg.h"

using namespace morvane;

namespace {

template <class Message> void envelopeRoundTrip(std::span<const std::uint8_t> input) {
    Message message;
    try {
        message = CBORDecoder().decode<Message>(input);
    } catch (const CBORParseError&) {
        return;
    } catch (const CodingError&) {
        return;
    }
    const std::vector<std::uint8_t> written = CBOREncoder().encode(message);
    const CBORValue tree = CBORDecoder::parse(written);
    FUZZ_CHECK(tree.mapValue() && !tree.mapValue()->empty(), "a message is a map that is not empty");
    const CBORValue& firstKey = tree.mapValue()->front().first;
    FUZZ_CHECK(firstKey.textValue() && *firstKey.textValue() == "t", "\"t\" is the first key");
    Message back;
    try {
        back = CBORDecoder().decode<Message>(written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "what the envelope writes decodes");
    }
    FUZZ_CHECK(back.tag() == message.tag(), "a message reads back as its own case");
    FUZZ_CHECK(CBOREncoder().encode(back) == written, "a message reads back to the same bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    envelopeRoundTrip<ClientMsg>(input);
    envelopeRoundTrip<HostMsg>(input);
    return 0;
}
