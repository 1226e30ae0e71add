#pragma once

// A peer's refusal of a transcript fetch.

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

struct TranscriptUnavailable {
    // An open set of reasons coded as a bare string: a reason added by a newer peer still
    // decodes, so the refusal is understood as a refusal.
    class Reason : public Identifier<Reason> {
    public:
        using Identifier::Identifier;
        static Reason notHeld() { return Reason("notHeld"); }
        static Reason archived() { return Reason("archived"); }
        static Reason unsupportedFormat() { return Reason("unsupportedFormat"); }
        static Reason internalError() { return Reason("internalError"); }
    };

    std::string requestID;
    SessionID sessionID;
    Reason reason;
};
BOOST_DESCRIBE_STRUCT(TranscriptUnavailable, (), (requestID, sessionID, reason))

} // namespace morvane
