/*
 * Fixes the text of token counts and elapsed times through tables of input and expected output,
 * with the edges of each range included.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/Session/TokenFormatting.h"

namespace morvane {
namespace {

TEST(TokenFormatting, ShortCountTruncatesToOneDecimalOfThousands) {
    // Digits are cut, not rounded: 1299 gives 1.2k and 999999 gives 999.9k. Negative counts stay
    // plain at any size shown, and thousands are the largest unit.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},       {999, "999"},     {-5, "-5"},         {-12000, "-12000"},
        {1000, "1.0k"}, {1050, "1.0k"},   {1234, "1.2k"},     {1299, "1.2k"},
        {1999, "1.9k"}, {12345, "12.3k"}, {999999, "999.9k"}, {1000000, "1000.0k"},
    };
    for (const auto& [n, expected] : cases)
        EXPECT_EQ(TokenFormatting::shortCount(n), expected) << n;
}

TEST(TokenFormatting, ElapsedUsesSecondsBelowAMinuteThenMinutesAndSeconds) {
    // The unit is chosen before rounding, so 59.96 stays in the seconds form and prints as 60.0s.
    // From 60 on the fraction is dropped: 61.99 gives 1m 01s.
    const std::vector<std::pair<double, std::string>> cases = {
        {-3, "0.0s"},
        {0, "0.0s"},
        {12.345, "12.3s"},
        {59.94, "59.9s"},
        {59.96, "60.0s"},
        {60, "1m 00s"},
        {61.99, "1m 01s"},
        {75.9, "1m 15s"},
        {7325, "122m 05s"}, // minutes never carry into hours
        {std::numeric_limits<double>::quiet_NaN(), "0.0s"},
        {-std::numeric_limits<double>::infinity(), "0.0s"},
    };
    for (const auto& [s, expected] : cases)
        EXPECT_EQ(TokenFormatting::elapsed(s), expected) << s;
}

} // namespace
} // namespace morvane
