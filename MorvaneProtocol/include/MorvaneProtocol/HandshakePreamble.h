#pragma once

// The plain first frame of every connection: which handshake follows and which device claims
// to open it. It carries no key material and proves nothing; the handshake after it does.

#include <cstdint>
#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// `pair`: XXpsk0 with the host's current pairing secret; `reconnect`: IK by a device the host
// paired before. Any other text fails to decode.
MORVANE_ENUM(HandshakeMode, pair, reconnect)

struct HandshakePreamble {
    // The only version of the opening sequence.
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t protocolVersion = currentVersion;
    HandshakeMode mode = HandshakeMode::reconnect;
    std::string deviceID; // the connecting device's host identifier (64 hexadecimal characters)
};
BOOST_DESCRIBE_STRUCT(HandshakePreamble, (), (protocolVersion, mode, deviceID))

} // namespace morvane
