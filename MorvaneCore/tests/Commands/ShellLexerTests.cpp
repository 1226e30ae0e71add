/*
 * Pins the steps that turn a shell line into words: here-document bodies are lifted out, the
 * remaining text is cut into segments, a segment into words, and the words are then stripped of
 * prefixes or searched for operands and flag values. Quotes survive the cut into segments and are
 * dropped only when words are made, so the order of these steps matters. Most tests are tables
 * that check one function by itself; the large-input test also passes stripped text on to
 * splitSegments. The lexer treats a backslash as an ordinary character and compares whole
 * user-visible characters rather than bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandTestSupport.h"
#include "MorvaneCore/Commands/ShellLexer.h"

namespace morvane {
namespace {

using testing::Words;
namespace SL = ShellLexer;

// Placed after a character, this mark merges with it into one user-visible character. A quote,
// blank, semicolon or "=" followed by it is therefore no longer that piece of syntax, which
// several tables below rely on.
const std::string combiningAcute = "\xCC\x81"; // U+0301

// ---------------------------------------------------------------------------------------------
// splitSegments

struct SegmentCase {
    // Printed when a case fails, since the texts themselves hold line breaks and invisible
    // characters.
    const char* name;
    std::string text;
    Words segments;
};

// Two-character operators are taken before single ones, from the left. "a &&& b" is cut at "&&"
// and the third ampersand stays with b, while "a ||| b" is cut at "||" and then at "|", and the
// empty segment between them vanishes.
TEST(ShellLexerSplitSegments, CutsAtListAndPipeOperatorsOutsideQuotes) {
    const std::vector<SegmentCase> cases = {
        {"five operators",
         "ls; echo 'a;b' && make || true | tee log",
         {"ls", "echo 'a;b'", "make", "true", "tee log"}},
        {"lone ampersand and redirection stay", "cmd 2>&1 &", {"cmd 2>&1 &"}},
        {"ampersand before a word stays", "a &b", {"a &b"}},
        {"backslash does not escape", "a\\;b", {"a\\", "b"}},
        {"empty segments vanish", "a;;b; ;", {"a", "b"}},
        {"only blanks", "   \t  ", {}},
        {"empty text", "", {}},
        {"unclosed quote keeps the rest", "echo it's; ls", {"echo it's; ls"}},
        {"double quotes hide operators", "echo \"a|b&&c\" | wc", {"echo \"a|b&&c\"", "wc"}},
        {"other quote kind is plain inside", "echo \"it's\"; ls", {"echo \"it's\"", "ls"}},
        {"newline ends a segment", "cd x\n  make  \n", {"cd x", "make"}},
        {"carriage return and line feed is one other character", "a\r\nb", {"a\r\nb"}},
        {"triple ampersand", "a &&& b", {"a", "& b"}},
        {"pipe then double pipe", "a ||| b", {"a", "b"}},
        {"trailing pipe", "a |", {"a"}},
        {"trailing ampersand", "a&", {"a&"}},
        {"unicode white space trimmed",
         "\xC2\xA0"
         "ls\xE3\x80\x80;",
         {"ls"}},
        {"quote with combining mark is no quote",
         "echo '" + combiningAcute + "; ls",
         {"echo '" + combiningAcute, "ls"}},
        {"semicolon with combining mark is no separator",
         "a;" + combiningAcute + "b",
         {"a;" + combiningAcute + "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SL::splitSegments(c.text), c.segments) << c.name;
}

// ---------------------------------------------------------------------------------------------
// tokenize

struct TokenCase {
    const char* name;
    std::string segment;
    Words words;
};

// Quotes are dropped and touching pieces are joined, so --message='a b'x becomes the one word
// "--message=a bx". An opened quote makes a word even when nothing is in it, which is how ''
// differs from a run of blanks. A line break does not separate words here, because splitSegments
// has its own rule for it.
TEST(ShellLexerTokenize, SplitsAtBlanksAndJoinsQuotedPieces) {
    // The literal with the no-break space is split before its b because a hex escape takes in
    // every hex digit that follows: "\xA0b" would be read as a single escape.
    const std::vector<TokenCase> cases = {
        {"double-quoted message", "git commit -m \"fix: a b\"", {"git", "commit", "-m", "fix: a b"}},
        {"touching pieces form one word", "--message='a b'x", {"--message=a bx"}},
        {"two single quotes give one empty word", "''", {""}},
        {"empty word between words", "a \"\" b", {"a", "", "b"}},
        {"runs of blanks give no words", "   \t ", {}},
        {"tabs separate", "a\tb", {"a", "b"}},
        {"line break stays in the word", "a\nb c", {"a\nb", "c"}},
        {"other quote kind kept inside", "\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"unclosed quote keeps the rest", "echo 'a b", {"echo", "a b"}},
        {"backslash is an ordinary character", "a\\ b", {"a\\", "b"}},
        {"no-break space does not separate",
         "a\xC2\xA0"
         "b",
         {"a\xC2\xA0"
          "b"}},
        {"space with combining mark does not separate",
         "a " + combiningAcute + "b",
         {"a " + combiningAcute + "b"}},
        {"quote with combining mark is a plain character",
         "'" + combiningAcute + " x",
         {"'" + combiningAcute, "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SL::tokenize(c.segment), c.words) << c.name;
}

// ---------------------------------------------------------------------------------------------
// stripHeredocs

struct HeredocCase {
    const char* name;
    std::string command;
    // The command without bodies and terminators, in which each operator that was read is replaced
    // by one space.
    std::string flattened;
    // The bodies in the order of their operators, without the line break before the terminator. An
    // empty body still has its entry, "".
    Words bodies;
};

// In the first case the blank before the operator, the blank that replaces it and the blank after
// it make the three spaces in "cat   > f". A body starts on the line after its operator, so the
// rest of the operator's line is kept. In "cat <<< EOF" the match begins at the second "<", so the
// first one stays in the text. When no terminator is found, the body takes everything to the end,
// even lines that look like commands.
TEST(ShellLexerStripHeredocs, RemovesBodiesAndTerminators) {
    const std::vector<HeredocCase> cases = {
        {"quoted operator", "cat <<'EOF' > f\nhello\nEOF\necho done", "cat   > f\necho done", {"hello"}},
        {"no operator", "ls\nmake\n", "ls\nmake\n", {}},
        {"space before word", "cat << EOF\nx\nEOF", "cat  ", {"x"}},
        {"double-quoted word", "cat << \"END\"\nx\nEND", "cat  ", {"x"}},
        {"dashed trims the terminator", "cat <<-EOF\n\tx\n\tEOF \nls", "cat  \nls", {"\tx"}},
        {"undashed compares exactly", "cat <<EOF\nx\n\tEOF \nls", "cat  ", {"x\n\tEOF \nls"}},
        {"empty body", "cat <<EOF\nEOF\nls", "cat  \nls", {""}},
        {"body keeps blank lines", "cat <<EOF\n\na\n\nEOF", "cat  ", {"\na\n"}},
        {"second operator on a line stays", "cat <<A <<B\nx\nA\nls", "cat   <<B\nls", {"x"}},
        {"operators on later lines", "cat <<A\n1\nA\ncat <<B\n2\nB", "cat  \ncat  ", {"1", "2"}},
        {"mismatched quotes are no operator", "cat <<'EOF\"\nx", "cat <<'EOF\"\nx", {}},
        {"unclosed quote, then a later operator", "a <<'X b <<Y\n1\nY", "a <<'X b  ", {"1"}},
        {"here-string reads as an operator", "cat <<< EOF\nls", "cat < ", {"ls"}},
        {"digit cannot start the word", "cat <<1\nx", "cat <<1\nx", {}},
        {"word stops at other characters", "cat <<EOF;ls\nx\nEOF", "cat  ;ls", {"x"}},
        {"trailing newline after terminator", "cat <<EOF\nx\nEOF\n", "cat  \n", {"x"}},
        {"no terminator runs to the end", "cat <<EOF\na\nb", "cat  ", {"a\nb"}},
    };
    for (const auto& c : cases) {
        const auto r = SL::stripHeredocs(c.command);
        EXPECT_EQ(r.flattened, c.flattened) << c.name;
        EXPECT_EQ(r.bodies, c.bodies) << c.name;
    }
}

TEST(ShellLexerStripHeredocs, CarriageReturnLineFeedIsNotALineEnd) {
    // The terminator never stands alone on a line, so the body is empty and the rest stays.
    const auto r = SL::stripHeredocs("cat <<EOF\r\nx\r\nEOF");
    // The operator alone is replaced; the carriage return stays, and so do the lines that look
    // like a body and its terminator.
    EXPECT_EQ(r.flattened, "cat  \r\nx\r\nEOF");
    EXPECT_EQ(r.bodies, Words{""});
}

// ---------------------------------------------------------------------------------------------
// Prefixes, assignments and body introducers

TEST(ShellLexerPrefixes, DropsSudoAndAssignmentsInAnyMix) {
    // Stripping goes on until the first word that is neither sudo nor an assignment, so a second
    // sudo after FOO=1 goes too.
    EXPECT_EQ(SL::stripLeadingPrefixes({"sudo", "FOO=1", "sudo", "rm", "-rf", "x"}),
              (Words{"rm", "-rf", "x"}));
    EXPECT_EQ(SL::stripLeadingPrefixes({"=x", "rm"}), (Words{"=x", "rm"}));
    // Options of sudo are not understood: "-u" stops the stripping and becomes the first word, so
    // a caller that takes the first word as the program sees "-u" and not rm.
    EXPECT_EQ(SL::stripLeadingPrefixes({"sudo", "-u", "root", "rm", "x"}), (Words{"-u", "root", "rm", "x"}));
    EXPECT_EQ(SL::stripLeadingPrefixes({"rm", "A=1"}), (Words{"rm", "A=1"}));
    // Nothing but prefixes leaves an empty list, so a caller must check before it reads the first
    // word.
    EXPECT_EQ(SL::stripLeadingPrefixes({"sudo", "A=1"}), Words{});
    EXPECT_EQ(SL::stripLeadingPrefixes({}), Words{});
    EXPECT_EQ(SL::stripLeadingPrefixes({"Sudo", "x"}), (Words{"Sudo", "x"}));
}

TEST(ShellLexerPrefixes, RecognisesAssignmentNames) {
    // The name is what stands before the first bare "="; it must not be empty and may hold
    // letters, digits and underscores. "A=B=C" passes because its name is just A. The explicit
    // length 5 in the last case keeps the NUL byte inside the name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"FOO=1", true},
        {"A_B=", true},
        {"_=x", true},
        {"1A=x", true}, // a name may begin with a digit
        {"A=B=C", true},
        {"\xC3\xA9t\xC3\xA9=1", true},       // letters of any script
        {"e" + combiningAcute + "=1", true}, // a letter with its combining mark
        {"\xD9\xA3=1", true},                // an Arabic-Indic digit
        {"=x", false},
        {"A-B=1", false},
        {"A.B=1", false},
        {"FOO", false},
        {"", false},
        {"A =1", false},
        {"A" + std::string("=") + combiningAcute, false}, // "=" with a combining mark is no "="
        {"A=" + combiningAcute + "=1", false},            // so the name runs into it
        {"\xFF=1", false},                                // ill-formed byte
        {std::string("A\0B=1", 5), false},
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(SL::isEnvAssignment(word), expected) << word;
}

TEST(ShellLexerPrefixes, StripsLeadingBodyIntroducersOnly) {
    // Stripping stops at rm, so the later "do" is kept as an ordinary argument.
    EXPECT_EQ(SL::stripBodyIntroducers({"do", "then", "{", "rm", "do"}), (Words{"rm", "do"}));
    EXPECT_EQ(SL::stripBodyIntroducers({"done"}), Words{"done"});
    EXPECT_EQ(SL::stripBodyIntroducers({"else"}), Words{});
}

// The whole sets are compared, so adding or removing a keyword in the lexer must be matched here.
// No word belongs to two of the sets.
TEST(ShellLexerKeywords, HoldTheirMembers) {
    EXPECT_EQ(SL::bodyIntroducerKeywords(), (SL::WordSet{"do", "then", "else", "{"}));
    EXPECT_EQ(SL::structuralKeywords(), (SL::WordSet{"done", "fi", "esac", "}", "in", "break", "continue"}));
    EXPECT_EQ(SL::loopKeywords(), (SL::WordSet{"for", "while", "until", "select"}));
    EXPECT_EQ(SL::conditionalKeywords(), (SL::WordSet{"if", "elif", "case"}));
}

// ---------------------------------------------------------------------------------------------
// positionals and flagValue

TEST(ShellLexerPositionals, SkipsFlagsAndTheValuesOfValueFlags) {
    struct Case {
        Words words;
        // The flags that take the following word as their value; that word is then no operand.
        SL::WordSet valueFlags;
        Words expected;
    };
    // The first "--" that is not a flag's value ends the flags and is dropped, and what follows is
    // kept as it is: "a -- -- b" gives a, "--" and b. "-mfoo" is not equal to "-m", so it is
    // skipped alone and the next word stays an operand.
    const std::vector<Case> cases = {
        {{"-m", "msg", "file"}, {"-m"}, {"file"}},
        {{"--", "-x"}, {}, {"-x"}},
        {{"-"}, {}, {}},
        {{"-m", "-x", "a"}, {"-m"}, {"a"}},       // a value is skipped whatever it looks like
        {{"-m", "--", "a"}, {"-m"}, {"a"}},       // even "--" as a value
        {{"--title=x", "a"}, {"--title"}, {"a"}}, // flags are matched whole
        {{"-mfoo", "a"}, {"-m"}, {"a"}},
        {{"a", "--", "--", "b"}, {}, {"a", "--", "b"}},
        {{"-m"}, {"-m"}, {}}, // a value flag at the end
        {{"a", "", "b"}, {}, {"a", "", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SL::positionals(c.words, c.valueFlags), c.expected);
}

TEST(ShellLexerFlagValue, FindsSeparateAndAttachedValues) {
    using Opt = std::optional<std::string>;
    // One pass from the left accepts either name, with the value in the next word or after "=". An
    // empty value and a missing one differ: "--message=" gives "" and does not reach for the next
    // word, while "-m" at the end gives nullopt.
    const std::vector<std::pair<Words, Opt>> cases = {
        {{"-m", "a"}, "a"},
        {{"--message=b"}, "b"},
        {{"-m=c"}, "c"},
        {{"-m"}, std::nullopt},
        {{"-mfoo"}, std::nullopt},
        {{"x", "--message", "-q"}, "-q"}, // the next word, whatever it is
        {{"--message=", "x"}, ""},
        {{"--", "-m", "z"}, "z"},                       // "--" does not stop the scan
        {{"--message=first", "-m", "second"}, "first"}, // first matching word wins
        {{"-m=one", "--message=two"}, "one"},
        {{"--messages=x"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(SL::flagValue(words, "-m", "--message"), expected);
    // An empty flag name matches nothing, though "=x" has the form of an empty name with an
    // attached value and the second word equals the empty name.
    EXPECT_EQ(SL::flagValue(Words{"=x", ""}, "", "--message"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Hostile input: each call returns with a sane answer.

TEST(ShellLexerHostileInput, LargeAndMalformedTextsAreRead) {
    const std::string megabyteOfQuotes(1 << 20, '\'');
    // 2^20 quotes make 2^19 empty pairs that touch, so they join into one empty word.
    EXPECT_EQ(SL::tokenize(megabyteOfQuotes), Words(1, ""));
    EXPECT_EQ(SL::splitSegments(megabyteOfQuotes).size(), 1u);

    std::string manyOperators;
    for (int i = 0; i < 100000; ++i)
        manyOperators += "<<'x ";
    // A quote opens after each "<<" but none closes right after the x, so all 100000 candidates
    // fail and the text comes back unchanged.
    EXPECT_EQ(SL::stripHeredocs(manyOperators).flattened, manyOperators);

    std::string manyHeredocs;
    for (int i = 0; i < 50000; ++i)
        manyHeredocs += "cat <<E\nbody\nE\n";
    const auto strip = SL::stripHeredocs(manyHeredocs);
    EXPECT_EQ(strip.bodies.size(), 50000u);
    // Each round shrinks to "cat", blanks and a line break, so the line breaks alone now separate
    // the 50000 segments.
    EXPECT_EQ(SL::splitSegments(strip.flattened).size(), 50000u);

    const std::string unterminated = "cat <<EOF\n" + std::string(1 << 20, 'a');
    // at() throws when there is no body, which fails the test instead of reading past the end.
    EXPECT_EQ(SL::stripHeredocs(unterminated).bodies.at(0).size(), 1u << 20);

    std::string separators;
    for (int i = 0; i < 200000; ++i)
        separators += "a;|&&";
    // The text between ";", "|" and "&&" is empty in every round, so just the 200000 a's are left.
    EXPECT_EQ(SL::splitSegments(separators).size(), 200000u);

    const std::string longAssignment = "A=" + std::string(1 << 20, 'x');
    EXPECT_TRUE(SL::isEnvAssignment(longAssignment));
    std::string accented;
    for (int i = 0; i < 200000; ++i)
        accented += "e" + combiningAcute;
    // The name is well formed for 200000 accented letters and is spoilt by the "-" right before
    // the "=", so the answer depends on its last character.
    EXPECT_FALSE(SL::isEnvAssignment(accented + "-=1"));
    EXPECT_EQ(SL::tokenize(accented + " " + accented).size(), 2u);
}

TEST(ShellLexerHostileInput, NulBytesAndIllFormedUTF8AreCarriedUnchanged) {
    const std::string nul("a\0b;c", 5);
    EXPECT_EQ(SL::splitSegments(nul), (Words{std::string("a\0b", 3), "c"}));
    // Broken sequences stand right before syntax: a lone lead byte before the closing quote and a
    // cut-off sequence before the semicolon. If decoding swallowed the next byte, the quote would
    // stay open or the cut would be lost.
    const std::string bad = "echo \xFF\xFE 'x\xC3' \xE2\x82;ls \xC0\xAF";
    EXPECT_EQ(SL::splitSegments(bad), (Words{"echo \xFF\xFE 'x\xC3' \xE2\x82", "ls \xC0\xAF"}));
    EXPECT_EQ(SL::tokenize("echo \xFF\xFE 'x\xC3' \xE2\x82"),
              (Words{"echo", "\xFF\xFE", "x\xC3", "\xE2\x82"}));
    EXPECT_EQ(SL::stripHeredocs("cat <<E\n\xFF\nE").bodies, Words{"\xFF"});
    // A lone lead byte at the very end is carried, not dropped.
    EXPECT_EQ(SL::splitSegments("\xC3\xA9 \xE2"), Words{"\xC3\xA9 \xE2"});
}

} // namespace
} // namespace morvane
