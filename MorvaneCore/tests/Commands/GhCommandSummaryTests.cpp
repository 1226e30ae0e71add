/*
 * Checks how GhCommandSummary::classify turns the words of a gh command into an operation with a
 * kind, a label and a symbol, or into nothing. The first two tests walk tables: one of commands
 * that change something, the other of reads, incomplete commands and unknown words. The last two
 * build their input in code to check where long titles are cut and that very long word lists are
 * read to the end. The tests share no state, so each row stands alone and can be added or removed
 * freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/GhCommandSummary.h"

namespace morvane {
namespace {

using GhCommandSummary::ObservedGhOp;
using testing::Words;

// A row holds the input and the three expected strings. The two booleans of the result are not
// stored here, because the loop that reads the rows can derive them.
struct GhOpCase {
    Words argv;
    std::string kind;
    std::string label;
    std::string symbol;
};

// The rows also fix which words may come before the group word. A path ending in gh, sudo with an
// assignment such as GH_TOKEN=x, and no gh at all are accepted, so {"pr", "reopen", "9"} gives the
// same kind of result as a full command.
TEST(GhCommandSummaryClassify, ClassifiesChangingOperations) {
    // A number reaches the label only from a word made of digits alone. "#12" and an issue URL
    // therefore give plain "Close issue", while an empty word is passed over and non-ASCII digits
    // count. A flag's value must not be taken for the number: in {"pr", "comment", "-b", "12",
    // "8"} the 12 belongs to -b, so the label ends in #8. For api, -f or --input without a method
    // means POST, and a method given in lower case is shown in capitals.
    const std::vector<GhOpCase> cases = {
        {{"gh", "pr", "merge", "42", "--squash"},
         "pr.merge",
         "Merge pull request #42",
         "arrow.triangle.merge"},
        {{"gh", "pr", "merge", "--squash"}, "pr.merge", "Merge pull request", "arrow.triangle.merge"},
        // The value of -R is not the number, wherever the flag stands.
        {{"gh", "pr", "merge", "-R", "owner/repo", "7"},
         "pr.merge",
         "Merge pull request #7",
         "arrow.triangle.merge"},
        {{"gh", "-R", "owner/repo", "pr", "merge", "7"},
         "pr.merge",
         "Merge pull request #7",
         "arrow.triangle.merge"},
        {{"gh", "--repo", "o/r", "--verbose", "pr", "close", "3"},
         "pr.close",
         "Close pull request #3",
         "xmark.circle"},
        {{"pr", "reopen", "9"}, "pr.reopen", "Reopen pull request #9", "arrow.uturn.backward.circle"},
        {{"gh", "pr", "ready"}, "pr.ready", "Mark pull request ready", "checkmark.circle"},
        {{"gh", "pr", "edit", "5", "-t", "x"}, "pr.edit", "Edit pull request #5", "pencil"},
        {{"gh", "pr", "comment", "-b", "12", "8"}, "pr.comment", "Comment on pull request #8", "text.bubble"},
        {{"gh", "pr", "review", "--approve", "11"},
         "pr.review",
         "Review pull request #11",
         "checkmark.bubble"},
        {{"gh", "pr", "create", "--fill"}, "pr.create", "Open a pull request", "arrow.triangle.branch"},
        {{"gh", "pr", "create", "--title=Fix login", "-b", "x"},
         "pr.create",
         "Open PR: Fix login",
         "arrow.triangle.branch"},
        {{"gh", "issue", "create", "-t", "Crash on start"},
         "issue.create",
         "Open issue: Crash on start",
         "exclamationmark.circle"},
        {{"gh", "issue", "create"}, "issue.create", "Open an issue", "exclamationmark.circle"},
        {{"gh", "issue", "close", "7"}, "issue.close", "Close issue #7", "xmark.circle"},
        {{"gh", "issue", "close", "https://example.invalid/o/r/issues/7"},
         "issue.close",
         "Close issue",
         "xmark.circle"},
        {{"gh", "issue", "close", "#12"}, "issue.close", "Close issue", "xmark.circle"},
        {{"gh", "issue", "close", "", "١٢"}, "issue.close", "Close issue #١٢", "xmark.circle"},
        {{"gh", "issue", "reopen", "1"}, "issue.reopen", "Reopen issue #1", "arrow.uturn.backward.circle"},
        {{"gh", "issue", "edit", "2", "-l", "3"}, "issue.edit", "Edit issue #2", "pencil"},
        {{"gh", "issue", "comment", "4"}, "issue.comment", "Comment on issue #4", "text.bubble"},
        {{"gh", "issue", "delete", "5", "--yes"}, "issue.delete", "Delete issue #5", "trash"},
        {{"gh", "issue", "transfer", "6", "o/other"},
         "issue.transfer",
         "Transfer issue #6",
         "arrow.right.circle"},
        {{"/opt/homebrew/bin/gh", "release", "create", "2.4.0", "--notes", "x"},
         "release.create",
         "Create release 2.4.0",
         "tag"},
        {{"gh", "release", "create", "--notes", "x"}, "release.create", "Create a release", "tag"},
        {{"release", "upload", "2.4.0", "app.tar.gz"},
         "release.upload",
         "Upload assets to release 2.4.0",
         "arrow.up.doc"},
        {{"gh", "release", "delete", "v1"}, "release.delete", "Delete release v1", "trash"},
        {{"gh", "release", "edit"}, "release.edit", "Edit release", "pencil"},
        {{"gh", "release", "delete-asset", "v1", "a.zip"},
         "release.delete-asset",
         "Delete a release asset",
         "trash"},
        {{"gh", "repo", "create", "o/new", "--private"},
         "repo.create",
         "Create repository o/new",
         "folder.badge.plus"},
        {{"gh", "repo", "create"}, "repo.create", "Create a repository", "folder.badge.plus"},
        {{"gh", "repo", "delete", "o/old", "--yes"}, "repo.delete", "Delete repository o/old", "trash"},
        {{"gh", "repo", "fork"}, "repo.fork", "Fork repository", "tuningfork"},
        {{"gh", "repo", "rename", "newname"}, "repo.rename", "Rename repository", "pencil"},
        {{"gh", "repo", "edit", "--visibility", "public"}, "repo.edit", "Edit repository settings", "pencil"},
        {{"gh", "repo", "archive", "o/r"}, "repo.archive", "Archive repository o/r", "archivebox"},
        {{"gh", "repo", "unarchive"}, "repo.unarchive", "Unarchive repository", "archivebox"},
        {{"gh", "repo", "sync", "o/r"}, "repo.sync", "Sync repository o/r", "arrow.triangle.2.circlepath"},
        {{"gh", "secret", "remove", "NAME"}, "secret.remove", "Delete a secret", "key"},
        {{"gh", "secret", "set", "NAME"}, "secret.set", "Set a secret", "key"},
        {{"gh", "variable", "delete", "V"}, "variable.delete", "Delete a variable", "character.textbox"},
        {{"gh", "workflow", "run", "ci"}, "workflow.run", "Run a workflow", "play.circle"},
        {{"gh", "run", "rerun", "123"}, "run.rerun", "Re-run a workflow run", "arrow.clockwise"},
        {{"gh", "gist", "rename", "id", "a", "b"}, "gist.rename", "Rename a gist file", "doc.text"},
        {{"gh", "label", "clone", "o/src"}, "label.clone", "Clone labels", "tag"},
        {{"gh", "cache", "delete", "--all"}, "cache.delete", "Delete a cache", "trash"},
        {{"gh", "ssh-key", "add", "k.pub"}, "ssh-key.add", "Add an SSH key", "key"},
        {{"gh", "gpg-key", "delete", "ABC"}, "gpg-key.delete", "Delete a GPG key", "key"},
        {{"gh", "api", "repos/o/r/issues", "-f", "title=x"},
         "api",
         "GitHub API POST repos/o/r/issues",
         "network"},
        {{"gh", "api", "-X", "delete", "repos/o/r/x"}, "api", "GitHub API DELETE repos/o/r/x", "network"},
        {{"gh", "api", "--method=patch", "repos/o/r"}, "api", "GitHub API PATCH repos/o/r", "network"},
        {{"gh", "api", "--input", "body.json"}, "api", "GitHub API POST", "network"},
        {{"sudo", "GH_TOKEN=x", "gh", "pr", "merge", "1"},
         "pr.merge",
         "Merge pull request #1",
         "arrow.triangle.merge"},
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so without this trace a failure would not tell
        // which argv caused it.
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const auto got = GhCommandSummary::classify(c.argv);
        // This has to be an ASSERT: the next line dereferences the result, which must not happen
        // when it is empty. The price is that the first unclassified row ends the test and later
        // rows go unchecked.
        ASSERT_TRUE(got.has_value());
        // The fourth value is true for each row, since the table lists only operations that change
        // something. The fifth is true for pr.merge alone, so closing or deleting must not set it.
        EXPECT_EQ(*got, (ObservedGhOp{c.kind, c.label, c.symbol, true, c.kind == "pr.merge"}));
    }
}

// An empty result covers several cases at once: no words, a group without an action, an action
// that only reads, and words that match only in another case ("PR") or as a prefix ("ghx").
TEST(GhCommandSummaryClassify, ReadsAndUnknownWordsGiveNothing) {
    // The api row with -X GET and -f is the counterpart of the POST row in the table above: a
    // field alone implies POST, but an explicit GET wins and makes the call a read. A lone -R and
    // "-R o/r" both use up the words without reaching a group.
    const std::vector<Words> cases = {
        {},
        {"gh"},
        {"gh", "--help"},
        {"gh", "-R"},
        {"gh", "-R", "o/r"},
        {"gh", "pr"},
        {"gh", "pr", "view", "12"},
        {"gh", "pr", "list"},
        {"gh", "pr", "checkout", "12"},
        {"gh", "repo", "clone", "x"},
        {"gh", "repo", "view"},
        {"gh", "issue", "list"},
        {"gh", "workflow", "view", "ci"},
        {"gh", "secret", "list"},
        {"gh", "api", "repos/o/r"},
        {"gh", "api", "-X", "GET", "repos/o/r", "-f", "q=1"},
        {"gh", "api", "-X", "HEAD", "repos/o/r"},
        {"gh", "PR", "merge", "1"},
        {"gh", "auth", "login"},
        {"ghx", "pr", "merge", "1"},
        {"gh", "", ""},
        {"\"", "'", "pr"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        EXPECT_EQ(GhCommandSummary::classify(argv), std::nullopt);
    }
}

TEST(GhCommandSummaryClassify, TitlesAreCutAtAWordWithinSixtyCharacters) {
    // The first 60 characters of this title end exactly after "queued". The cut still goes back to
    // the last space inside them, so "queued" is dropped and 53 characters remain, ending in
    // "are".
    const std::string title = "Refactor the session controller so that approvals are queued per chat "
                              "and never lost";
    // Guards the input itself: if someone shortened the title below the limit, the expectations
    // that follow would no longer exercise the cut.
    ASSERT_GT(title.size(), 80u);
    const auto pr = GhCommandSummary::classify(Words{"gh", "pr", "create", "-t", title});
    ASSERT_TRUE(pr.has_value());
    EXPECT_EQ(pr->label, "Open PR: Refactor the session controller so that approvals are");

    // A title without spaces is cut at the limit itself.
    const auto issue =
        GhCommandSummary::classify(Words{"gh", "issue", "create", "--title", std::string(500, 'x')});
    ASSERT_TRUE(issue.has_value());
    // The limit counts the title only, not the prefix: "Open issue: " adds 12 characters to the
    // 60, giving a label of 72.
    EXPECT_EQ(issue->label, "Open issue: " + std::string(60, 'x'));
}

// The number stands behind 100,000 flags that take no value, so it is found only if the scan has
// no cap on the words it reads.
TEST(GhCommandSummaryClassify, LargeInputIsReadWhole) {
    Words argv = {"gh", "-R", "o/r", "pr", "merge"};
    for (int i = 0; i < 100000; ++i)
        argv.push_back("--squash");
    argv.push_back("77");
    const auto got = GhCommandSummary::classify(argv);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->label, "Merge pull request #77");
    EXPECT_TRUE(got->isMerge);

    // As -R takes the following word as its value, these words pair off into 50,000 flags with
    // values and leave nothing to name an operation.
    Words flags(100000, "-R");
    EXPECT_EQ(GhCommandSummary::classify(flags), std::nullopt);
}

} // namespace
} // namespace morvane
