#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one word-level reader of shell command lines, shared by everything that looks inside a
// command without running it. It is an approximate reader, not a shell: it removes here-document
// bodies, cuts a line into simple-command segments at newline, ";", "&&", "||" and "|" outside
// quotes, splits a segment into words with single and double quotes, strips leading "sudo" words
// and NAME=VALUE assignments, and picks flag values and positional arguments out of a word list.
// No expansion of any kind, no escape character, no grouping, no redirection parsing.
//
// Every caller reads a line in the same order: `stripHeredocs`, `splitSegments` on its flattened
// text, `tokenize` each segment, optionally `stripBodyIntroducers`, then `stripLeadingPrefixes`;
// the first word left is the program, the rest its arguments, read with `positionals` and
// `flagValue`.
//
// Quotes, separators and blanks are whole user-perceived characters: a quote carrying a combining
// mark is not a quote, and a carriage return with its line feed is one character that is not a
// newline. Words, flags and keywords are compared byte for byte.
//
// Every function is total and pure (safe on any thread) and takes any bytes: NUL bytes and
// ill-formed UTF-8 are carried through unchanged, and time is linear in the input.
namespace morvane::ShellLexer {

// A set of words with lookup by `std::string_view`.
using WordSet = std::set<std::string, std::less<>>;

// "do", "then", "else", "{": dropped from the front of a segment by `stripBodyIntroducers`.
const WordSet& bodyIntroducerKeywords();
// "done", "fi", "esac", "}", "in", "break", "continue".
const WordSet& structuralKeywords();
// "for", "while", "until", "select".
const WordSet& loopKeywords();
// "if", "elif", "case".
const WordSet& conditionalKeywords();

struct HeredocStrip {
    // The command with every here-document body and terminator line removed; each operator
    // (such as <<'EOF') is replaced by one space.
    std::string flattened;
    // The bodies in order of appearance; a command's standard-input text is the first one.
    std::vector<std::string> bodies;

    bool operator==(const HeredocStrip&) const = default;
};

// Only the first here-document operator of a line counts; a body without its terminator runs to
// the end of the text. With "<<-" a terminator line is compared with its spaces and tabs trimmed.
HeredocStrip stripHeredocs(std::string_view command);

// The simple-command segments of a text, trimmed of white space and line breaks, none empty.
// Quote characters stay in the segment text; an unclosed quote keeps the rest in one segment; a
// lone "&" (background, 2>&1) never ends a segment.
std::vector<std::string> splitSegments(std::string_view text);

// The words of one segment, quotes removed. Touching quoted and unquoted pieces form one word,
// an empty pair of quotes is one empty word, only spaces and tabs separate words, and a line
// break stays inside its word.
std::vector<std::string> tokenize(std::string_view segment);

// The words without their leading members of `bodyIntroducerKeywords`.
std::vector<std::string> stripBodyIntroducers(std::vector<std::string> words);

// The words without their leading "sudo" words and environment assignments, in any mix. Options
// of sudo are not recognised: in sudo -u root rm x only "sudo" is dropped.
std::vector<std::string> stripLeadingPrefixes(std::vector<std::string> words);

// Whether a word has the form NAME=VALUE: a non-empty name of letters and numbers of any script
// and "_" (a digit may come first) before the first "="; the value is not examined.
bool isEnvAssignment(std::string_view word);

// The words that are neither flags nor flag values, in order. A word beginning with "-" (a lone
// "-" too) is a flag; a flag that is itself a member of `valueFlags` also takes the next word as
// its value, whatever it looks like. Every word after "--" is positional. Flags are matched
// whole: --title=x takes no next word. Callers pass the arguments after the program.
std::vector<std::string> positionals(std::span<const std::string> words, const WordSet& valueFlags = {});

// The value given to one flag, the first matching word winning: `shortFlag` or `longFlag`
// followed by a next word gives that word; otherwise `longFlag`= or `shortFlag`= gives the rest
// of the word. A flag that is the last word gives nothing and the scan goes on; attached short
// values (-mfoo) are not read; "--" does not stop the scan.
std::optional<std::string> flagValue(std::span<const std::string> words, std::string_view shortFlag,
                                     std::string_view longFlag);

// The words without the launchers in front of the command they run, in any mix: what
// `stripLeadingPrefixes` drops, and env (with its options and assignments), command, exec,
// nohup, time, nice (with -n and its value). Words that name neither are left as they are.
std::vector<std::string> stripLaunchers(std::vector<std::string> words);

// The script that a known shell (sh, bash, dash, zsh, ksh, mksh, ash, busybox sh; known by the
// last path component of the first word) is given with -c, alone or in a cluster (-lc, -ec):
// the first word after the options. Nothing for any other command.
std::optional<std::string> shellScript(std::span<const std::string> words);

// Whether the words run an interpreter with its program on the command line rather than in a
// file: python* -c, perl -e/-E, ruby -e, node -e/-p (--eval, --print), php -r, lua -e, bun -e,
// deno eval, osascript -e, Rscript -e. Such a program cannot be read as shell.
bool runsInlineCode(std::span<const std::string> words);

} // namespace morvane::ShellLexer
