/*
 * Checks the rules that name a chat without a model and that clean or reject a name a model
 * proposes. clip shortens text at a space within a limit, fromMessage makes a title from the
 * user's first line, and isWeakFirstMessage tells when that line says too little. For model
 * answers, firstModelLine picks the line, sanitizeModelTitle strips what surrounds the title, and
 * looksLikeTitle accepts or refuses the result. Many cases use accented, combined or ill-formed
 * text, since lengths are counted in characters as a reader sees them, not in bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicTitle.h"

namespace morvane {
namespace {

// The limit is counted in characters, so the expected text may hold more bytes than max.
struct ClipCase {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
};

TEST(HeuristicTitleClip, CutsAtTheLastSpaceWithinTheLimit) {
    const std::string seventy = "Refactor the session controller so that transcripts reload after sleep";
    // Guards the sample itself: an edit to the sentence would otherwise change what the case about
    // seventy characters proves.
    ASSERT_EQ(seventy.size(), 70u);
    // Blanks at both ends go first, then the text is measured. If it is too long, the cut falls at
    // the last plain space among the first max characters, or exactly at max when there is none.
    // With "aaa   bbbbbb" and 5, the kept part is "aaa" and two spaces, which end up trimmed. Some
    // literals are split in two because a hex escape would otherwise swallow a following letter
    // such as "c" as another digit.
    const std::vector<ClipCase> cases = {
        {"short text trimmed only", " \t Fix login race \t", 60, "Fix login race"},
        {"exactly the limit", std::string(60, 'a'), 60, std::string(60, 'a')},
        {"seventy characters cut at a word", seventy, 60,
         "Refactor the session controller so that transcripts reload"},
        {"no space: hard cut", std::string(61, 'b'), 60, std::string(60, 'b')},
        {"space run before the cut is trimmed", "aaa   bbbbbb", 5, "aaa"},
        {"tab is no cut point", "aaa\tbbbbbb", 5, "aaa\tb"},
        {"space right after the limit does not count", "abcde fgh", 5, "abcde"},
        {"space as the last kept character", "abcd efgh", 5, "abcd"},
        {"cut keeps no trailing blanks", "ab \t cdefgh", 6, "ab"},
        {"zero limit", "abc", 0, ""},
        {"empty text", "", 10, ""},
        {"only blanks", " \t ", 10, ""},
        {"trailing blanks do not count", "abc      ", 3, "abc"},
        {"no-break space is no cut point",
         "ab\xC2\xA0"
         "cdef",
         4,
         "ab\xC2\xA0"
         "c"},
        // Decomposed é is one character: the limit of 4 keeps "café" whole.
        {"characters, not bytes", "cafe\xCC\x81 au lait", 4, "cafe\xCC\x81"},
        {"emoji family is one character", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ok go", 5,
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ok"},
        {"space carrying a combining mark is no cut point",
         "ab \xCC\x81"
         "cd",
         4,
         "ab \xCC\x81"
         "c"},
        {"ill-formed bytes carried when short", "\xFF\xFE fix", 60, "\xFF\xFE fix"},
        {"ill-formed bytes carried when cut", "\xFF\xFE fix things", 7, "\xFF\xFE fix"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::clip(c.text, c.max), c.expected) << c.name;
}

TEST(HeuristicTitleClip, LongTextsReturnTheirHead) {
    // A text of a million characters must give the same result as a short one with the same
    // beginning.
    EXPECT_EQ(HeuristicTitle::clip(std::string(1 << 20, 'x'), 60), std::string(60, 'x'));
    std::string words;
    while (words.size() < (1u << 20))
        words += "word ";
    // The first twelve characters are "word word wo", and the last space among them is the one
    // before "wo".
    EXPECT_EQ(HeuristicTitle::clip(words, 12), "word word");
    // ASCII at the front, other scripts far behind.
    EXPECT_EQ(HeuristicTitle::clip(std::string(100, 'a') + "\xC3\xA9", 60), std::string(60, 'a'));
    EXPECT_EQ(HeuristicTitle::clip("a" + std::string(1 << 20, ' ') + "b", 60), "a");
}

TEST(HeuristicTitleFromMessage, NamesAChatByTheFirstWordsOfItsFirstLine) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // One word longer than the title limit of 48 characters, so there is no space to cut at.
    const std::string sixty(60, 'x');
    // Up to six words are kept, runs of blanks become one space, and each word's first character
    // is upper-cased, which can lengthen it, as with "SSig". Then the limit of 48 characters
    // applies. "Internationalisation Of Notification Preferences" is exactly 48 long, but the
    // space after it lies outside the limit, so the cut falls back to the space before
    // "Preferences".
    const std::vector<Case> cases = {
        {"fix the login form in the settings page please", "Fix The Login Form In The"},
        {"iOS build", "IOS Build"},
        {"???", "New chat"},
        {"", "New chat"},
        {"\n\r\n\u2028", "New chat"},
        {"  \t  ", "New chat"},
        // A blank first line is the first line: the words below it are not read.
        {"  \t\nsecond line", "New chat"},
        {"\n\n  refactor\tthe   parser\r\nand more", "Refactor The Parser"},
        {"first line\u2029second line", "First Line"},
        {"first\u0085second", "First"},
        {"first\vsecond\fthird", "First"},
        // Near misses of the multi-byte breaks are part of the line.
        {"one\u2027two \u00c2x", "One\u2027two \u00c2x"},
        {"one\u00a0two", "One\u00a0two"},
        // A first letter with a combining mark is upper-cased as one character.
        {"e\u0301cole d\u2019\u00e9t\u00e9", "E\u0301cole D\u2019\u00e9t\u00e9"},
        // The quote is the first character, so the word keeps its lower-case letter.
        {"\"why does `make` fail?\"", "why Does `make` Fail"},
        {"stra\u00dfe \u00e9t\u00e9 \u00dfig", "Stra\u00dfe \u00c9t\u00e9 SSig"},
        // A word that opens with bytes that are not UTF-8 keeps them, and the words after it are
        // capitalised: the replacement ICU reads there is longer than the bytes it stands for.
        {"\xFF fix it", "\xFF Fix It"},
        {"\xC3x fix", "\xC3x Fix"},
        {"\xFF\xFE"
         "abc fix",
         "\xFF\xFE"
         "abc Fix"},
        // Cut at the last space within the first 48 characters, or hard when there is none.
        {"internationalisation of notification preferences everywhere now",
         "Internationalisation Of Notification"},
        {sixty, "X" + std::string(47, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::fromMessage(c.message), c.expected) << c.message;
}

TEST(HeuristicTitleWeakFirstMessage, ShortOrGenericOpeningsAreWeak) {
    struct Case {
        std::string message;
        bool weak;
    };
    // A message is weak when it has very few words or begins with a generic opening; three words
    // are too few, five are enough. The opening must be followed by a plain space: "ok then" is
    // weak at six words, while "okaying", "okay-ish" and a "yes" before a line break are not. Case
    // does not matter.
    const std::vector<Case> cases = {
        {"", true},
        {"go ahead", true},
        {"  please fix\n  this  ", true},
        {"ok then do it now please", true},
        {"OK then do it now please", true},
        {"Help me rename every module here", true},
        {"please rewrite the parser module", false},
        {"okay-ish results from the parser", false},
        {"okaying the parser results now", false},
        {"continue\twith the parser work", false},
        {"yes\nplease rewrite the parser", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::isWeakFirstMessage(c.message), c.weak) << c.message;
}

TEST(HeuristicTitleModelAnswers, FirstModelLineSkipsListMarksAndBlankLines) {
    struct Case {
        std::string answer;
        std::string expected;
    };
    // List marks and blanks are trimmed from both ends of a line, and a line with nothing else is
    // passed over. Marks inside the text stay, which is why "bold** answer" keeps its asterisks in
    // the middle.
    const std::vector<Case> cases = {
        {"", ""},
        {"\n \t\n- \u2022 *\n", ""},
        {"\n\n  - Fix the login race  \nsecond", "Fix the login race"},
        {"\u2022 Bullet point", "Bullet point"},
        {"**bold** answer**", "bold** answer"},
        {"well-known - name -", "well-known - name"},
        // Only whole bullets are trimmed: a character sharing the bullet's lead byte stays.
        {"\u20AC5 fee", "\u20AC5 fee"},
        {"\r\n\u2028-\tsecond line", "second line"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::firstModelLine(c.answer), c.expected) << c.answer;
}

TEST(HeuristicTitleModelAnswers, SanitizeModelTitleCleansWhatModelsAdd) {
    struct Case {
        std::string raw;
        // No value means that nothing usable was left, so a caller never gets an empty title.
        std::optional<std::string> expected;
    };
    // A leading "Title:" is removed in any case, but the same word later in the text stays.
    // Everything from "Request:" on is dropped, so an answer that starts with it leaves nothing.
    // Quotes and backticks go even around single words, and a long answer keeps its first six
    // words.
    const std::vector<Case> cases = {
        {"Title: \u201CFix Login Form\u201D", "Fix Login Form"},
        {"Fix Login Form Request: the user wants", "Fix Login Form"},
        {"fix login form request: the user", "fix login form"},
        {"TITLE:   `Fix`  \"Login\"\tForm", "Fix Login Form"},
        {"\n\n'Quoted Title'\nsecond line", "Quoted Title"},
        {"The Title: Of Things", "The Title: Of Things"},
        {"Request: only a request", std::nullopt},
        {"Title:", std::nullopt},
        {" \t \n ", std::nullopt},
        {"", std::nullopt},
        {"Refactor the session controller so that transcripts reload after sleep",
         "Refactor the session controller so that"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::sanitizeModelTitle(c.raw), c.expected) << c.raw;
}

TEST(HeuristicTitleModelAnswers, LooksLikeTitleRejectsRefusalsAndRunOns) {
    struct Case {
        std::string candidate;
        bool accepted;
    };
    // Outer blanks are ignored, so a line break at the end is harmless while one in the middle is
    // refused. The limits are sixty characters and nine words. A word directly repeated is refused
    // regardless of case, but "Fix form, fix" passes because its two are apart. A "Title:" label
    // is refused here, so it has to be stripped beforehand.
    const std::vector<Case> cases = {
        {"Rewrite Parser Module", true},
        {"  Rewrite Parser Module \n", true},
        {"Sorry, I cannot help", false},
        {"Fix fix form", false},
        {"Fix form, fix", true},
        {"Line one\nline two", false},
        {std::string(60, 'a'), true},
        {std::string(61, 'a'), false},
        // Sixty characters, not bytes.
        {std::string(30, 'a') +
             [] {
                 // Builds thirty two-byte letters. With the thirty plain ones before them, the
                 // candidate has 60 characters but 90 bytes, so a limit counted in bytes would
                 // refuse it.
                 std::string e;
                 for (int i = 0; i < 30; ++i)
                     e += "\u00E9";
                 return e;
             }(),
         true},
        {"one two three four five six seven eight nine", true},
        {"one two three four five six seven eight nine ten", false},
        {"", false},
        {" \t\n", false},
        {"N/A", false},
        {"Ask Apple Support", false},
        {"Using GPT Models", false},
        {"Title: Fix Form", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeuristicTitle::looksLikeTitle(c.candidate), c.accepted) << c.candidate;
}

} // namespace
} // namespace morvane
