#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one-line title of a shell command line and, for lines that do something notable, its
// steps. Notable operations are git operations (described by `GitCommandSummary`), `rm` and
// `rmdir`, each found at the head of a segment after leading body introducers ("do", "then",
// "else", "{"), "sudo" words and NAME=VALUE assignments; a head may be a path ending in "/git",
// "/rm" or "/rmdir". Everything else in the line is ignored. No expansion: rm $f deletes "$f".
//
// Total and pure (safe on any thread); any text is read in linear time.
namespace morvane::ShellCommandSummary {

// The steps of a command line.
struct Block {
    struct Step {
        int id = 0; // the position among the line's notable operations, from 0
        std::string label;
        std::string symbol; // an SF Symbols name
        bool destructive = false;

        bool operator==(const Step&) const = default;
    };

    std::vector<Step> steps; // in command order

    bool operator==(const Block&) const = default;
};

// The label of the line's most salient notable operation, the earliest among equals: a commit
// (100) outranks a recursive or forced delete (95), which outranks a plain delete (88), a push
// and a directory removal (80). Nothing when the line has no notable operation.
std::optional<std::string> summary(std::string_view commandLine);

// Every notable operation of the line as a step; nothing when there is none.
std::optional<Block> block(std::string_view commandLine);

} // namespace morvane::ShellCommandSummary
