/*
 * Checks generated names against the word tables they are drawn from, and isGenerated against
 * titles written by hand. Generated names are also taken apart here, because the recogniser looks
 * only at shape and would accept words from outside the tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "MorvaneCore/Session/RandomName.h"

namespace morvane {
namespace {

bool inTable(const auto& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

TEST(RandomName, GeneratedNamesHaveTheirShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = RandomName::generate();
        ASSERT_TRUE(RandomName::isGenerated(name)) << name;
        const std::size_t a = name.find('-');
        const std::size_t b = name.find('-', a + 1);
        const std::size_t c = name.find('-', b + 1);
        // isGenerated also accepts three words without a suffix, so the third dash needs its own
        // check before the slices below rely on it.
        ASSERT_NE(c, std::string::npos) << name;
        EXPECT_TRUE(inTable(RandomName::adjectives, std::string_view(name).substr(0, a))) << name;
        EXPECT_TRUE(inTable(RandomName::textures, std::string_view(name).substr(a + 1, b - a - 1))) << name;
        EXPECT_TRUE(inTable(RandomName::animals, std::string_view(name).substr(b + 1, c - b - 1))) << name;
        // For "calm-river-otter-Ab1z" the dashes sit at 4, 10 and 16, and 21 - 16 - 1 = 4.
        EXPECT_EQ(name.size() - c - 1, 4u) << name;
        seen.insert(name);
    }
    // Tolerates up to nine repeats in 200 draws, since random names may collide.
    EXPECT_GT(seen.size(), 190u) << "names are drawn, not fixed";
}

TEST(RandomName, RecognisingGeneratedTitles) {
    const std::pair<const char*, bool> rows[] = {
        {"calm-river-otter", true},
        {"calm-river-otter-Ab1z", true},
        {"Calm-river-otter", false},
        {"calm-river-otter-ab1", false},
        {"calm-river-otter-ab1_", false},
        {"calm--otter", false},
        {"my-new-feature", true},
        {"-calm-river-otter", false},
        {"calm-river-otter-", false},
        {"calm-river", false},
        {"calm-river-otter-Ab1z-x", false},
        {"", false},
        {"calm-river-\xC3\xA9t\xC3\xA9", false},
    };
    for (const auto& [title, expected] : rows)
        EXPECT_EQ(RandomName::isGenerated(title), expected) << title;
}

} // namespace
} // namespace morvane
