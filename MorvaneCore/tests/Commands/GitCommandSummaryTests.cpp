/*
 * Checks the functions of GitCommandSummary at two levels. classify works on the words of a single
 * git command, without the word git itself, and optionally on the text of a here-document. summary
 * and block take a whole shell line, find the git commands in it, and reduce them to one title or
 * to a list of steps plus the commit being made. labelHeredoc shortens a here-document, and its
 * test ties it back to classify, which must give the same answer for the short and the full text.
 * The last test feeds the line functions very large and malformed input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"

namespace morvane {
namespace {

using testing::Words;
namespace GCS = GitCommandSummary;
using Block = GCS::Block;

// ---------------------------------------------------------------------------------------------
// classify(argv:)

struct LabelCase {
    // The words start after git, at a global option such as -C or at the subcommand.
    Words argv;
    // The kind is not always spelled like the subcommand: rm gives "remove", init gives
    // "initialize", switch gives "switchBranch" and cherry-pick gives "cherryPick".
    std::string kind;
    std::string label;
};

// Many subcommands appear here with and without their operand, so that both the specific label and
// its fallback are fixed. A flag that lacks its operand falls back too: "branch -d" without a name
// is labelled "List branches".
TEST(GitCommandSummaryClassify, LabelsEveryKind) {
    const std::vector<LabelCase> cases = {
        {{"-C", "repo", "commit", "-m", "fix: login race"}, "commit", "Commit: fix: login race"},
        {{"commit", "--message=wip"}, "commit", "Commit: wip"},
        {{"commit", "-m", "first", "-m", "second"}, "commit", "Commit: first"},
        {{"commit", "-m", "\n  \n\t subject line \nbody"}, "commit", "Commit: subject line"},
        {{"commit", "-m", " \n "}, "commit", "Commit changes"},
        {{"commit", "-a"}, "commit", "Commit changes"},
        {{"commit", "--amend", "--no-edit"}, "commit", "Amend commit"},
        {{"commit", "--amend", "-m", "better"}, "commit", "Amend commit: better"},
        {{"commit", "-F", "-"}, "commit", "Commit changes"}, // no here-document given
        {{"merge", "feature"}, "merge", "Merge feature"},
        {{"merge", "--no-ff"}, "merge", "Merge branches"},
        {{"rebase", "-i", "main"}, "rebase", "Rebase onto main"},
        {{"rebase"}, "rebase", "Rebase commits"},
        {{"cherry-pick", "abc"}, "cherryPick", "Cherry-pick commits"},
        {{"revert", "HEAD"}, "revert", "Revert commits"},
        {{"reset", "--hard"}, "reset", "Reset the working tree"},
        {{"push", "origin", "main"}, "push", "Push to origin/main"},
        {{"push", "-u", "origin", "main"}, "push", "Push to main"}, // -u takes origin as its value
        {{"push", "origin"}, "push", "Push to origin"},
        {{"push"}, "push", "Push changes"},
        {{"pull", "upstream", "dev"}, "pull", "Pull from upstream/dev"},
        {{"pull", "--rebase"}, "pull", "Pull changes"},
        {{"fetch", "origin"}, "fetch", "Fetch from origin"},
        {{"fetch", "--all"}, "fetch", "Fetch changes"},
        {{"clone", "https://example.com/org/tool.git"}, "clone", "Clone tool"},
        {{"clone", "--depth", "1", "git@host:tool.git"}, "clone", "Clone git@host:tool"},
        {{"clone", "https://example.com/org/tool/"}, "clone", "Clone tool"},
        {{"clone", "///"}, "clone", "Clone ///"},
        {{"clone"}, "clone", "Clone a repository"},
        {{"checkout", "-b", "feature"}, "checkout", "Create branch feature"},
        {{"checkout", "-B", "reset-me", "origin/x"}, "checkout", "Create branch reset-me"},
        {{"checkout", "main"}, "checkout", "Check out main"},
        {{"checkout", "--force"}, "checkout", "Check out a branch"},
        {{"switch", "main"}, "switchBranch", "Switch to main"},
        {{"switch", "-c", "new"}, "switchBranch", "Create branch new"},
        {{"switch", "-C", "again"}, "switchBranch", "Create branch again"},
        {{"switch"}, "switchBranch", "Switch branches"},
        {{"branch", "-D", "old"}, "branch", "Delete branch old"},
        {{"branch", "--delete", "old"}, "branch", "Delete branch old"},
        {{"branch", "topic"}, "branch", "Create branch topic"},
        {{"branch"}, "branch", "List branches"},
        {{"branch", "-d"}, "branch", "List branches"},
        {{"tag", "v1.0"}, "tag", "Tag v1.0"},
        {{"tag"}, "tag", "List tags"},
        {{"stash", "pop"}, "stash", "Pop stashed changes"},
        {{"stash", "apply"}, "stash", "Apply stashed changes"},
        {{"stash", "drop"}, "stash", "Drop a stash"},
        {{"stash", "list"}, "stash", "List stashes"},
        {{"stash", "push"}, "stash", "Stash changes"},
        {{"stash"}, "stash", "Stash changes"},
        {{"restore", "a"}, "restore", "Restore files"},
        {{"rm", "a"}, "remove", "Remove files"},
        {{"mv", "a", "b"}, "move", "Move files"},
        {{"add", "."}, "add", "Stage all changes"},
        {{"add", "-A"}, "add", "Stage all changes"},
        {{"add", "--all", "x"}, "add", "Stage all changes"},
        {{"add", "a", "b"}, "add", "Stage changes"},
        {{"add", "a"}, "add", "Stage a"},
        {{"add"}, "add", "Stage changes"},
        {{"init"}, "initialize", "Initialize a git repository"},
        {{"worktree", "add", "../wt"}, "worktree", "Add worktree at ../wt"},
        {{"worktree", "add", "-b", "x", "../wt"}, "worktree", "Add worktree at ../wt"},
        {{"worktree", "add"}, "worktree", "Add a worktree"},
        {{"worktree", "remove", "../wt"}, "worktree", "Remove worktree ../wt"},
        {{"worktree", "remove"}, "worktree", "Remove a worktree"},
        {{"worktree", "move", "a", "b"}, "worktree", "Move a worktree"},
        {{"worktree", "prune"}, "worktree", "Prune worktrees"},
        {{"worktree", "lock", "a"}, "worktree", "Lock a worktree"},
        {{"worktree", "unlock", "a"}, "worktree", "Unlock a worktree"},
        {{"worktree", "repair"}, "worktree", "Repair worktrees"},
        {{"worktree", "list"}, "worktree", "List worktrees"},
        {{"worktree", "frob"}, "worktree", "Manage worktrees"},
        {{"worktree"}, "worktree", "Manage worktrees"},
        {{"status"}, "status", "Check git status"},
        {{"--no-pager", "log", "-5"}, "log", "Show recent commits"},
        {{"-c", "color.ui=never", "diff"}, "diff", "Show changes"},
        {{"--git-dir=x", "show"}, "show", "Show a commit"},
        {{"blame", "f"}, "blame", "Show file blame"},
        {{"rev-parse", "HEAD"}, "revParse", "Resolve a git revision"},
    };
    for (const auto& c : cases) {
        const auto op = GCS::classify(c.argv);
        // Stops the test before the lines below dereference an empty result. The label is streamed
        // because the rows share these assertion lines.
        ASSERT_TRUE(op.has_value()) << c.label;
        EXPECT_EQ(op->kind, c.kind) << c.label;
        EXPECT_EQ(op->label, c.label);
    }
}

// Whole structures are compared here, since the table above looks only at kind and label. The two
// trailing marks vary separately: merge has both, commit and worktree only the last, blame and
// rev-parse neither. The number before them ranks operations against each other when a line holds
// several, from 100 for commit down to 12 for rev-parse.
TEST(GitCommandSummaryClassify, CarriesTheKindsSymbolSalienceAndMarks) {
    EXPECT_EQ(GCS::classify(Words{"-C", "repo", "commit", "-m", "fix: login race"}),
              (GCS::ObservedGitOp{"commit", "Commit: fix: login race", "checkmark.seal", 100, false, true}));
    EXPECT_EQ(GCS::classify(Words{"merge", "x"}),
              (GCS::ObservedGitOp{"merge", "Merge x", "arrow.triangle.merge", 90, true, true}));
    EXPECT_EQ(GCS::classify(Words{"worktree"}),
              (GCS::ObservedGitOp{"worktree", "Manage worktrees", "square.split.2x1", 58, false, true}));
    EXPECT_EQ(GCS::classify(Words{"blame"}),
              (GCS::ObservedGitOp{"blame", "Show file blame", "person.crop.circle.badge.questionmark", 20,
                                  false, false}));
    EXPECT_EQ(GCS::classify(Words{"rev-parse"}),
              (GCS::ObservedGitOp{"revParse", "Resolve a git revision", "number", 12, false, false}));
    for (const char* readOnly : {"status", "log", "diff", "show", "blame", "rev-parse"})
        EXPECT_FALSE(GCS::classify(Words{readOnly})->isMutating) << readOnly;
    EXPECT_EQ(GCS::classify(Words{"push"})->symbol, "arrow.up.circle");
    EXPECT_EQ(GCS::classify(Words{"stash"})->symbol, "tray");
    EXPECT_EQ(GCS::classify(Words{"init"})->salience, 35);
}

TEST(GitCommandSummaryClassify, FindsNoOperationOutsideTheTable) {
    // Compare "--git-dir x status" with the "--git-dir=x show" row of the label table: only the
    // joined form is read as one option. In the split form x lands in the subcommand's place, and
    // as no such subcommand is known the result is empty.
    const std::vector<Words> cases = {
        {},
        {"--git-dir", "x", "status"}, // the option's value reads as the subcommand
        {"frobnicate"},
        {"Status"}, // case-sensitive
        {"-C"},     // -C without its value
        {"-c", "x"},
        {"--version"},
        {""},
    };
    for (const auto& argv : cases)
        EXPECT_EQ(GCS::classify(argv), std::nullopt) << ::testing::PrintToString(argv);
}

// classify cannot tell from the words alone what arrives on standard input, so the caller passes
// the here-document as the second argument. It is used only when the words say that the message
// comes from there.
TEST(GitCommandSummaryClassify, CommitReadsItsMessageFromAHereDocumentOnStandardInput) {
    const std::string heredoc = "Subject\n\nBody";
    // Four spellings of the same request: short or long option, with the dash as a separate word
    // or joined to it. Each must lead to the here-document.
    for (const Words& argv : std::vector<Words>{
             {"commit", "-F", "-"}, {"commit", "--file", "-"}, {"commit", "--file=-"}, {"commit", "-F-"}})
        EXPECT_EQ(GCS::classify(argv, heredoc)->label, "Commit: Subject") << ::testing::PrintToString(argv);
    // A named file is not standard input, so the here-document must not be mistaken for its
    // content, and the generic label stays.
    EXPECT_EQ(GCS::classify(Words{"commit", "-F", "msg.txt"}, heredoc)->label, "Commit changes");
    EXPECT_EQ(GCS::classify(Words{"commit"}, heredoc)->label, "Commit changes");
    // An inline message takes precedence over the here-document, even when both are asked for.
    EXPECT_EQ(GCS::classify(Words{"commit", "-m", "inline", "-F", "-"}, heredoc)->label, "Commit: inline");
    EXPECT_EQ(GCS::classify(Words{"commit", "-F", "-"}, "\n \n")->label, "Commit changes");
}

TEST(GitCommandSummaryClassify, LongSubjectsAreCutAtAWordWithoutAMark) {
    // The first 60 characters end in "reload a", inside the word "after". Going back to the last
    // space leaves 58 characters, ending in "reload", with no ellipsis added. The prefix "Commit:
    // " is not counted.
    const std::string subject = "Refactor the session controller so that transcripts reload after sleep";
    EXPECT_EQ(GCS::classify(Words{"commit", "-m", subject})->label,
              "Commit: Refactor the session controller so that transcripts reload");
}

// ---------------------------------------------------------------------------------------------
// summary(for:)

TEST(GitCommandSummarySummary, TitlesALineWithItsMostSalientOperation) {
    // Lines are split at &&, ; and | outside quotes, and one label is chosen by salience, not by
    // position: in "git push && git merge x" the later merge wins. Words that are only arguments,
    // as in "echo git commit", do not make a command. Here-document text is kept apart from
    // commands, so the push after EOF is read as a command again but ranks below the commit.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"cd repo && git status && git commit -m wip", "Commit: wip"},
        {"sudo GIT_TRACE=1 /usr/bin/git status", "Check git status"},
        {"git status; git diff", "Check git status"}, // equal salience: the earliest
        {"git push && git merge x", "Merge x"},
        {"git log | head && git revert HEAD", "Revert commits"},
        {"if true; then git status; fi", std::nullopt}, // body introducers are not stripped
        {"echo git commit", std::nullopt},
        {"ls -la", std::nullopt},
        {"", std::nullopt},
        {"git", std::nullopt},
        {"git commit -F - <<'EOF'\nAdd the thing\n\nLonger text\nEOF\ngit push", "Commit: Add the thing"},
        {"git commit -F - <<EOF\n   \nEOF", "Commit changes"},
        {"echo 'git commit -m x'", std::nullopt},
        {"git commit -m 'a;b' ; git status", "Commit: a;b"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(GCS::summary(line), expected) << line;
}

// ---------------------------------------------------------------------------------------------
// block(for:)

TEST(GitCommandSummaryBlock, ListsStepsAndTheCommitTheLineMakes) {
    struct Case {
        std::string line;
        // Empty when the line holds no git operation, as for "ls". A block whose commit is empty
        // is a different result: the line has git steps but no commit to show.
        std::optional<Block> expected;
    };
    // At 70 characters this is longer than the 60 that a label allows. The block is expected to
    // keep it whole, so the cut applies to labels and not to the commit's subject.
    const std::string seventy = "Refactor the session controller so that transcripts reload after sleep";
    // Steps are numbered from 0 over the git operations only: "cd repo" takes no number, so the
    // status after it is step 0. A commit step is called just "Commit" or "Amend commit", because
    // the message is carried by the Block::Commit beside the steps. An amend without a message
    // still yields a commit, so "git commit --amend; git commit -m later" reports the amend and
    // not "later". The body loses blanks at its outer ends but keeps inner indentation, and $'x'
    // loses its quotes but keeps the dollar sign.
    const std::vector<Case> cases = {
        {"cd repo && git status && git commit -m wip",
         Block{{{0, "Check git status", "info.circle"}, {1, "Commit", "checkmark.seal"}},
               Block::Commit{"wip", "", false}}},
        {"git commit -F - <<EOF\nSubject\n\nBody\nEOF",
         Block{{{0, "Commit", "checkmark.seal"}}, Block::Commit{"Subject", "Body", false}}},
        {"git commit --amend --no-edit",
         Block{{{0, "Amend commit", "checkmark.seal"}}, Block::Commit{"", "", true}}},
        {"git commit -m '" + seventy + "'",
         Block{{{0, "Commit", "checkmark.seal"}}, Block::Commit{seventy, "", false}}},
        // A commit without a message yields none; the next commit is tried.
        {"git commit -a; git commit -m second",
         Block{{{0, "Commit", "checkmark.seal"}, {1, "Commit", "checkmark.seal"}},
               Block::Commit{"second", "", false}}},
        // Only the first commit that yields one counts.
        {"git commit -m one; git commit --amend -m two",
         Block{{{0, "Commit", "checkmark.seal"}, {1, "Amend commit", "checkmark.seal"}},
               Block::Commit{"one", "", false}}},
        {"git commit --amend; git commit -m later",
         Block{{{0, "Amend commit", "checkmark.seal"}, {1, "Commit", "checkmark.seal"}},
               Block::Commit{"", "", true}}},
        // git makes each message its own paragraph: the later ones are the body.
        {"git commit -m $'x' -m y",
         Block{{{0, "Commit", "checkmark.seal"}}, Block::Commit{"$x", "y", false}}},
        {"git commit -m \"Subject\" -m \"- body\" --message=third",
         Block{{{0, "Commit", "checkmark.seal"}}, Block::Commit{"Subject", "- body\n\nthird", false}}},
        {"git commit -m 'Title\n\n  Wrapped body\n  line two  \n\n'",
         Block{{{0, "Commit", "checkmark.seal"}}, Block::Commit{"Title", "Wrapped body\n  line two", false}}},
        {"git push origin main", Block{{{0, "Push to origin/main", "arrow.up.circle"}}, std::nullopt}},
        {"git commit", Block{{{0, "Commit", "checkmark.seal"}}, std::nullopt}},
        {"ls", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GCS::block(c.line), c.expected) << c.line;
    EXPECT_TRUE(GCS::block("git commit -m x")->isCommit());
    EXPECT_FALSE(GCS::block("git status")->isCommit());
}

// ---------------------------------------------------------------------------------------------
// labelHeredoc: what a line reader passes on in place of the whole here-document

TEST(GitCommandSummaryLabelHeredoc, ClassifiesLikeTheWholeHereDocument) {
    // The texts include empty and blank ones, a subject with leading spaces, subjects over the
    // label limit, a carriage return before the newline, and bytes that are not valid UTF-8.
    // Shortening must change the resulting operation for none of them.
    const std::vector<std::string> heredocs = {
        "Subject\n\nBody",
        "",
        "\n\t \n",
        "   Spaced subject   \nbody",
        "Refactor the session controller so that transcripts reload after sleep\nmore",
        std::string(200, 'x'),
        "a\r\nb\nc",
        "\xFF\xFE bytes",
    };
    // The words have to ask for standard input. With a plain commit the here-document would be
    // ignored, and the comparison below would hold whatever labelHeredoc returned.
    const Words argv{"commit", "-F", "-"};
    for (const auto& h : heredocs) {
        // Compares the operations, not the texts: the shortened text may differ from the original
        // as long as the label comes out the same.
        EXPECT_EQ(GCS::classify(argv, GCS::labelHeredoc(h)), GCS::classify(argv, h)) << h;
        // size() counts bytes. Sixty characters at UTF-8's maximum of four bytes each come to 60 ×
        // 4 = 240.
        EXPECT_LE(GCS::labelHeredoc(h).size(), 240u);
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(GitCommandSummaryHostileInput, LargeAndMalformedLinesAreRead) {
    // Builds 20,000 commits that all read standard input, followed by a single here-document.
    std::string manyCommits;
    for (int i = 0; i < 20000; ++i)
        manyCommits += "git commit -F -;";
    // The subject comes after 524,288 empty lines. A search repeated for each of the 20,000
    // commits would step over about ten billion characters, so the test is practical only if that
    // work is not repeated.
    const std::string heredoc = std::string(1 << 19, '\n') + "Late subject\n";
    const std::string line = manyCommits + " <<EOF\n" + heredoc + "EOF";
    EXPECT_EQ(GCS::summary(line), "Commit: Late subject");
    const auto b = GCS::block(line);
    ASSERT_TRUE(b.has_value());
    // One step for each commit: the redirection after the last semicolon has no command of its own
    // and must not add a step.
    EXPECT_EQ(b->steps.size(), 20000u);
    EXPECT_EQ(b->commit, (Block::Commit{"Late subject", "", false}));

    // A message of 1,048,576 characters without a space offers no word to cut at, so the label
    // takes exactly the first 60.
    const std::string hugeMessage = "git commit -m '" + std::string(1 << 20, 'm') + "'";
    EXPECT_EQ(GCS::summary(hugeMessage), "Commit: " + std::string(60, 'm'));

    // Invalid UTF-8 comes through unchanged: 0xC3 would start a two-byte sequence, but nothing
    // follows it inside the quotes.
    EXPECT_EQ(GCS::summary("git commit -m '\xFF\xC3'"), "Commit: \xFF\xC3");
    // The explicit length of 11 keeps the NUL and what follows it. Built from the literal alone,
    // the string would end at "git" and test something else.
    EXPECT_EQ(GCS::summary(std::string("git\0 status", 11)), std::nullopt);
    // An unclosed quote runs to the end of the line, so && is part of the message here and does
    // not start a second command.
    EXPECT_EQ(GCS::summary("git commit -m 'unclosed && rm -rf /"), "Commit: unclosed && rm -rf /");
}

} // namespace
} // namespace morvane
