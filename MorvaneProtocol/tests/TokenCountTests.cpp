#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneProtocol/TokenCount.h"

namespace morvane {
namespace {

TEST(TokenCount, AbbreviatesByThousands) {
    struct Case {
        std::int64_t count;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {-5, "0"},
             {0, "0"},
             {999, "999"},
             {1000, "1K"},
             {1049, "1K"},
             {1050, "1.1K"}, // the double nearest 1.05 lies above it
             {1250, "1.2K"}, // one decimal, an exact tie to the even digit
             {1500, "1.5K"},
             {2100, "2.1K"},
             {12345, "12.3K"},
             {5000, "5K"},
             {999'949, "999.9K"},
             {999'950, "1M"}, // a figure that rounds up to the next unit takes it
             {999'999, "1M"},
             {1'000'000, "1M"},
             {2'000'000, "2M"},
             {999'949'999, "999.9M"},
             {999'950'000, "1B"},
             {999'999'999, "1B"},
             {1'234'567, "1.2M"},
             {3'000'000'000, "3B"},
             {3'250'000'000, "3.2B"},
             {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
             {std::numeric_limits<std::int64_t>::min(), "0"},
         })
        EXPECT_EQ(TokenCount::abbreviated(c.count), c.text) << c.count;
}

TEST(TokenCount, AdaptiveCandidatesOfferThreeThenTwoSignificantDigits) {
    struct Case {
        std::int64_t count;
        std::vector<std::string> texts;
    };
    for (const Case& c : std::vector<Case>{
             {-5, {"0"}},
             {0, {"0"}},
             {500, {"500"}},
             {999, {"999"}},
             {1000, {"1K"}},
             {1234, {"1.23K", "1.2K"}},
             {2000, {"2K"}},
             {2500, {"2.5K"}},         // trailing zeros go, and the full stop with them
             {9995, {"9.99K", "10K"}}, // the double nearest 9.995 lies below it
             {12345, {"12.3K", "12K"}},
             {99'950, {"100K"}},
             {123'456, {"123K"}},
             {999'999, {"1M"}}, // the lead 1000 moves both renderings on to millions
             {1'234'567, {"1.23M", "1.2M"}},
             {999'999'999, {"1B"}},
             {1'234'567'890, {"1.23B", "1.2B"}},
             {1'500'000'000'000, {"1500B"}}, // billions are never moved on
             {std::numeric_limits<std::int64_t>::max(), {"9223372037B"}},
         })
        EXPECT_EQ(TokenCount::adaptiveCandidates(c.count), c.texts) << c.count;
}

} // namespace
} // namespace morvane
