#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using HeuristicSummary::abbreviatePath;
using HeuristicSummary::displayPath;
using HeuristicSummary::naturalizeGlobPattern;
using HeuristicSummary::naturalizeSearchPattern;
using HeuristicSummary::orList;
using HeuristicSummary::relativizePaths;
using HeuristicSummary::topLevelAlternatives;

const std::optional<std::string> noRoot;

// A real folder and a symbolic link to it, so that roots resolve to something else.
class LinkedRoot : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("morvane-paths-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "real" / "wt" / "Sources");
        // The real folder's path may itself hold links (a temp folder under one).
        real = fs::canonical(base / "real" / "wt").string();
        fs::create_directory_symlink(base / "real", base / "link");
        linked = (base / "link" / "wt").string();
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path base;
    std::string real, linked;
};

TEST(HeuristicPathsDisplay, ShowsPathsInsideTheRootRelativeToIt) {
    struct Case {
        std::string path;
        std::optional<std::string> root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/repo/wt/Sources/a.swift", "/repo/wt", "Sources/a.swift"},
        {"/repo/wt", "/repo/wt", "wt"},
        {"/repo/wt/", "/repo/wt", "wt"},
        {"/elsewhere/b.swift", "/repo/wt", "b.swift"},
        {"/repo/wt/Sources/a.swift", noRoot, "a.swift"},
        {"/repo/wt/Sources/a.swift", "", "a.swift"},
        {"/repo/wt/Sources/a.swift", "/repo/wt/", "Sources/a.swift"},
        // A sibling sharing the root's spelling is not inside it.
        {"/repo/wt2/a.swift", "/repo/wt", "a.swift"},
        {"relative/c.txt", "/repo/wt", "c.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayPath(c.path, c.root), c.expected) << c.path << " in " << c.root.value_or("(none)");
}

TEST_F(LinkedRoot, RootsAreMatchedWithTheirLinksResolved) {
    EXPECT_EQ(displayPath(real + "/Sources/a.swift", linked), "Sources/a.swift");
    EXPECT_EQ(displayPath(linked + "/Sources/a.swift", linked), "Sources/a.swift");
    EXPECT_EQ(relativizePaths("cat " + linked + "/a.txt " + real + "/Sources/b.txt", linked),
              "cat a.txt Sources/b.txt");
    // A command's line, which mentions the resolved root alone.
    const std::vector<ToolCall> calls = {
        {"call-1", "Bash", JSONValue::object({{"command", JSONValue("cat " + real + "/a.txt")}})}};
    EXPECT_EQ(HeuristicSummary::line(HeuristicSummary::families(calls).front(), linked), "Ran `cat a.txt`");
}

TEST(HeuristicPathsRelativize, RemovesTheRootAndItsSlashOnly) {
    EXPECT_EQ(relativizePaths("swift build --package-path /repo/wt/Pkg", std::string("/repo/wt")),
              "swift build --package-path Pkg");
    EXPECT_EQ(relativizePaths("grep x /repo/wt/a /repo/wt/b", std::string("/repo/wt")), "grep x a b");
    EXPECT_EQ(relativizePaths("cd /repo/wt && ls", std::string("/repo/wt")), "cd /repo/wt && ls");
    // A mention of the root without its slash leaves the mentions after it to be taken out.
    EXPECT_EQ(relativizePaths("cd /repo/wt && cat /repo/wt/a", std::string("/repo/wt")),
              "cd /repo/wt && cat a");
    EXPECT_EQ(relativizePaths("ls /repo/wt/a", noRoot), "ls /repo/wt/a");
    EXPECT_EQ(relativizePaths("ls /repo/wt/a", std::string()), "ls /repo/wt/a");
}

TEST(HeuristicPathsAbbreviate, ShowsFoldersFromTheProjectOrTheHome) {
    struct Case {
        std::string path;
        std::optional<std::string> worktree, project;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/Users/me/dev/proj/x.txt", noRoot, "/Users/me/dev/proj", "proj/x.txt"},
        {"/Users/me/notes.md", noRoot, "/Users/me/dev/proj", "~/notes.md"},
        {"relative/x.txt", noRoot, "/Users/me/dev/proj", "relative/x.txt"},
        {"/home/me/.cache/wt/chat-1/src", "/home/me/.cache/wt/chat-1", "/home/me/dev/proj", "chat-1/src"},
        {"/home/me/dev/proj/src", "/home/me/.cache/wt/chat-1", "/home/me/dev/proj", "proj/src"},
        // The home comes from the worktree when there is one.
        {"/home/me/x", "/home/me/.cache/wt/chat-1", "/Users/other/proj", "~/x"},
        {"/home/me/x", "", "/Users/other/proj", "/home/me/x"},
        // The home folder itself has no rest to show; the worktree's parent falls to the home.
        {"/home/me/", noRoot, "/home/me/proj", "/home/me/"},
        {"/home/me/dev/", "/home/me/dev/wt", noRoot, "~/dev/"},
        // A root right under "/" has no parent to show paths from.
        {"/proj/x", noRoot, "/proj", "/proj/x"},
        {"/var/log/x", noRoot, "/opt/proj", "/var/log/x"},
        {"/var/log/x", noRoot, noRoot, "/var/log/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(abbreviatePath(c.path, c.worktree, c.project), c.expected) << c.path;
}

TEST(HeuristicPathsPatterns, TopLevelAlternativesIgnoreGroupsClassesAndEscapes) {
    using List = std::vector<std::string>;
    EXPECT_EQ(topLevelAlternatives("foo|bar|baz"), (List{"foo", "bar", "baz"}));
    EXPECT_EQ(topLevelAlternatives("(a|b)c|d"), (List{"(a|b)c", "d"}));
    EXPECT_EQ(topLevelAlternatives("[|]x"), (List{"[|]x"}));
    EXPECT_EQ(topLevelAlternatives("a\\|b"), (List{"a\\|b"}));
    EXPECT_EQ(topLevelAlternatives("[\\]|]|y"), (List{"[\\]|]", "y"}));
    EXPECT_EQ(topLevelAlternatives("a)|b"), (List{"a)", "b"}));
    EXPECT_EQ(topLevelAlternatives(""), (List{""}));
    EXPECT_EQ(topLevelAlternatives("a|"), (List{"a", ""}));
    // A backslash that ends the pattern escapes nothing and stays in its piece.
    EXPECT_EQ(topLevelAlternatives("a|b\\"), (List{"a", "b\\"}));
}

// Patterns of sixteen bytes or more are walked sixteen bytes at a time, the last few as the end
// of the last sixteen: pieces split the same wherever their bytes fall.
TEST(HeuristicPathsPatterns, LongPatternsSplitAsShortOnes) {
    using List = std::vector<std::string>;
    const std::string a15(15, 'a'), b15(15, 'b');
    struct Case {
        std::string pattern;
        List pieces;
    };
    const std::vector<Case> cases = {
        {"abcdefg|ijklmnop", {"abcdefg", "ijklmnop"}},
        // An escape that ends one block escapes the first byte of the next, whole or the last
        // few.
        {a15 + "\\|" + b15 + "|c", {a15 + "\\|" + b15, "c"}},
        {a15 + "\\|b|c", {a15 + "\\|b", "c"}},
        // A group opened in one block and closed in the next.
        {"(" + a15 + "|b)|c", {"(" + a15 + "|b)", "c"}},
        // A separator among the last few bytes, and one in the first block that the last sixteen
        // read again.
        {a15 + "aa|bb", {a15 + "aa", "bb"}},
        {"aaaa|" + std::string(13, 'b'), {"aaaa", std::string(13, 'b')}},
        {"aaaa|" + b15 + "|c", {"aaaa", b15, "c"}},
        // Two whole blocks, the last byte a backslash that escapes nothing.
        {a15 + "|" + b15 + "\\", {a15, b15 + "\\"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(topLevelAlternatives(c.pattern), c.pieces) << c.pattern;
}

TEST(HeuristicPathsPatterns, OrListPutsACommaBeforeTheLastOr) {
    using List = std::vector<std::string>;
    EXPECT_EQ(orList({}), "");
    EXPECT_EQ(orList(List{"a"}), "a");
    EXPECT_EQ(orList(List{"a", "b"}), "a or b");
    EXPECT_EQ(orList(List{"a", "b", "c"}), "a, b, or c");
    EXPECT_EQ(orList(List{"a", "b", "c", "d"}), "a, b, c, or d");
}

TEST(HeuristicPathsPatterns, SearchPatternsReadAsTheirAlternatives) {
    struct Case {
        std::string pattern;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"foo|bar|baz", 40, "foo, bar, or baz"},
        {"(a|b)c", 40, "(a|b)c"},
        {"[|]x", 40, "[|]x"},
        {"a\\|b", 40, "a\\|b"},
        {"|foo||bar|", 40, "foo or bar"},
        {"alpha|beta|gamma|delta", 20, "alpha, beta, \u2026"},
        {"alpha|beta|gamma|delta", 25, "alpha, beta, gamma, \u2026"},
        {"averyveryverylongalternative|b", 10, "averyveryv"},
        {std::string(50, 'x'), 40, std::string(40, 'x')},
        {"\u00e9\u00e9\u00e9|b", 40, "\u00e9\u00e9\u00e9 or b"},
        // The limit counts user-perceived characters, not bytes or code points.
        {"e\u0301e\u0301|bb", 8, "e\u0301e\u0301 or bb"},
        {"e\u0301e\u0301|bb", 7, "e\u0301e\u0301, \u2026"},
        {"a\r\nb|c", 8, "a\r\nb or c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naturalizeSearchPattern(c.pattern, c.limit), c.expected) << c.pattern;
}

TEST(HeuristicPathsPatterns, GlobsReadAsPhrases) {
    struct Case {
        std::string pattern;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"**/*.swift", 40, "all Swift files"},
        {"src/*.{ts,tsx}", 40, "TypeScript files in src"},
        {"*.{py,rb}", 40, "Python or Ruby files"},
        {"docs/**", 40, "all files in docs"},
        {"*", 40, "files"},
        {"*.txt", 40, "txt files"},
        {"*.SWIFT", 40, "Swift files"},
        // Several extensions with capitals, each lower-cased in a copy of its own.
        {"*.{PY,Rb,SWIFT,Txt}", 40, "Python, Ruby, Swift, or txt files"},
        {"Sources/**/*.{c,h,mm}", 60, "all C, C header, or Objective-C++ files in Sources"},
        {"Sources/**/*.{c,h,mm}", 20, "all C, C header, or "},
        {"  /a//b/*.md  ", 40, "Markdown files in a/b"},
        {"**", 40, "all files"},
        {"src/*/x.swift", 40, "src/*/x.swift"},
        {"foo*.swift", 40, "foo*.swift"},
        {"*.{}", 40, "*.{}"},
        {"*.sw-ift", 40, "*.sw-ift"},
        {"*.", 40, "*."},
        {"src/x.swift", 40, "src/x.swift"},
        {"src/*/x.swift", 5, "src/*"},
        {"   ", 2, "  "},
        // A carriage return with its line feed is one character.
        {"a\r\nb", 2, "a\r\n"},
        {"*.{swift,\u00e9x}", 40, "Swift or \u00e9x files"},
        {"*.{swift,\u00e9-x}", 8, "*.{swift"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naturalizeGlobPattern(c.pattern, c.limit), c.expected) << c.pattern;
}

} // namespace
} // namespace morvane
