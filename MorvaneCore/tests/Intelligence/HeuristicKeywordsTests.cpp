#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"

namespace morvane {
namespace {

using HeuristicSummary::keywords;

TEST(HeuristicSummaryKeywords, TakesTheTitleThenTheDigestWithoutStopWordsOrRepeats) {
    struct Case {
        std::string title;
        std::string digest;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", "", 12, {}},
        {"Fix the CI build", "", 12, {"fix", "build"}},
        {"Parser rewrite", "The user asked: rewrite the PARSER module.", 12, {"parser", "rewrite", "module"}},
        // The limit cuts the list without reordering it, and 0 takes nothing.
        {"delta alpha charlie bravo", "echo", 3, {"delta", "alpha", "charlie"}},
        {"delta alpha", "", 0, {}},
        // Every stop word, whatever its case, and the words under three characters.
        {"The and for with into from its was were are then just that this all out any you your has have had",
         "Will NOT but can did does how what why when where which who user agent asked ran go ok",
         12,
         {}},
        // Words break at everything that is not a letter, mark or digit.
        {"don't foo_bar C++20 e-mail v2.1.0", "", 12, {"don", "foo", "bar", "mail"}},
        {"release 2026 build-42", "", 12, {"release", "2026", "build"}},
        // Characters, not bytes, are counted; letters of any script and their marks are kept.
        {"\u65e5\u672c \u65e5\u672c\u8a9e \u00c9clair Stra\u00dfe cafe\u0301",
         "",
         12,
         {"\u65e5\u672c\u8a9e", "\u00e9clair", "stra\u00dfe", "cafe\u0301"}},
        {"\u00c9t\u00e9", "", 12, {"\u00e9t\u00e9"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keywords(c.title, c.digest, c.limit), c.expected) << c.title << " | " << c.digest;
}

TEST(HeuristicSummaryKeywords, ReadsADigestAsTheStoreBuildsIt) {
    const std::string digest =
        "The user's requests so far (each is a task to account for):\n"
        "- add dark mode\n"
        "Across the whole session the agent has: edited 2 files (Theme.swift, App.swift).\n"
        "\n"
        "Most recent request: add dark mode";
    EXPECT_EQ(keywords("Dark mode", digest, 12),
              (std::vector<std::string>{"dark", "mode", "requests", "far", "each", "task", "account", "add",
                                        "across", "whole", "session", "edited"}));
}

} // namespace
} // namespace morvane
