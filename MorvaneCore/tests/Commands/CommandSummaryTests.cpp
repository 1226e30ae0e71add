/*
 * Pins down how a command, given either as split words or as one raw line, becomes a summary with
 * a name, category, label, symbol and two flags. Tables pair inputs with expected results, and
 * loops run each row under a trace so that a failure shows its input. The argv tests cover
 * wording, shortening and the inputs that yield no summary. The line tests add what splitting
 * brings in: quotes, separators, here-documents, and very long or malformed bytes. The cases share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/CommandSummary.h"

namespace morvane {
namespace {

using CommandSummary::ObservedCommand;
using testing::Words;

// One row of the argv table: the words as already split, so no quoting or separator rules apply,
// and the full summary they must give.
struct ClassifyCase {
    Words argv;
    ObservedCommand expected;
};

// Builds the expected summary of a recognized command, which is why the last field is fixed to
// true. Rows for unknown programs can't use it and spell out all six fields, ending in false,
// false. Mutating defaults to false, so a row for a command that changes something has to pass
// true.
ObservedCommand known(std::string command, std::string category, std::string label, std::string symbol,
                      bool mutating = false) {
    // The initializers are positional: mutating comes before recognized. Both are bools, so
    // swapping them would still compile and would silently change what the rows expect.
    return {std::move(command), std::move(category), std::move(label), std::move(symbol), mutating, true};
}

TEST(CommandSummaryClassify, LabelsEachKindOfRow) {
    // One pattern of 41 characters must come back as 39 plus the ellipsis, 40 in all. The limit
    // depends on the kind of label: the curl row keeps 43 characters of its URL, and the row for
    // an unknown program keeps 30 of its argument.
    const std::string longPattern(41, 'p');
    // Rows for one program belong together, because they show which argument wins. With cat,
    // "notes" beats the later "README", but with less, "a.txt" beats the earlier "notes". In the
    // sudo row the wrapper, the assignment and the directory all drop out, leaving rm. Adding a
    // program or changing a label's wording means changing the row here too.
    const std::vector<ClassifyCase> cases = {
        {{"cat", "src/app.ts"}, known("cat", "read", "Read src/app.ts", "doc.text")},
        {{"cat"}, known("cat", "read", "Read input", "doc.text")},
        {{"cat", "notes", "README"}, known("cat", "read", "Read notes", "doc.text")},
        {{"less", "notes", "a.txt"}, known("less", "read", "Read a.txt", "doc.text")},
        {{"head", "-n", "5"}, known("head", "read", "Show start of 5", "doc.text")},
        {{"tail"}, known("tail", "read", "Show file tail", "doc.text")},
        {{"xxd", "bin/x"}, known("xxd", "read", "Inspect bytes of bin/x", "doc.text")},
        {{"grep", "-rn", "needle", "."}, known("grep", "search", "Search for \"needle\"", "magnifyingglass")},
        {{"grep"}, known("grep", "search", "Search files", "magnifyingglass")},
        {{"rg", longPattern},
         known("rg", "search", "Search for \"" + std::string(39, 'p') + "\xE2\x80\xA6\"", "magnifyingglass")},
        {{"find", ".", "-name", "*.json"},
         known("find", "search", "Find files matching \"*.json\"", "folder.badge.questionmark")},
        {{"find", ".", "-ipath", "*/x/*"},
         known("find", "search", "Find files matching \"*/x/*\"", "folder.badge.questionmark")},
        {{"find", "src"}, known("find", "search", "Find files in src", "folder.badge.questionmark")},
        {{"fd"}, known("fd", "search", "Find files", "folder.badge.questionmark")},
        {{"which", "node"}, known("which", "search", "Locate node", "magnifyingglass")},
        {{"command"}, known("command", "search", "Locate a command", "magnifyingglass")},
        {{"ls", "-la", "src"}, known("ls", "list", "List src", "list.bullet")},
        {{"ls"}, known("ls", "list", "List directory", "list.bullet")},
        {{"realpath", "x"}, known("realpath", "info", "Resolve a path", "folder")},
        {{"sed", "-i", "s/a/b/", "f"}, known("sed", "text", "Transform text (sed)", "text.append")},
        {{"gawk"}, known("gawk", "text", "Process text (awk)", "text.append")},
        {{"wc", "-l", "a.c"}, known("wc", "text", "Count lines in a.c", "number")},
        {{"wc"}, known("wc", "text", "Count lines", "number")},
        {{"sort"}, known("sort", "text", "Process text (sort)", "text.alignleft")},
        {{"comm"}, known("comm", "text", "Process text (comm)", "text.alignleft")},
        {{"comm-diff"}, known("comm-diff", "text", "Compare files", "plusminus")},
        {{"jq", ".a"}, known("jq", "text", "Query structured data (jq)", "curlybraces")},
        {{"echo", "hi"}, known("echo", "text", "Print text", "text.bubble")},
        {{"xargs", "rm"}, known("xargs", "run", "Run a command over input (xargs)", "arrow.triangle.branch")},
        {{"sudo", "LANG=C", "/usr/bin/rm", "-rf", "build"},
         known("rm", "delete", "Delete build (recursive, forced)", "trash", true)},
        {{"rm", "a", "b", "c"}, known("rm", "delete", "Delete 3 paths", "trash", true)},
        {{"rm"}, known("rm", "delete", "Delete files", "trash", true)},
        {{"rm", "--force", "x"}, known("rm", "delete", "Delete x (forced)", "trash", true)},
        {{"rm", "-R", "x"}, known("rm", "delete", "Delete x (recursive)", "trash", true)},
        // Flags after "--" are file names, and a long flag is not read as short letters.
        {{"rm", "--", "-rf"}, known("rm", "delete", "Delete -rf", "trash", true)},
        {{"rm", "--reference", "x"}, known("rm", "delete", "Delete x", "trash", true)},
        {{"rmdir", "old"}, known("rmdir", "delete", "Remove directory old", "trash", true)},
        {{"mkdir"}, known("mkdir", "fs", "Create directory", "folder.badge.plus", true)},
        {{"mkdir", "-p", "a/b"}, known("mkdir", "fs", "Create directory a/b", "folder.badge.plus", true)},
        {{"touch"}, known("touch", "fs", "Touch a file", "doc.badge.plus", true)},
        {{"rsync", "a", "b"}, known("rsync", "fs", "Copy files", "doc.on.doc", true)},
        {{"rsync-remote"}, known("rsync-remote", "network", "Network (rsync-remote)", "network")},
        {{"mv", "a", "b"}, known("mv", "fs", "Move/rename files", "arrow.left.arrow.right", true)},
        {{"ln", "-s", "a", "b"}, known("ln", "fs", "Create a link", "link", true)},
        {{"chmod", "+x", "s"}, known("chmod", "fs", "Change permissions", "lock.shield", true)},
        {{"npm", "install"}, known("npm", "build", "Package/build: npm install", "shippingbox", true)},
        {{"npm"}, known("npm", "build", "Package/build: npm", "shippingbox", true)},
        {{"make", "-j4"}, known("make", "build", "Build (make)", "hammer", true)},
        {{"g++", "a.cpp"}, known("g++", "build", "Compile (g++)", "hammer", true)},
        {{"python3", "-m", "venv", "env"}, known("python3", "run", "Run venv (python3)", "terminal")},
        {{"bash"}, known("bash", "run", "Run bash", "terminal")},
        {{"pytest", "-q"}, known("pytest", "run", "Run tests (pytest)", "checkmark.diamond")},
        {{"curl", "-s", "https://example.invalid/a/very/long/path/that/goes/on/and/on"},
         known("curl", "network", "Fetch https://example.invalid/a/very/long/path/th\xE2\x80\xA6",
               "network")},
        {{"curl", "-V"}, known("curl", "network", "Network (curl)", "network")},
        {{"ssh", "host"}, known("ssh", "network", "Network (ssh)", "network")},
        {{"tar", "xf", "a.tar"}, known("tar", "archive", "Archive (tar)", "archivebox", true)},
        {{"kill", "-9", "1"}, known("kill", "info", "Process control (kill)", "gauge")},
        {{"uname", "-a"}, known("uname", "info", "System info (uname)", "info.circle")},
        {{"cd", "/tmp"},
         known("cd", "other", "Shell builtin (cd)", "chevron.left.forwardslash.chevron.right")},
        {{"[[", "-f", "x"},
         known("[[", "other", "Shell builtin ([[)", "chevron.left.forwardslash.chevron.right")},
        {{"frobnicate", "--all", "input.txt"},
         {"frobnicate", "other", "Run frobnicate input.txt", "terminal", false, false}},
        {{"frobnicate", std::string(40, 'a')},
         {"frobnicate", "other", "Run frobnicate " + std::string(30, 'a') + "\xE2\x80\xA6", "terminal", false,
          false}},
        {{"frobnicate"}, {"frobnicate", "other", "Run frobnicate", "terminal", false, false}},
        // Names are matched exactly and taken from the last path component.
        {{"LS"}, {"LS", "other", "Run LS", "terminal", false, false}},
        {{"./bin//ls/"}, known("ls", "list", "List directory", "list.bullet")},
        {{"///"}, {"///", "other", "Run ///", "terminal", false, false}},
    };
    for (const auto& c : cases) {
        // The rows share one assertion, so without this trace a failure would not name the input
        // words.
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        // Wrapping the expected value lets a missing summary fail as a plain mismatch, with no
        // dereference, and the loop goes on to the remaining rows.
        EXPECT_EQ(CommandSummary::classify(c.argv), std::optional(c.expected));
    }
}

TEST(CommandSummaryClassify, CutsCountUserPerceivedCharacters) {
    // 41 characters of which some are two-code-point clusters: cut to 39 whole ones and "…".
    std::string pattern;
    // Each round adds one visible letter made of two code points and three bytes, so the pattern
    // is 41 letters, 82 code points and 123 bytes. Cutting at 39 code points would keep 19 letters
    // and a bare "e"; cutting at 39 bytes would keep only 13 letters.
    for (int i = 0; i < 41; ++i)
        pattern += "e\xCC\x81"; // e with a combining acute accent
    const auto got = CommandSummary::classify(Words{"grep", pattern});
    // An assertion that ends the test, since the label is read through the optional below.
    ASSERT_TRUE(got.has_value());
    std::string kept;
    for (int i = 0; i < 39; ++i)
        kept += "e\xCC\x81";
    EXPECT_EQ(got->label, "Search for \"" + kept + "\xE2\x80\xA6\"");
}

TEST(CommandSummaryClassify, NothingWithoutAProgram) {
    // Words may be present and still name no program: a wrapper alone, a wrapper followed only by
    // assignments, or an empty word where the name should be. Compare "///" in the table above,
    // which has no last path component yet still counts as a name.
    const std::vector<Words> cases = {{}, {"sudo"}, {"sudo", "A=1", "B=2"}, {""}, {"A=1", ""}};
    for (const auto& argv : cases) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        EXPECT_EQ(CommandSummary::classify(argv), std::nullopt);
    }
}

TEST(CommandSummaryClassifyLine, ClassifiesTheFirstSegmentOnly) {
    // Only the label is compared here; nullopt stands for a line that gives no summary at all, not
    // for an empty label.
    struct LineCase {
        std::string line;
        std::optional<std::string> label;
    };
    // Quotes decide where the first segment ends. The quoted file name stays one word despite its
    // space, and in the unbalanced echo row the ";" does not let rm through as a command. The
    // here-document's body must not turn into arguments either, so cat reads "input". A pair of
    // empty quotes makes an empty word, which is no program.
    const std::vector<LineCase> cases = {
        {"ls && rm -rf x", "List directory"},
        {"  cat 'my notes.txt' | grep x", "Read my notes.txt"},
        {"git status; rm x", "Run git status"},
        {"cat <<'EOF'\nrm -rf /\nEOF\n", "Read input"},
        {"echo \"unbalanced ; rm -rf x", "Print text"},
        {"''", std::nullopt},
        {"", std::nullopt},
        {" \n\t;; && ", std::nullopt},
        {"FOO=1 sudo", std::nullopt},
        {"'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The explicit string_view picks the overload that takes an unsplit line.
        const auto got = CommandSummary::classify(std::string_view(c.line));
        EXPECT_EQ(got ? std::optional(got->label) : std::nullopt, c.label);
    }
}

TEST(CommandSummaryClassifyLine, AnyBytesGetAnAnswer) {
    // Huge lines, a here-document without its terminator, NUL bytes and broken UTF-8.
    const std::string huge = "rm -rf " + std::string(1 << 20, 'x');
    const auto h = CommandSummary::classify(std::string_view(huge));
    ASSERT_TRUE(h.has_value());
    // The argument of 1,048,576 characters is cut to 39, and the note about the flags is added
    // after the cut, so a long name can't push it out of the label.
    EXPECT_EQ(h->label, "Delete " + std::string(39, 'x') + "\xE2\x80\xA6 (recursive, forced)");

    // A run of 200,000 spaces has to act as a single separator; otherwise empty words could take
    // the place of "a" in the label.
    const std::string many = "touch " + std::string(200000, ' ') + "a";
    EXPECT_EQ(CommandSummary::classify(std::string_view(many))->label, "Touch a");

    // With no closing EOF line, the body runs to the end of the input and still must not be taken
    // for a file name.
    const std::string heredoc = "cat <<EOF\n" + std::string(100000, 'y');
    EXPECT_EQ(CommandSummary::classify(std::string_view(heredoc))->label, "Read input");

    // The length is given because the text holds a NUL: four letters, two invalid bytes, a space,
    // the NUL, "z" and a cut-off UTF-8 lead byte make 10. Built from the pointer alone, the string
    // would end before the NUL.
    const std::string bytes("frob\xFF\xFE \x00z\xC3", 10);
    const auto b = CommandSummary::classify(std::string_view(bytes));
    ASSERT_TRUE(b.has_value());
    // An unknown name still gives a summary, only with this flag off; nullopt is kept for input
    // without a program.
    EXPECT_FALSE(b->recognized);
    // The name ends at the space and keeps its invalid bytes as they came, with no replacement
    // characters.
    EXPECT_EQ(b->command, "frob\xFF\xFE");
}

} // namespace
} // namespace morvane
