// The pairing code a user pastes: any text either reads as a payload or raises (the
// secure-channel error for text that is no code, the decoder's error for bytes that are no
// payload), and a payload that reads gives a text that reads back equal.
//
// Input: the text.

#include <exception>

#include "FuzzSupport.h"
#include "MorvaneProtocol/PairingPayload.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairingPayload payload;
    try {
        payload = PairingPayload::fromQRString(fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const std::string text = payload.qrString();
    FUZZ_CHECK(text.rfind(PairingPayload::qrPrefix, 0) == 0, "a code starts with its prefix");
    FUZZ_CHECK(text.find_first_of("+/=", PairingPayload::qrPrefix.size()) == std::string::npos,
               "a code is unpadded base64url");
    FUZZ_CHECK(PairingPayload::fromQRString(text) == payload, "a code reads back equal");
    (void)payload.transportHint();
    return 0;
}
