// The shell lexer and the shell and git command summaries: any command line is read without
// failing (every function is documented total), reading it twice gives the same words, and the
// lexer keeps the shapes its contract promises.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MorvaneCore/Commands/GitCommandSummary.h"
#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneCore/Commands/ShellLexer.h"

using namespace morvane;

namespace {

// Holds every intermediate result of one pass over a line, so that comparing two passes also
// catches a difference in an early stage that the later stages would hide.
struct Reading {
    ShellLexer::HeredocStrip heredocs;
    std::vector<std::string> segments;
    std::vector<std::vector<std::string>> words;      // per segment, as tokenized
    std::vector<std::vector<std::string>> commands;   // per segment, introducers and prefixes stripped
    std::vector<std::vector<std::string>> arguments;  // positionals of each command's arguments
    std::vector<std::optional<std::string>> messages; // -m / --message of each command
    std::vector<std::optional<GitCommandSummary::ObservedGitOp>> gitOps;

    // Memberwise, so a field added above joins the determinism check by itself, provided its type
    // can be compared.
    bool operator==(const Reading&) const = default;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Each stage feeds the next: heredoc bodies come out first, the flattened text is split, and each
// segment is tokenized and stripped. The vectors filled in the loop gain one entry per segment, so
// index i means the same segment in all of them.
Reading read(std::string_view line) {
    Reading r;
    r.heredocs = ShellLexer::stripHeredocs(line);
    r.segments = ShellLexer::splitSegments(r.heredocs.flattened);
    // A view into r, valid for the whole loop because the bodies are not touched again. Every
    // segment gets the first body, whichever one the heredoc belonged to.
    const std::optional<std::string_view> stdinText =
        r.heredocs.bodies.empty() ? std::nullopt : std::optional<std::string_view>(r.heredocs.bodies.front());
    for (const std::string& segment : r.segments) {
        // Comes before the trim check, since front() and back() need a non-empty string.
        FUZZ_CHECK(!segment.empty(), "no segment is empty");
        FUZZ_CHECK(!isBlank(segment.front()) && !isBlank(segment.back()), "segments are trimmed");
        std::vector<std::string> words = ShellLexer::tokenize(segment);
        // Copied before the next statement moves the words away.
        r.words.push_back(words);
        std::vector<std::string> command =
            ShellLexer::stripLeadingPrefixes(ShellLexer::stripBodyIntroducers(std::move(words)));
        r.commands.push_back(command);
        // Drops the command name: "git commit -m x" leaves "commit -m x". Stripping may leave no
        // words, and subspan(1) of an empty span is undefined.
        const std::span<const std::string> args = command.empty()
                                                      ? std::span<const std::string>()
                                                      : std::span<const std::string>(command).subspan(1);
        r.arguments.push_back(ShellLexer::positionals(args, {"-m", "--message", "-C"}));
        r.messages.push_back(ShellLexer::flagValue(args, "-m", "--message"));
        // Runs whatever the command name is, so "ls -l" is classified by its "-l" too.
        r.gitOps.push_back(GitCommandSummary::classify(args, stdinText));
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = fuzz::text(data, size);
    try {
        const Reading first = read(line);
        FUZZ_CHECK(read(line) == first, "lexing is deterministic");

        const auto shellSummary = ShellCommandSummary::summary(line);
        const auto shellBlock = ShellCommandSummary::block(line);
        FUZZ_CHECK(shellSummary.has_value() == shellBlock.has_value(),
                   "a shell summary comes with its steps");
        if (shellBlock) {
            FUZZ_CHECK(!shellBlock->steps.empty(), "a shell block has steps");
            // Ids count from zero: three steps carry 0, 1 and 2.
            for (std::size_t i = 0; i < shellBlock->steps.size(); ++i)
                FUZZ_CHECK(shellBlock->steps[i].id == int(i), "shell steps are numbered in order");
        }
        const auto gitSummary = GitCommandSummary::summary(line);
        const auto gitBlock = GitCommandSummary::block(line);
        FUZZ_CHECK(gitSummary.has_value() == gitBlock.has_value(), "a git summary comes with its steps");
        // Asked again after the other calls, so that state kept between them would show.
        FUZZ_CHECK(ShellCommandSummary::summary(line) == shellSummary &&
                       GitCommandSummary::block(line) == gitBlock,
                   "summaries are deterministic");
        // The result is dropped; only an exception or a crash counts here.
        GitCommandSummary::labelHeredoc(line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "reading a command line raises nothing");
    }
    return 0;
}
