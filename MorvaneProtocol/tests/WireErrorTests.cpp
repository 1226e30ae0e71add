// The sync protocol's error record: what it must hold to be read, and that a code from a newer
// peer still gets its message through.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/WireError.h"
#include "ProtocolTestSupport.h"

namespace morvane {
namespace {

// Pins the text of each code, since that text is what a peer compares. Renaming an enumerator must
// not change it. The unrecognized code is left out because it is what other texts are read as.
TEST(WireErrorCoding, EveryCodeTravelsAsItsName) {
    const std::vector<std::pair<WireError::Code, std::string>> codes{
        {WireError::Code::unauthorized, "unauthorized"},
        {WireError::Code::unknownSession, "unknownSession"},
        {WireError::Code::alreadyResolved, "alreadyResolved"},
        {WireError::Code::unsupported, "unsupported"},
        {WireError::Code::backpressure, "backpressure"},
        {WireError::Code::protocolVersion, "protocolVersion"},
        {WireError::Code::channelMismatch, "channelMismatch"},
        {WireError::Code::malformed, "malformed"},
    };
    for (const auto& [code, text] : codes) {
        const WireError error(code, "why", SessionID("S-1"));
        const CBORValue tree = toCBOR(error);
        EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, "code")->textValue(), text);
        const WireError back = throughBytes<WireError>(tree);
        EXPECT_EQ(back, error) << text;
        EXPECT_EQ(back.code, code);
    }
}

TEST(WireErrorCoding, ACodeFromANewerPeerKeepsItsMessage) {
    // An error that fails to decode takes its whole message with it; the user would never see
    // why the host refused.
    for (const std::string text : {"quotaExceeded", "Unauthorized", ""}) {
        // Starts from a valid error and swaps only the code's text, so the message has to come
        // through beside a code that cannot be matched.
        const WireError back = fromCBOR<WireError>(
            with(toCBOR(WireError(WireError::Code::malformed, "Try later")), "code", CBORValue(text)));
        EXPECT_EQ(back.code, WireError::Code::unrecognized) << text;
        EXPECT_EQ(back.message, "Try later");
    }
}

// Tolerance covers unknown texts, not wrong shapes: a code that is missing, null or a number still
// fails. The session may be left out, but when present it must be text.
TEST(WireErrorCoding, UnreadableErrors) {
    const CBORValue tree =
        toCBOR(WireError(WireError::Code::unknownSession, "no such session", SessionID("S-1")));
    const std::vector<std::pair<std::string, CBORValue>> bad{
        {"no code", with(tree, "code", std::nullopt)},
        {"null code", with(tree, "code", CBORValue())},
        {"code as a number", with(tree, "code", CBORValue::integer(1))},
        {"no message", with(tree, "message", std::nullopt)},
        {"message as a number", with(tree, "message", CBORValue::integer(1))},
        {"session as a number", with(tree, "sessionID", CBORValue::integer(1))},
    };
    for (const auto& [what, value] : bad)
        EXPECT_THROW(fromCBOR<WireError>(value), CodingError) << what;
    // A null session reads as none; unknown keys are ignored.
    const WireError back =
        fromCBOR<WireError>(with(with(tree, "sessionID", CBORValue()), "retryAfter", CBORValue::integer(5)));
    EXPECT_FALSE(back.sessionID);
}

// Caught by reference to the base class, so the object keeps its full type and the cast can reach
// the code and session. what() gives the message alone, without the code's name.
TEST(WireError, IsRaisedAndCaughtAsAnErrorWithItsMessage) {
    try {
        throw WireError(WireError::Code::unsupported, "session is being moved to another Mac",
                        SessionID("S-2"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "session is being moved to another Mac");
        const auto* wire = dynamic_cast<const WireError*>(&e);
        // Stops here if the cast failed, before the pointer is read below.
        ASSERT_NE(wire, nullptr);
        EXPECT_EQ(wire->code, WireError::Code::unsupported);
        EXPECT_EQ(wire->sessionID, SessionID("S-2"));
    }
}

// The session passed in is used only when the failure carries no wire error of its own.
TEST(WireErrorForFailure, AWireErrorPassesUnchangedAndAnyOtherBecomesBackpressure) {
    const WireError raised(WireError::Code::unknownSession, "no such session", SessionID("S-1"));
    // The raised error keeps S-1; the S-9 passed in does not replace it.
    EXPECT_EQ(wireErrorForFailure(raised, SessionID("S-9")), raised);
    // Here what() becomes the message and S-9 the session, so the peer still learns the cause.
    EXPECT_EQ(wireErrorForFailure(std::runtime_error("disk full"), SessionID("S-9")),
              WireError(WireError::Code::backpressure, "disk full", SessionID("S-9")));
    EXPECT_EQ(wireErrorForFailure(std::runtime_error("disk full"), std::nullopt),
              WireError(WireError::Code::backpressure, "disk full"));
}

} // namespace
} // namespace morvane
