// SecureSession's frame open: arbitrary bytes from the network never open, never move the
// receiving counter and fail as an authentication failure (so the connection is ended); the
// same bytes sealed as a payload open back unchanged, and any one-byte change of that sealed
// frame is refused without costing the genuine frame its turn.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneProtocol/SecureSession.h"

using namespace morvane;

namespace {

CipherState fuzzCipher(std::uint8_t fill) {
    CipherState cipher;
    cipher.key = NoiseKey{};
    cipher.key->fill(fill);
    return cipher;
}

NoiseError::Kind openFailure(SecureSession& session, const std::vector<std::uint8_t>& frame) {
    const std::uint64_t before = session.recv.nonce;
    try {
        session.openBytes(frame);
    } catch (const NoiseError& error) {
        FUZZ_CHECK(session.recv.nonce == before, "a refused frame leaves the counter");
        FUZZ_CHECK(SecureSession::isAuthenticationFailure(error),
                   "a refused frame is an authentication failure");
        return error.kind();
    }
    FUZZ_CHECK(false, "a frame nobody sealed opened");
    return NoiseError::Kind::unexpectedToken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    SecureSession sender(fuzzCipher(0x42), fuzzCipher(0x24), {}, {});
    SecureSession receiver(fuzzCipher(0x24), fuzzCipher(0x42), {}, {});

    const NoiseError::Kind kind = openFailure(receiver, input);
    FUZZ_CHECK(kind == (size < CipherState::tagSize ? NoiseError::Kind::messageTooShort
                                                    : NoiseError::Kind::decryptFailed),
               "short frames are too short, others fail their tag");

    const std::vector<std::uint8_t> sealed = sender.sealBytes(input);
    FUZZ_CHECK(sealed.size() == size + CipherState::tagSize, "a sealed frame is the payload plus the tag");
    auto altered = sealed;
    altered[size % altered.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
    openFailure(receiver, altered);
    FUZZ_CHECK(receiver.openBytes(sealed) == input, "the genuine frame still opens, unchanged");
    FUZZ_CHECK(receiver.recv.nonce == 1, "one frame opened, one step");

    // A sealed payload that is no record is a decoding failure, which the connection survives.
    const std::vector<std::uint8_t> again = sender.sealBytes(input);
    try {
        receiver.open<std::string>(again);
    } catch (const std::exception& error) {
        FUZZ_CHECK(!SecureSession::isAuthenticationFailure(error),
                   "a decoding failure is no authentication failure");
    }
    FUZZ_CHECK(receiver.recv.nonce == 2, "a decoding failure keeps both ends in step");
    return 0;
}
