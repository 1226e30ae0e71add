/*
 * Checks the wording and look of the banner a chat shows while other chats hold files it needs.
 * content combines a wait record with the deadlock flag, and its sentences contain the same lists
 * that fileList and holderList produce on their own. The flag changes the title, symbol,
 * explanation, tint and opacities together, while the release buttons follow from the holders
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneAppRules/LockContentionBannerRules.h"

namespace morvane {
namespace {

namespace lockBannerRules = LockContentionBannerRules;
using Holder = lockBannerRules::LockWaitInfo::Holder;

// Takes both lists by value and moves them into the record, so callers can pass braced lists
// directly.
lockBannerRules::LockWaitInfo waitFor(std::vector<std::string> files, std::vector<Holder> holders) {
    lockBannerRules::LockWaitInfo wait;
    wait.files = std::move(files);
    wait.holders = std::move(holders);
    return wait;
}

TEST(LockContentionBannerRules, TheFileListNamesThreePathsAndCountsTheRest) {
    struct Case {
        std::vector<std::string> files;
        const char* expected;
    };
    // Three paths are the limit. Five files name a, b and c and leave 5 - 3 = 2 for the count;
    // exactly three add no suffix.
    const Case cases[] = {
        {{}, ""},
        {{"src/a.c"}, "src/a.c"},
        {{"a", "b", "c"}, "a, b, c"},
        {{"a", "b", "c", "d"}, "a, b, c, +1 more"},
        {{"a", "b", "c", "d", "e"}, "a, b, c, +2 more"},
        // A comma inside a path is the path's own: nothing is split or quoted.
        {{"docs/a, b.md", "x"}, "docs/a, b.md, x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lockBannerRules::fileList(c.files), c.expected) << c.files.size() << " files";
}

TEST(LockContentionBannerRules, HoldersAreQuotedAsTheyAreTitledAndNoneIsAnotherActiveChat) {
    EXPECT_EQ(lockBannerRules::holderList({}), "another active chat");
    // Titles are wrapped in curly quotes and joined by commas, in the order given; the session IDs
    // do not appear in the text.
    EXPECT_EQ(lockBannerRules::holderList({{SessionID("a"), "Alpha"}, {SessionID("b"), "Beta"}}),
              "\u201cAlpha\u201d, \u201cBeta\u201d");
    // Quotes already inside a title are neither escaped nor changed, so a title ending in a curly
    // quote shows two in a row.
    EXPECT_EQ(lockBannerRules::holderList({{SessionID("q"), "Fix \"the\" \u201cparser\u201d"}}),
              "\u201cFix \"the\" \u201cparser\u201d\u201d");
    EXPECT_EQ(lockBannerRules::releaseTitle("Say \"hi\""), "Release \u201cSay \"hi\"\u201d\u2019s locks");
}

TEST(LockContentionBannerRules, AWaitAndADeadlockDifferInWordsSymbolAndColours) {
    const lockBannerRules::LockWaitInfo wait =
        waitFor({"src/a.c", "src/b.c"}, {{SessionID("a"), "Alpha"}, {SessionID("b"), "Beta"}});
    struct Case {
        bool deadlocked;
        const char* title;
        std::string_view symbol;
        const char* explanation;
        lockBannerRules::Tint tint;
        double fill, stroke;
    };
    // The two rows share one wait, so every difference between them comes from the flag. Note the
    // order: a plain wait names the files before the holders, a deadlock the holders before the
    // files.
    const Case cases[] = {
        {false, "Waiting for file access", "hourglass",
         "src/a.c, src/b.c is held by \u201cAlpha\u201d, \u201cBeta\u201d. This chat resumes automatically "
         "when "
         "that work lands.",
         lockBannerRules::Tint::primary, 0.04, 0.08},
        {true, "Deadlocked on file locks", "exclamationmark.triangle.fill",
         "This chat and \u201cAlpha\u201d, \u201cBeta\u201d each hold a file the other needs (src/a.c, "
         "src/b.c) "
         "\u2014 neither can proceed until one releases.",
         lockBannerRules::Tint::attention, 0.08, 0.35},
    };
    for (const Case& c : cases) {
        const lockBannerRules::Content content = lockBannerRules::content(wait, c.deadlocked);
        EXPECT_EQ(content.title, c.title);
        EXPECT_EQ(content.symbol, c.symbol);
        EXPECT_EQ(content.attentionTitle, c.deadlocked);
        EXPECT_EQ(content.explanation, c.explanation);
        EXPECT_EQ(content.tint, c.tint);
        EXPECT_DOUBLE_EQ(content.fillOpacity, c.fill);
        EXPECT_DOUBLE_EQ(content.strokeOpacity, c.stroke);
        // The count has to be asserted before the indexing below, since a shorter list would be
        // read past its end.
        ASSERT_EQ(content.releases.size(), 2u) << "one button per holder, in order";
        EXPECT_EQ(content.releases[0].sessionID, SessionID("a"));
        EXPECT_EQ(content.releases[1].sessionID, SessionID("b"));
    }
}

TEST(LockContentionBannerRules, AWaitWithoutHoldersOrFilesStillReadsAndOffersNoRelease) {
    // With no holders the sentence uses the general phrase in place of names, and there is no
    // session to offer a release for.
    const lockBannerRules::Content noHolders = lockBannerRules::content(waitFor({"README"}, {}), false);
    EXPECT_EQ(noHolders.explanation,
              "README is held by another active chat. This chat resumes automatically when that work lands.");
    EXPECT_TRUE(noHolders.releases.empty());
    // An empty file list has no substitute phrase, unlike an empty holder list: the parentheses
    // remain with nothing between them.
    const lockBannerRules::Content noFiles = lockBannerRules::content(waitFor({}, {}), true);
    EXPECT_EQ(
        noFiles.explanation,
        "This chat and another active chat each hold a file the other needs () \u2014 neither can proceed "
        "until one releases.");
}

} // namespace
} // namespace morvane
