/*
 * Checks two halves of attachment handling: writing attachments as files below a worktree, and
 * carrying their paths through message text and back. The disk tests share a fixture that starts
 * each one with an empty worktree inside a temporary folder, so they can also look beside the
 * worktree for files that escaped it. They call materialize, then follow the returned relative
 * paths to read back what was stored. The message tests work on strings alone and need no fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../Session/SessionFileTestSupport.h"
#include "GitTestSupport.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace AM = AttachmentMaterializer;
using gittest::readFile;
using gittest::writeFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class Attachments : public gittest::GitTest {
protected:
    // The base SetUp runs first because worktree is derived from tmp. Keeping the worktree one
    // level below tmp leaves room for siblings such as "outside", which must stay untouched.
    void SetUp() override {
        GitTest::SetUp();
        worktree = tmp / "worktree";
        fs::create_directories(worktree);
    }

    // Only computes the path. Creating the folder is left to materialize, or to a test that plants
    // something else there.
    fs::path folder() const { return worktree / ".morvane" / "attachments"; }

    // Lists one level, without descending. Directory iteration has no specified order, so the
    // names are sorted to make comparisons with a fixed list repeatable. The directory must exist,
    // or the iterator throws.
    std::vector<std::string> listing(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The materialize error's text, or "" when it did not raise one.
    std::string materializeFailure(const std::vector<PendingAttachment>& attachments) const {
        // Only filesystem_error is turned into text; an exception of another type leaves the
        // helper and fails the test.
        try {
            AM::materialize(attachments, worktree.string());
        } catch (const fs::filesystem_error& e) {
            return e.what();
        }
        return {};
    }

    fs::path worktree;
};

TEST_F(Attachments, StoresEachFileUnderAPrefixedSafeNameInsideTheWorktree) {
    struct Case {
        std::string filename;
        std::string stored;
    };
    // With ".png" this name has 300 characters. The expected result keeps 116 of the stem plus the
    // 4 of the extension, 120 in all, so the cut comes out of the stem and the extension survives.
    const std::string longStem(296, 'a');
    const std::vector<Case> cases{
        {"", "attachment"},
        {".", "attachment"},
        {"..", "attachment"},
        {"...", "attachment"},
        {"../../x", "x"},
        {"../../etc/passwd", "passwd"},
        {"/", "_"},
        {"docs/sub/", "sub"},
        {"my photo (1).png", "my_photo_(1).png"},
        {"[draft]_v-2.tar.gz", "[draft]_v-2.tar.gz"},
        {"café Ünïcode.txt", "café_Ünïcode.txt"},
        {"\xF0\x9F\x98\x80.png", "_.png"}, // an emoji
        {"a\x01"
         "b\tc\n\x7F.txt",
         "a_b_c__.txt"},
        {"back\\slash:colon*.md", "back_slash_colon_.md"},
        {"..\\..\\evil", ".._.._evil"},
        {longStem + ".png", std::string(116, 'a') + ".png"},
    };
    std::vector<PendingAttachment> attachments;
    // Each file's data names its source, so contents swapped between two attachments would be
    // noticed.
    for (const auto& c : cases)
        attachments.push_back({c.filename, "data of " + c.filename});

    const auto paths = AM::materialize(attachments, worktree.string());

    // Must stop the test on a mismatch, since the loop indexes paths by the position of the case.
    ASSERT_EQ(paths.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("filename \"" + cases[i].filename + "\"");
        EXPECT_THAT(paths[i], MatchesRegex("\\.morvane/attachments/[0-9a-f]{8}-.+"));
        // The prefix differs from file to file, so the comparison is made on the name with the
        // prefix removed.
        EXPECT_EQ(AM::displayName(paths[i]), cases[i].stored);
        const fs::path file = worktree / paths[i];
        EXPECT_EQ(file.parent_path(), folder());
        EXPECT_EQ(readFile(file), attachments[i].data);
    }
    // Nothing landed anywhere else, and no temporary file was left behind.
    EXPECT_EQ(listing(folder()).size(), cases.size());
    // A "../../x" resolved from the attachments folder would land directly in the worktree and
    // show up here. Resolved from .morvane, "../../etc/passwd" would create the tmp/etc checked
    // next.
    EXPECT_EQ(listing(worktree), std::vector<std::string>{".morvane"});
    EXPECT_FALSE(fs::exists(tmp / "etc"));
}

TEST_F(Attachments, SameNamesGetDistinctFilesAndAnEmptyListMakesNothing) {
    // With nothing to store, not even the private folder may appear.
    EXPECT_TRUE(AM::materialize({}, worktree.string()).empty());
    EXPECT_FALSE(fs::exists(worktree / ".morvane"));

    // Both names are equal within one call, so only the prefix can keep the second file from
    // replacing the first. Paths come back in the order of the input.
    const auto paths = AM::materialize({{"a.txt", "one"}, {"a.txt", "two"}}, worktree.string());
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(readFile(worktree / paths[0]), "one");
    EXPECT_EQ(readFile(worktree / paths[1]), "two");

    // A later call adds to the folder it finds.
    const auto more = AM::materialize({{"b.txt", ""}}, worktree.string());
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(readFile(worktree / more[0]), "");
    EXPECT_EQ(listing(folder()).size(), 3u);
}

TEST_F(Attachments, NamesOfWideLettersAreCutToFitAFileName) {
    std::string wide;
    for (int i = 0; i < 130; ++i)
        wide += "\xE6\x96\x87"; // a CJK letter, three bytes
    // The name is 130 letters of three bytes plus ".txt", 394 bytes. A cut to 120 characters would
    // still leave 352 bytes, so the limit has to hold in bytes too.
    const auto paths = AM::materialize({{wide + ".txt", "x"}}, worktree.string());
    ASSERT_EQ(paths.size(), 1u);
    const std::string stored = fs::path(paths[0]).filename().string();
    EXPECT_LE(stored.size(), 255u);
    // A cut in the middle of a letter would leave stray bytes before the extension and fail this
    // check.
    EXPECT_TRUE(AM::displayName(paths[0]).ends_with("\xE6\x96\x87.txt"));
    EXPECT_EQ(readFile(worktree / paths[0]), "x");
}

TEST_F(Attachments, LinksPlantedInTheWorktreeMakeTheWriteFail) {
    const fs::path outside = tmp / "outside";
    // The link's target already contains an attachments folder, so a write that followed the link
    // would succeed and be seen.
    fs::create_directories(outside / "attachments");

    // The private folder itself is a link out of the worktree.
    fs::create_directory_symlink(outside, worktree / ".morvane");
    EXPECT_THAT(materializeFailure({{"a.txt", "secret"}}), HasSubstr("attachments folder"));
    EXPECT_TRUE(listing(outside / "attachments").empty());

    // The attachments folder is a link, to a folder or to a file.
    fs::remove(worktree / ".morvane");
    // Removing the link above leaves its target in place, so "outside" can be reused for the next
    // two cases.
    fs::create_directories(worktree / ".morvane");
    fs::create_directory_symlink(outside / "attachments", folder());
    EXPECT_THAT(materializeFailure({{"a.txt", "secret"}}), HasSubstr("attachments folder"));
    EXPECT_TRUE(listing(outside / "attachments").empty());

    fs::remove(folder());
    writeFile(outside / "file", "");
    fs::create_symlink(outside / "file", folder());
    EXPECT_THAT(materializeFailure({{"a.txt", "secret"}}), HasSubstr("attachments folder"));
    EXPECT_EQ(readFile(outside / "file"), "");

    // A plain file in the folder's place is no folder either.
    fs::remove(folder());
    writeFile(folder(), "");
    EXPECT_THAT(materializeFailure({{"a.txt", "secret"}}), HasSubstr("attachments folder"));
}

TEST_F(Attachments, AFailedWriteRaisesAndKeepsTheFilesWrittenBeforeIt) {
    std::vector<std::string> first;
    std::string error;
    {
        morvane::testing::FileSizeLimit limit(1024);
        first = AM::materialize({{"small.txt", "fits"}}, worktree.string());
        // next.txt is written before big.bin exceeds the 1024 byte limit with its 4096 bytes. The
        // call raises, yet next.txt remains, which gives two files together with small.txt.
        error = materializeFailure({{"next.txt", "fits too"}, {"big.bin", std::string(4096, 'x')}});
    }
    EXPECT_THAT(error, HasSubstr("cannot write the attachment"));
    EXPECT_THAT(error, HasSubstr("big.bin"));
    ASSERT_EQ(first.size(), 1u);
    // The earlier files stay; the failed one leaves no part of itself, under any name.
    const auto names = listing(folder());
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names)
        EXPECT_THAT(name, MatchesRegex("[0-9a-f]{8}-(small|next)\\.txt"));
}

TEST(AttachmentMessages, AugmentAndSplitAreInverses) {
    struct Case {
        std::string message;
        std::vector<std::string> paths;
        std::string augmented;
    };
    const std::string p1 = ".morvane/attachments/0123abcd-a.png";
    const std::string p2 = ".morvane/attachments/89efABCD-b.txt";
    const std::vector<Case> cases{
        {"", {p1}, "Please take a look at the attached file (in the working tree):\n- " + p1},
        {"",
         {p1, p2},
         "Please take a look at the attached files (in the working tree):\n- " + p1 + "\n- " + p2},
        {"Look", {p1}, "Look\n\nAttached file (in the working tree):\n- " + p1},
        {"Look at these",
         {p1, p2},
         "Look at these\n\nAttached files (in the working tree):\n- " + p1 + "\n- " + p2},
        {"  ", {p1}, "  \n\nAttached file (in the working tree):\n- " + p1},
        {"two\nlines", {p1}, "two\nlines\n\nAttached file (in the working tree):\n- " + p1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.augmented);
        EXPECT_EQ(AM::augment(c.message, c.paths), c.augmented);
        // Splits the expected text rather than augment's result, so an error in one function does
        // not hide or cause one in the other.
        const auto parts = AM::split(c.augmented);
        // A message of only blanks loses them, as trailing blank lines are dropped.
        EXPECT_EQ(parts.text, c.message == "  " ? "" : c.message);
        EXPECT_EQ(parts.attachmentPaths, c.paths);
    }
    EXPECT_EQ(AM::augment("hello", {}), "hello");
    // Blank lines between the text and the header are dropped, whatever their count.
    EXPECT_EQ(AM::split("hi\n \t\n\n\nAttached file (in the working tree):\n- " + p1),
              (AM::SplitMessage{"hi", {p1}}));
}

TEST(AttachmentMessages, SplitLeavesOtherMessagesWhole) {
    const std::string p = ".morvane/attachments/0123abcd-a.png";
    // Each entry misses the exact form in one way: a newline after the list, no header, an unknown
    // header, a space after the colon, or two spaces after the dash. One path outside the
    // attachments folder is enough to keep the whole list as text, whether it comes first or last.
    const std::vector<std::string> messages{
        "",
        "just text",
        "a list:\n- one\n- two",
        "ends with an empty line\n",
        "Attached file (in the working tree):\n- " + p + "\n",
        "- " + p,
        "- " + p + "\n- " + p,
        "Attached files (in the working tree):\n- " + p + "\n- src/main.cpp",
        "Attached files (in the working tree):\n- src/main.cpp\n- " + p,
        "Here you go:\n- " + p,
        "Attached file (in the working tree): \n- " + p,
        "text\n\nAttached file (in the working tree):\n-  " + p,
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message);
        EXPECT_EQ(AM::split(message), (AM::SplitMessage{message, {}}));
    }
}

TEST(AttachmentMessages, DisplayNameDropsOnlyAUniquePrefix) {
    // A prefix is eight hex digits of either case and a dash, with something after it. "0123abcd-"
    // stays whole because nothing would remain, "0123abcg-" has a letter that is not hex, and
    // "0123abc-" is one digit short. Folders and a trailing slash are dropped in any case.
    const std::vector<std::pair<std::string, std::string>> cases{
        {".morvane/attachments/0123abcd-report.pdf", "report.pdf"},
        {"/work/tree/.morvane/attachments/ABCDEF01-report.pdf", "report.pdf"},
        {"0123abcd-a", "a"},
        {"0123abcd-", "0123abcd-"},
        {"0123abcg-report.pdf", "0123abcg-report.pdf"},
        {"0123abcd_report.pdf", "0123abcd_report.pdf"},
        {"0123abc-report.pdf", "0123abc-report.pdf"},
        {"dir/plain.txt", "plain.txt"},
        {"dir/0123abcd-x.txt/", "x.txt"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(AM::displayName(path), name) << path;
}

} // namespace
} // namespace morvane
