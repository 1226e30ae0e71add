/*
 * Source text is scanned into coloured ranges and compared with the colours a reader should see.
 * Text goes from UTF-8 to UTF-16 first, because token positions count UTF-16 units, and slices are
 * turned back into UTF-8 for readable expectations. Short literals pin down the rules for each
 * language, fixture files check them on real code, and a last group checks the line-by-line scan,
 * where the state left by one line has to be handed to the next, against the scan of the whole
 * text.
 */
#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneAppRules/SyntaxScanner.h"
#include "Support/SourceTree.h"

namespace morvane {
namespace {

// ICU replaces malformed UTF-8 with U+FFFD instead of failing, so a bad byte still yields text.
// The units are copied into the returned string because getBuffer points into the local object,
// which ends with this function.
std::u16string scannerU16(std::string_view utf8) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(reinterpret_cast<const char16_t*>(text.getBuffer()),
                          static_cast<std::size_t>(text.length()));
}

std::string scannerUtf8(std::u16string_view text) {
    std::string out;
    // This ICU constructor makes a read-only alias and does not copy the units. The first argument
    // says the text is not NUL-terminated, which matters because the view is usually a slice from
    // the middle of a longer string.
    icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()))
        .toUTF8String(out);
    return out;
}

// The tokens as "kind:text" in order, which reads as the colours a person sees.
std::vector<std::string> scannerSeen(std::string_view text, const LanguageSyntax& language) {
    const std::u16string units = scannerU16(text);
    std::vector<std::string> out;
    for (const TokenRange& t : SyntaxScanner::tokens(units, language)) {
        // The token's enumerator value is the index, so these names have to stay in the order of
        // SyntaxToken, and a new kind needs a name here.
        static const char* names[] = {"keyword", "string", "comment", "number", "type"};
        // Start and length count UTF-16 units, so the slice is cut from the converted text.
        // Cutting the UTF-8 input would go wrong after the first character beyond ASCII.
        out.push_back(std::string(names[static_cast<int>(t.token)]) + ":" +
                      scannerUtf8(std::u16string_view(units).substr(t.start, t.length)));
    }
    return out;
}

using ScannerSeen = std::vector<std::string>;

TEST(SyntaxScanner, CommentsAndStringsEndWhereTheRulesSay) {
    struct Case {
        const char* why;
        const LanguageSyntax& language;
        std::string text;
        ScannerSeen expected;
    };
    const Case cases[] = {
        {"a block comment ends at the first close, no nesting",
         LanguageSyntax::swift(),
         "/* a /* b */ c */",
         {"comment:/* a /* b */"}},
        {"the slash that opens cannot close", LanguageSyntax::swift(), "/*/ x", {"comment:/*/ x"}},
        {"an unclosed block comment runs to the end",
         LanguageSyntax::swift(),
         "let a /* x\ny",
         {"keyword:let", "comment:/* x\ny"}},
        {"an escaped quote stays inside", LanguageSyntax::swift(), R"("a\"b" c)", {R"(string:"a\"b")"}},
        {"a backslash last ends the string there", LanguageSyntax::swift(), "\"ab\\", {"string:\"ab\\"}},
        {"an open string ends before the line feed",
         LanguageSyntax::swift(),
         "\"ab\nlet",
         {"string:\"ab", "keyword:let"}},
        {"an escaped line feed continues the string",
         LanguageSyntax::cLike(),
         "\"a\\\nb\" int",
         {"string:\"a\\\nb\"", "keyword:int"}},
        {"// inside a string is string",
         LanguageSyntax::javascript(),
         "'a//b' // c",
         {"string:'a//b'", "comment:// c"}},
        {"a quote inside a comment is comment",
         LanguageSyntax::python(),
         "# it's\nx = 'y'",
         {"comment:# it's", "string:'y'"}},
        {"three double quotes span lines",
         LanguageSyntax::python(),
         "\"\"\"a\n\"b\"\n\"\"\" + 1",
         {"string:\"\"\"a\n\"b\"\n\"\"\"", "number:1"}},
        {"three single quotes are three strings",
         LanguageSyntax::python(),
         "'''word'''",
         {"string:''", "string:'word'", "string:''"}},
        {"CR LF ends a line comment like a line feed",
         LanguageSyntax::shell(),
         "# a\r\necho",
         {"comment:# a", "keyword:echo"}},
        {"CR LF ends an open string", LanguageSyntax::swift(), "\"a\r\nnil", {"string:\"a", "keyword:nil"}},
        {"json colours no comments",
         LanguageSyntax::json(),
         "// x\n{\"a\": true, \"n\": 1.5}",
         {"string:\"a\"", "keyword:true", "string:\"n\"", "number:1.5"}},
        {"a mark on the quote makes another character",
         LanguageSyntax::swift(),
         "\"a\"\u0301 x\"",
         {"string:\"a\"\u0301 x\""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scannerSeen(c.text, c.language), c.expected) << c.why;
}

TEST(SyntaxScanner, NumbersIdentifiersAndTypes) {
    struct Case {
        const char* why;
        const LanguageSyntax& language;
        std::string text;
        ScannerSeen expected;
    };
    // A sign is accepted inside a number, which keeps 3.14e-10 whole and also makes 1+2 one token.
    // A number may start with any numeric character, such as U+00BD, and then takes hex digits, so
    // "ab" belongs to it. Types start with a capital: _Foo does not qualify, and Foo gets no
    // colour in a language without type colours. The keyword table is asked first, or None would
    // come out as a type.
    const Case cases[] = {
        {"hex, separators, exponents, binary and 1+2 are one number each",
         LanguageSyntax::swift(),
         "0x1F 1_000 3.14e-10 0b101 1+2",
         {"number:0x1F", "number:1_000", "number:3.14e-10", "number:0b101", "number:1+2"}},
        {"digits inside an identifier start nothing", LanguageSyntax::swift(), "x1 a2b", {}},
        {"a numeric character that is no hex digit",
         LanguageSyntax::swift(),
         "a \u00BDab",
         {"number:\u00BDab"}},
        {"full-width digits continue a number",
         LanguageSyntax::cLike(),
         "1\uFF12\uFF13 ",
         {"number:1\uFF12\uFF13"}},
        {"Foo is a type in swift", LanguageSyntax::swift(), "Foo _Foo", {"type:Foo"}},
        {"ruby colours no types", LanguageSyntax::ruby(), "Foo def", {"keyword:def"}},
        {"None is a python keyword before a type",
         LanguageSyntax::python(),
         "None Bar",
         {"keyword:None", "type:Bar"}},
        {"keywords that are no identifiers colour nothing", LanguageSyntax::ruby(), "defined? x", {}},
        {"yaml's ~ is never a keyword", LanguageSyntax::yaml(), "a: ~ # c", {"comment:# c"}},
        {"letters beyond ASCII make identifiers",
         LanguageSyntax::swift(),
         "\u00C9t\u00E9 let",
         {"type:\u00C9t\u00E9", "keyword:let"}},
        {"plain text gets no colours, numbers included", LanguageSyntax::plain(), "a 12 \"b\" // c", {}},
        {"an empty text gets nothing", LanguageSyntax::swift(), "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scannerSeen(c.text, c.language), c.expected) << c.why;
}

TEST(SyntaxScanner, TheExtensionPicksTheLanguage) {
    struct Case {
        std::optional<std::string> path;
        const LanguageSyntax& language;
    };
    // The last extension decides, without regard to case, so App.SWIFT is Swift and archive.tar.gz
    // is looked up as gz. A name that merely starts with a dot, such as .bashrc, has no extension
    // and stays plain, as do a missing path and an unknown extension.
    const Case cases[] = {
        {std::nullopt, LanguageSyntax::plain()},
        {"/w/Makefile", LanguageSyntax::plain()},
        {"/w/notes.txt", LanguageSyntax::plain()},
        {"/w/App.SWIFT", LanguageSyntax::swift()},
        {"/w/a.jsonc", LanguageSyntax::json()},
        {"/w/x.tsx", LanguageSyntax::javascript()},
        {"/w/a.pyi", LanguageSyntax::python()},
        {"/w/Rakefile.rake", LanguageSyntax::ruby()},
        {"/w/main.go", LanguageSyntax::go()},
        {"/w/lib.rs", LanguageSyntax::rust()},
        {"/w/x.hpp", LanguageSyntax::cLike()},
        {"/w/A.swiftinterface", LanguageSyntax::cLike()},
        {"/w/run.command", LanguageSyntax::shell()},
        {"/w/c.yml", LanguageSyntax::yaml()},
        {"/w/Cargo.toml", LanguageSyntax::toml()},
        {"/w/.bashrc", LanguageSyntax::plain()},
        {"/w.d/archive.tar.gz", LanguageSyntax::plain()},
    };
    // Addresses are compared, not contents. This relies on each language function returning a
    // reference to the same lasting object on every call.
    for (const Case& c : cases)
        EXPECT_EQ(&LanguageSyntax::forFile(c.path), &c.language) << c.path.value_or("none");
}

std::string scannerFixture(const std::string& name) {
    // Binary mode keeps the file's line ends as they are on every platform, so offsets and CR LF
    // handling see the real bytes. A file that cannot be opened yields an empty string here, which
    // the fixture test turns into a failure before it searches.
    std::ifstream in(testing::sourceTree() / "MorvaneApp" / "tests" / "fixtures" / "editor" / name,
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each language on a small real file: a few tokens a reader of the file would point at, found
// by their text (the n-th occurrence), with the kind they must get.
TEST(SyntaxScanner, RealFilesColourTheirTokens) {
    // occurrence counts from zero. The search is plain text and knows nothing of tokens, so an
    // anchor that also appears earlier, for example inside a comment, needs a higher number to
    // reach the intended place.
    struct Expected {
        const char* file;
        const char* text;
        int occurrence;
        SyntaxToken token;
    };
    // Each text has to be the complete token, quotes and comment marks included, since the range
    // looked for is built from its length. The "# = 0; then" row therefore runs to the end of its
    // line.
    const Expected table[] = {
        {"alloca.h", "/* GCC.  */", 0, SyntaxToken::comment},
        {"alloca.h", "extern", 0, SyntaxToken::keyword},
        {"alloca.h", "void", 0, SyntaxToken::keyword},
        {"alloca.h", "/* Remove any previous definition.  */", 0, SyntaxToken::comment},
        {"documentation_options.js", "var", 0, SyntaxToken::keyword},
        {"documentation_options.js", "\"documentation_options\"", 0, SyntaxToken::string},
        {"documentation_options.js", "'0.12.0.0'", 0, SyntaxToken::string},
        {"documentation_options.js", "false", 0, SyntaxToken::keyword},
        {"documentation_options.js", "DOCUMENTATION_OPTIONS", 0, SyntaxToken::type},
        {"openssh-client.py", "from", 0, SyntaxToken::keyword},
        {"openssh-client.py", "def", 0, SyntaxToken::keyword},
        {"socket.go", "// Copyright 2012 Google Inc. All Rights Reserved.", 0, SyntaxToken::comment},
        {"socket.go", "package", 0, SyntaxToken::keyword},
        {"socket.go", "\"fmt\"", 0, SyntaxToken::string},
        {"less.sh", "#!/bin/sh", 0, SyntaxToken::comment},
        {"less.sh", "then", 0, SyntaxToken::keyword},
        {"less.sh", "\"Missing filename\"", 0, SyntaxToken::string},
        {"less.sh", "'let no_plugin_maps = 1'", 0, SyntaxToken::string},
        {"less.sh", "1", 0, SyntaxToken::number},
        // "$#" opens a comment: the table knows "#" only as a comment marker.
        {"less.sh", "# = 0; then", 0, SyntaxToken::comment},
        {"docker-compose-common.yml", "'2.1'", 0, SyntaxToken::string},
        {"SvgWidgets.json", "\"module_name\"", 0, SyntaxToken::string},
        {"SvgWidgets.json", "false", 0, SyntaxToken::keyword},
        {"book_config.toml", "\"Error codes index\"", 0, SyntaxToken::string},
        {"book_config.toml", "true", 0, SyntaxToken::keyword},
        {"book_config.toml", "20", 0, SyntaxToken::number},
        {"Greeter.swift", "import", 0, SyntaxToken::keyword},
        {"Greeter.swift", "/* A greeter that\n   remembers names. */", 0, SyntaxToken::comment},
        {"Greeter.swift", "Greeter", 0, SyntaxToken::type},
        {"Greeter.swift", "\"\"\"\nMulti-line \"text\"\n\"\"\"", 0, SyntaxToken::string},
        {"Greeter.swift", "42", 0, SyntaxToken::number},
        {"stack.rb", "# A stack of items.", 0, SyntaxToken::comment},
        {"stack.rb", "attr_reader", 0, SyntaxToken::keyword},
        {"stack.rb", "'one'", 0, SyntaxToken::string},
        {"stack.rb", "0x1F", 0, SyntaxToken::number},
        {"counter.rs", "pub", 0, SyntaxToken::keyword},
        {"counter.rs", "Counter", 0, SyntaxToken::type},
        {"counter.rs", "Option", 0, SyntaxToken::keyword},
        {"counter.rs", "\"{:?} {}\"", 0, SyntaxToken::string},
        {"counter.rs", "1_000", 0, SyntaxToken::number},
    };
    for (const Expected& e : table) {
        const std::u16string text = scannerU16(scannerFixture(e.file));
        ASSERT_FALSE(text.empty()) << e.file;
        const std::u16string anchor = scannerU16(e.text);
        std::size_t at = text.find(anchor);
        // Each step resumes one unit after the last match, so overlapping matches count as well.
        // The npos test stops the loop before at + 1 could wrap to zero and start again from the
        // top.
        for (int i = 0; i < e.occurrence && at != std::u16string::npos; ++i)
            at = text.find(anchor, at + 1);
        // A missing anchor ends the test here, because npos would otherwise become the start of
        // the wanted range.
        ASSERT_NE(at, std::u16string::npos) << e.file << ": " << e.text;
        const std::vector<TokenRange> tokens =
            SyntaxScanner::tokens(text, LanguageSyntax::forFile(std::string(e.file)));
        // The start and length are in UTF-16 units, like the scanner's own ranges. The anchor is
        // converted before it is measured for that reason.
        const TokenRange wanted{at, anchor.size(), e.token};
        EXPECT_TRUE(std::find(tokens.begin(), tokens.end(), wanted) != tokens.end())
            << e.file << ": " << e.text;
    }
    // The plain-text file is left uncoloured.
    EXPECT_TRUE(SyntaxScanner::tokens(scannerU16(scannerFixture("BSD.txt")),
                                      LanguageSyntax::forFile(std::string("BSD.txt")))
                    .empty());
}

// The kind of each unit, with line ends left out: what the view shows.
std::vector<int> scannerUnitKinds(std::size_t size, const std::vector<TokenRange>& tokens,
                                  std::size_t offset = 0, std::vector<int>* into = nullptr) {
    // -1 marks a unit without colour, distinct from every token kind, which start at zero.
    std::vector<int> local(size, -1);
    // With a target vector the kinds are written into it, shifted by offset, and the return value
    // is empty. The target must already have the size of the whole text, since this function does
    // not grow it. Without a target, a fresh vector is filled and returned.
    std::vector<int>& kinds = into ? *into : local;
    for (const TokenRange& t : tokens)
        for (std::size_t i = 0; i < t.length; ++i)
            kinds[offset + t.start + i] = static_cast<int>(t.token);
    return into ? std::vector<int>() : local;
}

// The editor colours line by line; every file must look as the whole-text scan colours it.
TEST(SyntaxScanner, LineByLineColoursMatchTheWholeText) {
    const char* files[] = {"alloca.h",          "documentation_options.js",
                           "openssh-client.py", "socket.go",
                           "less.sh",           "docker-compose-common.yml",
                           "SvgWidgets.json",   "book_config.toml",
                           "Greeter.swift",     "stack.rb",
                           "counter.rs"};
    std::vector<std::pair<std::string, std::string>> texts;
    for (const char* file : files)
        texts.emplace_back(file, scannerFixture(file));
    // These two texts bring together the cases where a line depends on the one before: a string
    // continued by an escaped line feed, and a comment and a triple-quoted string that each cross
    // an empty line. The empty lines matter because the state has to pass through a line with no
    // units. The unclosed string is the opposite case and must not leak into the line after it.
    texts.emplace_back("edge.c", "int a = \"x\\\ny\"; /* open\n\nstill */ b\n\"open\n'c'");
    texts.emplace_back("edge.py", "'''x'''\n\"\"\"a\n\nb\"\"\" 1");
    for (const auto& [file, utf8Text] : texts) {
        const std::u16string text = scannerU16(utf8Text);
        const LanguageSyntax& language = LanguageSyntax::forFile(file);
        std::vector<int> whole = scannerUnitKinds(text.size(), SyntaxScanner::tokens(text, language));
        std::vector<int> lines(text.size(), -1);
        // The default state stands for the start of a file, with nothing open. It is declared
        // outside the loop because every line begins in the state that the line before it
        // returned.
        ScanState state;
        std::size_t start = 0;
        // The comparison includes the end so that an empty last line, or an empty text, is scanned
        // too. On the last line find gives npos, which min turns into the text's size; start then
        // becomes size + 1 and the loop ends.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find(u'\n', start), text.size());
            std::vector<TokenRange> tokens;
            // The line is passed without its line feed, and the tokens come back relative to the
            // line's own start. Adding start when the kinds are recorded puts them at their place
            // in the whole text.
            state = SyntaxScanner::scanLine(std::u16string_view(text).substr(start, end - start), language,
                                            state, tokens);
            scannerUnitKinds(text.size(), tokens, start, &lines);
            start = end + 1;
        }
        // A block comment over two lines colours the line feed in the whole-text scan, but the
        // line scan is not given that unit. Clearing it on both sides leaves only differences that
        // could be seen.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == u'\n') whole[i] = lines[i] = -1;
        EXPECT_EQ(lines, whole) << file;
    }
}

TEST(SyntaxScanner, TheStateALineLeavesRoundTripsThroughABlockState) {
    // The last state carries a second value of 2, so the round trip also shows that this value
    // survives the encoding and not just the kind.
    for (const ScanState state :
         {ScanState{}, ScanState{ScanState::Kind::blockComment, 0},
          ScanState{ScanState::Kind::tripleString, 0}, ScanState{ScanState::Kind::stringOpen, 2}}) {
        // -1 is reserved for a block with no stored state, which decodes to the default. A state
        // that encoded to -1 would come back as the default, and an open comment or string would
        // be lost between lines.
        EXPECT_NE(state.encoded(), -1);
        EXPECT_EQ(ScanState::decoded(state.encoded()), state);
    }
    EXPECT_EQ(ScanState::decoded(-1), ScanState{});
}

} // namespace
} // namespace morvane
