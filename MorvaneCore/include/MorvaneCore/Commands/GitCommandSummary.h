#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Recognises git invocations and describes them in a few words with a matching symbol: a commit
// with its subject, a push to a remote branch. Words are read with `ShellLexer`.
//
// A git invocation is "git" (or a word ending in "/git") after any leading "sudo" words and
// NAME=VALUE assignments, then global options (-C and -c with their values, any other word
// beginning with "-"), then a subcommand word that the table knows, matched exactly. A global
// option written with a separate value (--git-dir x) makes the value the subcommand word, so
// such an invocation is not recognised. Body introducers ("then", "do") are not stripped.
//
// Every function is total and pure (safe on any thread); any text is read in linear time.
namespace morvane::GitCommandSummary {

// The classification of one git invocation.
struct ObservedGitOp {
    std::string kind; // the kind's raw value: "commit", "cherryPick", "switchBranch", "revParse", ...
    std::string label;
    std::string symbol; // an SF Symbols name
    int salience = 0;   // commit 100 down to rev-parse 12
    bool isMerge = false;
    bool isMutating = false; // false for status, log, diff, show, blame and rev-parse

    bool operator==(const ObservedGitOp&) const = default;
};

// What a git work card shows for one command line.
struct Block {
    struct Step {
        int id = 0; // the operation's position in the line, from 0
        std::string label;
        std::string symbol;

        bool operator==(const Step&) const = default;
    };
    struct Commit {
        std::string subject; // whole, not shortened
        std::string body;
        bool amend = false;

        bool operator==(const Commit&) const = default;
    };

    std::vector<Step> steps;
    std::optional<Commit> commit;

    bool isCommit() const { return commit.has_value(); }

    bool operator==(const Block&) const = default;
};

// Classifies the words of one git invocation after "git" itself. `heredoc` is the text the
// invocation read on standard input through a here-document; a commit with -F - (or --file -,
// --file=-, -F-) and no -m takes its message from it. Nothing when the words hold no recognised
// operation.
std::optional<ObservedGitOp> classify(std::span<const std::string> argv,
                                      std::optional<std::string_view> heredoc = std::nullopt);

// The label of the line's most salient git operation (the earliest among equals).
std::optional<std::string> summary(std::string_view commandLine);

// One step per git operation of the line, and the commit the line makes. Nothing when the line
// holds no git operation.
std::optional<Block> block(std::string_view commandLine);

// The part of a here-document that can reach a label: a text that `classify` reads exactly as it
// reads the whole here-document, at most one label's length. A reader of a whole command line
// passes it, found once, for each of the line's git invocations, so that many commits over one
// large here-document cost no more than one.
std::string labelHeredoc(std::string_view heredoc);

} // namespace morvane::GitCommandSummary
