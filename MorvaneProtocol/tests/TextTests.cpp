/*
 * Checks the text helpers against raw UTF-8 bytes: comparison, case mapping, repair, clipping and
 * trimming. Non-ASCII input is spelled as hex escapes, so the exact code points are fixed whatever
 * the editor does to the source.
 */
#include <gtest/gtest.h>

#include "MorvaneProtocol/Text.h"

using namespace morvane::text;

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81")); // precomposed vs combining accent
    EXPECT_FALSE(canonicallyEqual("Caf\xC3\xA9", "caf\xC3\xA9")); // case still counts
    EXPECT_FALSE(canonicallyEqual("abc", "abd"));
    EXPECT_TRUE(canonicallyEqual("", ""));
}

TEST(Text, FullLowercasing) {
    EXPECT_EQ(lowercased("Claude-OPUS"), "claude-opus");
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9"); // ÉTÉ
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87"); // İ → i + combining dot (full mapping)
}

TEST(Text, FullUppercasing) {
    EXPECT_EQ(uppercased("opus-4[1m]"), "OPUS-4[1M]");
    // The literal is split because a hex escape takes every hex digit after it, and "e" would be
    // read as part of \x9F.
    EXPECT_EQ(uppercased("stra\xC3\x9F"
                         "e"),
              "STRASSE"); // ß has no single upper-case letter
}

TEST(Text, RepairingUTF8) {
    EXPECT_EQ(repairedUTF8("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(repairedUTF8("a\xFF"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(repairedUTF8("x\xC3"), "x\xEF\xBF\xBD");      // cut off inside a sequence
    // ED A0 80 would decode to U+D800, which UTF-8 does not allow. Only the validity of the result
    // is checked, not how many replacement characters it holds.
    EXPECT_TRUE(isValidUTF8(repairedUTF8("\xED\xA0\x80"))); // an encoded surrogate
}

TEST(Text, GraphemesAndClipping) {
    // 18 bytes and five code points, two of them zero-width joiners, yet one character to the
    // reader.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // 👨‍👩‍👧
    EXPECT_EQ(graphemeCount(family), 1u);
    EXPECT_EQ(graphemeCount("e\xCC\x81x"), 2u);
    // The ellipsis counts toward the limit: 4 leaves three letters and the ellipsis, while a text
    // of exactly 4 stays whole.
    EXPECT_EQ(clipped("abcdef", 4), "abc\xE2\x80\xA6");
    EXPECT_EQ(clipped("abcd", 4), "abcd");
    EXPECT_EQ(clipped(family + family + family, 2), family + "\xE2\x80\xA6");
    EXPECT_EQ(prefixCharacters("e\xCC\x81xyz", 1), "e\xCC\x81");
}

TEST(Text, TrimAndValidity) {
    EXPECT_EQ(trimmed(" \t\n x y \xE2\x80\x83"), "x y"); // ends with an em space
    EXPECT_EQ(trimmed("   "), "");
    EXPECT_TRUE(isValidUTF8("h\xC3\xA9"));
    EXPECT_FALSE(isValidUTF8("\xC3"));
    EXPECT_FALSE(isValidUTF8("\xFF\xFE"));
}
