#include <gtest/gtest.h>

#include <map>
#include <string>

#include "MorvaneCore/Approval/TokenMatch.h"

namespace morvane {
namespace {

TEST(TokenMatch, ComparesWholeTokens) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true},    {"abc", "abd", false},
        {"abc", "ab", false},    {"ab", "abc", false},
        {"", "", true},          {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"\xff", "\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TokenMatch, FindsOnlyAnExactNonEmptyKey) {
    std::map<std::string, int, std::less<>> table{{"", 0}, {"token-a", 1}, {"token-b", 2}};
    EXPECT_EQ(findToken(table, "token-b")->second, 2);
    EXPECT_EQ(findToken(table, "token-"), table.end());
    EXPECT_EQ(findToken(table, "token-bb"), table.end());
    // A request without credentials never takes the handler registered under the empty key.
    EXPECT_EQ(findToken(table, ""), table.end());
}

} // namespace
} // namespace morvane
