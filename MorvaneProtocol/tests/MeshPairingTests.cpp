/*
 * Pins what a caller sees of a failed pairing: the sentence each error carries, which errors count
 * as equal, and the two time limits. The first test walks a table of errors against their expected
 * texts, the second compares errors with each other, the third reads the constants. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "MorvaneProtocol/MeshPairing.h"

namespace morvane {
namespace {

TEST(PeerPairErrorTests, EachCaseDescribesItselfWithItsSentence) {
    const struct {
        PeerPairError error;
        std::string description;
    } cases[] = {
        {PeerPairError::declined(std::string(MeshPairing::declinedMessage)), "pairing declined on the host"},
        {PeerPairError::declined("host is busy"), "host is busy"},
        {PeerPairError::invalidCode(), "That isn't a Morvane pairing code."},
        {PeerPairError::unsupportedTransport(),
         "This pairing code needs a connection method this build doesn't support yet."},
        {PeerPairError::noEndpoints(), "This pairing code has no connection details. Make sure remote access "
                                       "is on for the other computer."},
        {PeerPairError::unreachable(),
         "Couldn't reach the other computer. Check it's reachable and its pairing window is still open."},
        {PeerPairError::selfPairing(),
         "That's this computer's own pairing code \u2014 paste it on the other computer instead."},
        {PeerPairError::meshOffline(), "Turn on remote access first."},
    };
    for (const auto& c : cases) {
        // The same text has to come out of both accessors, so code that catches the error and only
        // calls what() still shows the full sentence.
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
    // An em dash with a space on each side, straight apostrophes: 81 characters in 83 bytes.
    EXPECT_EQ(PeerPairError::selfPairing().errorDescription().size(), 83u);
}

TEST(PeerPairErrorTests, DeclinedCompareByMessageAndNeverEqualAnotherCase) {
    EXPECT_EQ(PeerPairError::declined("a"), PeerPairError::declined("a"));
    EXPECT_NE(PeerPairError::declined("a"), PeerPairError::declined("b"));
    // An empty decline message is still a decline and does not turn into one of the cases that
    // carry no message.
    EXPECT_NE(PeerPairError::declined(""), PeerPairError::invalidCode());
    // This decline carries the very sentence that invalidCode() describes itself with, so equality
    // has to look at the case as well as the text.
    EXPECT_NE(PeerPairError::declined("That isn't a Morvane pairing code."), PeerPairError::invalidCode());
    EXPECT_EQ(PeerPairError::unreachable(), PeerPairError::unreachable());
    EXPECT_NE(PeerPairError::unreachable(), PeerPairError::noEndpoints());
}

TEST(MeshPairingTests, TimeLimits) {
    EXPECT_EQ(MeshPairing::handshakeTimeout, std::chrono::seconds(10));
    EXPECT_EQ(MeshPairing::pairTimeout, std::chrono::seconds(130));
}

} // namespace
} // namespace morvane
