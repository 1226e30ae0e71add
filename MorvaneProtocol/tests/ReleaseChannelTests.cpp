// Which builds talk to each other, and how a refusal names them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ReleaseChannel.h"

namespace morvane {
namespace {

TEST(ReleaseChannel, CompatibleWhenEqualOrBothLocalOrCanary) {
    using C = ReleaseChannel;
    // The table is indexed by position in this list, so a new or moved channel needs its row and
    // its column changed together. Local and canary form one group; each other channel matches
    // only itself.
    const C order[] = {C::local, C::canary, C::beta, C::releaseCandidate, C::release};
    // Rows: this channel; columns: the other, in the order above.
    const bool table[5][5] = {
        {true, true, false, false, false},  {true, true, false, false, false},
        {false, false, true, false, false}, {false, false, false, true, false},
        {false, false, false, false, true},
    };
    for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 5; ++col)
            EXPECT_EQ(isCompatible(order[row], order[col]), table[row][col])
                << rawValue(order[row]) << " / " << rawValue(order[col]);
}

TEST(ReleaseChannel, RawTextsAreExactAndTheCandidateIsRc) {
    EXPECT_EQ(rawValue(ReleaseChannel::releaseCandidate), "rc");
    EXPECT_EQ(CBORDecoder().decode<ReleaseChannel>(CBOREncoder().encode(std::string("rc"))),
              ReleaseChannel::releaseCandidate);
    // Comparing the encoded bytes shows that a channel travels as a plain text string, with no
    // wrapper around it.
    EXPECT_EQ(CBOREncoder().encode(ReleaseChannel::releaseCandidate),
              CBOREncoder().encode(std::string("rc")));
    // Matching is exact: the enumerator's own name, a capital letter, an unknown word and empty
    // text are all refused. The raw lookup reports this as nullopt, the decoder as CodingError.
    for (const char* bad : {"releaseCandidate", "Beta", "dev", ""}) {
        EXPECT_EQ(releaseChannelFromRaw(bad), std::nullopt) << bad;
        EXPECT_THROW(CBORDecoder().decode<ReleaseChannel>(CBOREncoder().encode(std::string(bad))),
                     CodingError)
            << bad;
    }
    EXPECT_THROW(CBORDecoder().decode<ReleaseChannel>(CBOREncoder().encode(true)), CodingError);
}

TEST(ReleaseChannel, MismatchTextsNameBothChannelsByTheirRawText) {
    // In both messages the first argument is the other side's channel and the second is the
    // speaker's own.
    EXPECT_EQ(helloChannelMismatchMessage(ReleaseChannel::beta, ReleaseChannel::canary),
              "remote is a beta build; this host is canary");
    EXPECT_EQ(welcomeChannelMismatchMessage(ReleaseChannel::releaseCandidate, ReleaseChannel::beta),
              "host is rc build; this remote is beta");
}

} // namespace
} // namespace morvane
