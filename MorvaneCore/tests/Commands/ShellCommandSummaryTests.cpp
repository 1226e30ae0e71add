/*
 * Feeds shell lines to block(), which lists one step for each operation it recognises, and to
 * summary(), which picks the text of a single operation as the line's title. A step holds its
 * index, its text, a name such as "trash" and a flag that is true for deletions and false for the
 * git steps here. Both functions return nullopt when nothing is recognised. The last test runs
 * them on very long lines, unclosed quotes and odd bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Commands/ShellCommandSummary.h"

namespace morvane {
namespace {

namespace SCS = ShellCommandSummary;
using Step = SCS::Block::Step;

// A step's index counts steps, not segments: in "for f in *; do rm $f; done" the rm stands in the
// second segment and still gets 0. Prefixes such as sudo, "then" or LANG=C, and the folder part of
// the program, are dropped before the name is matched.
TEST(ShellCommandSummaryBlock, DescribesDeletionsAndGitOperations) {
    struct Case {
        std::string line;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"rm -rf build", {{0, "Delete build (recursive, forced)", "trash", true}}},
        {"rm notes.txt", {{0, "Delete notes.txt", "trash", true}}},
        {"rm a b c", {{0, "Delete 3 paths", "trash", true}}},
        {"rm -f", {{0, "Delete files (forced)", "trash", true}}},
        {"rm -Rv dir", {{0, "Delete dir (recursive)", "trash", true}}},
        {"rm --recursive --force x", {{0, "Delete x (recursive, forced)", "trash", true}}},
        {"rm -- -rf", {{0, "Delete -rf", "trash", true}}}, // the flag test stops at "--"
        {"rm -r -- x", {{0, "Delete x (recursive)", "trash", true}}},
        {"rm --force-all x", {{0, "Delete x", "trash", true}}}, // long flags are matched whole
        {"sudo /bin/rm -r dir", {{0, "Delete dir (recursive)", "trash", true}}},
        {"for f in *; do rm $f; done", {{0, "Delete $f", "trash", true}}},
        {"rmdir build", {{0, "Remove directory build", "trash", true}}},
        {"rmdir a b", {{0, "Remove directory 2 paths", "trash", true}}},
        {"/usr/bin/rmdir", {{0, "Remove directory files", "trash", true}}},
        {"git status && rm -rf build",
         {{0, "Check git status", "info.circle", false},
          {1, "Delete build (recursive, forced)", "trash", true}}},
        {"then /usr/local/bin/git push", {{0, "Push changes", "arrow.up.circle", false}}},
        {"LANG=C git --no-pager log | head", {{0, "Show recent commits", "list.bullet.rectangle", false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SCS::block(c.line), SCS::Block{c.steps}) << c.line;
}

// A program name counts only where a command begins and only as a whole, so an rm that echo
// prints, an rm inside a here-document body, xrm and rm.sh give no step.
TEST(ShellCommandSummaryBlock, IgnoresLinesWithNothingNotable) {
    for (const char* line : {"ls -la", "", "   ", ";;", "echo rm -rf /", "trim x", "git frobnicate",
                             "cat <<EOF\nrm -rf /\nEOF", "sudo", "FOO=1", "xrm -rf x", "rm.sh x"}) {
        EXPECT_EQ(SCS::block(line), std::nullopt) << line;
        EXPECT_EQ(SCS::summary(line), std::nullopt) << line;
    }
}

// Rank decides the title and position only breaks ties, so swapping the two commands of a tied
// line swaps its title.
TEST(ShellCommandSummarySummary, TitlesALineWithItsMostSalientOperation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"git status && rm -rf build", "Delete build (recursive, forced)"}, // 95 over 20
        {"git commit -m wip && rm -rf build", "Commit: wip"},               // 100 over 95
        {"rm x && git push", "Delete x"},                                   // 88 over 80
        {"rmdir build && git push", "Remove directory build"},              // a tie: the earlier
        {"git push && rmdir build", "Push changes"},
        {"rm a; rm -f b", "Delete b (forced)"},
        {"git commit -F - <<'EOF'\nAdd the thing\n\nMore\nEOF\nrm -rf tmp", "Commit: Add the thing"},
        // The line's standard-input text is its first here-document, whichever command it feeds.
        {"cat <<A\nx\nA\ngit commit -F - <<B\nsecond body\nB", "Commit: x"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(SCS::summary(line), expected) << line;
}

TEST(ShellCommandSummaryHostileInput, LargeAndMalformedLinesAreRead) {
    std::string manyCommits;
    for (int i = 0; i < 20000; ++i)
        manyCommits += "git commit -F -;rm -rf x;";
    const std::string line =
        manyCommits + " <<EOF\n" + std::string(1 << 19, ' ') + "\n" + std::string(1 << 19, 's') + "\nEOF";
    // The commits outrank the deletions and read the shared here-document. Its first line is 2^19
    // blanks, so the subject comes from the next line, cut from 2^19 characters to 60.
    EXPECT_EQ(SCS::summary(line), "Commit: " + std::string(60, 's'));
    const auto b = SCS::block(line);
    ASSERT_TRUE(b.has_value());
    // 20000 rounds of two commands give 40000 steps, the last with index 39999. What remains after
    // the final semicolon is blank once the here-document is gone, so it adds none.
    EXPECT_EQ(b->steps.size(), 40000u);
    EXPECT_EQ(b->steps.back(), (Step{39999, "Delete x (recursive, forced)", "trash", true}));

    std::string manyPaths = "rm";
    for (int i = 0; i < 100000; ++i)
        manyPaths += " p";
    EXPECT_EQ(SCS::summary(manyPaths), "Delete 100000 paths");

    EXPECT_EQ(SCS::summary("rm '\xFF\xFE"), "Delete \xFF\xFE");
    // The explicit length 6 keeps the NUL byte and the b, where a plain C string would end after
    // "rm a".
    EXPECT_EQ(SCS::summary(std::string("rm a\0b", 6)), "Delete " + std::string("a\0b", 3));
    // With no terminator the body runs to the end of the text, which leaves rm without a path.
    EXPECT_EQ(SCS::summary("rm <<EOF\n" + std::string(1 << 20, 'x')), "Delete files");
}

} // namespace
} // namespace morvane
