/*
 * Checks that a JSON array or object is split into the texts of its direct parts, with nested
 * values left unsplit and numbers not normalised.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/JSONTextSpans.h"

namespace morvane {
namespace {

// Each part comes back exactly as written, whatever its kind and the spaces around it.
TEST(JSONTextSpans, ArrayElementsAndObjectMembersKeepTheirSpelling) {
    EXPECT_EQ(jsonArrayElementTexts("[]"), std::vector<std::string_view>{});
    // The bracket and brace inside strings must not close anything, and the escaped quote must not
    // end its string.
    EXPECT_EQ(
        jsonArrayElementTexts(" [ 1.0 , -2e3,true,null ,\"a]\\\"b\" ,{\"k\":[1,{\"x\":\"}\"}]} ,[ ] ] "),
        (std::vector<std::string_view>{"1.0", "-2e3", "true", "null", "\"a]\\\"b\"",
                                       "{\"k\":[1,{\"x\":\"}\"}]}", "[ ]"}));

    // The repeated key "a" is reported twice, in written order, and keys keep their quotes and
    // escapes.
    const std::vector<JSONMemberText> members =
        jsonObjectMemberTexts(" { \"a\" : 10 ,\"b\\\"c\":\"}\",\"d\":{\"e\":[]},\"a\":1.50} ");
    // Guards the indexing below.
    ASSERT_EQ(members.size(), 4u);
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"\"a\"", "10"}, {"\"b\\\"c\"", "\"}\""}, {"\"d\"", "{\"e\":[]}"}, {"\"a\"", "1.50"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(members[i].key, expected[i].first) << i;
        EXPECT_EQ(members[i].value, expected[i].second) << i;
    }
    EXPECT_TRUE(jsonObjectMemberTexts("{}").empty());
}

} // namespace
} // namespace morvane
