#pragma once

// The one error record of the sync protocol: what a host answers when it refuses or fails a
// request, and what the host's handlers and the client's connection raise, so that an error
// raised deep inside an operation reaches the peer unchanged.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class WireError : public std::exception {
public:
    // `unrecognized` is never sent: it is what a code from a newer peer reads as, so that its
    // error still reaches the user instead of failing the whole message.
    MORVANE_NESTED_ENUM(Code, unauthorized, unknownSession, alreadyResolved, unsupported, backpressure,
                        protocolVersion, channelMismatch, malformed, unrecognized)

    Code code = Code::malformed;
    std::string message; // shown to the user unchanged, in English
    std::optional<SessionID> sessionID;

    WireError() = default;
    WireError(Code code, std::string message, std::optional<SessionID> sessionID = std::nullopt)
        : code(code), message(std::move(message)), sessionID(std::move(sessionID)) {}

    const char* what() const noexcept override { return message.c_str(); }
};
BOOST_DESCRIBE_STRUCT(WireError, (), (code, message, sessionID))

// What a peer is told of a failed request about one chat: a WireError as it was raised, any
// other failure as `backpressure` with the failure's own description and the chat.
WireError wireErrorForFailure(const std::exception& failure, std::optional<SessionID> sessionID);

// A code is its raw text; one this build does not know reads as `unrecognized` (the framework's
// enumerations fail on an unknown text, which would make the error itself unreadable).
template <> struct CustomCoding<WireError::Code> {
    template <class V> static V encode(const Encoder<V>&, WireError::Code code) {
        return CodingFormat<V>::text(std::string(rawValue(code)));
    }
    template <class V> static WireError::Code decode(const Decoder<V>&, const V& v) {
        const std::string* text = CodingFormat<V>::readText(v);
        if (!text)
            throw CodingError(CodingError::Kind::typeMismatch,
                              "Expected to decode String but found another type instead.");
        return enumFromRaw<WireError::Code>(*text).value_or(WireError::Code::unrecognized);
    }
};

} // namespace morvane
