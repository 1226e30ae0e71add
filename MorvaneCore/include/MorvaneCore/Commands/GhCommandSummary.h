#pragma once

#include <optional>
#include <span>
#include <string>

// Recognises the gh invocations that change something on the hosting service (opening, merging
// and commenting on pull requests, issues, releases, repositories, secrets, API writes) and
// describes each in a few words with a matching symbol. Reads (view, list, checkout, GET calls)
// are not recognised. Words are read with `ShellLexer`.
//
// Global options before the group are skipped; one of the value flags (-R owner/repo, ...) also
// takes its next word, so `gh -R o/r pr merge 7` is still a merge.
//
// Total and pure (safe on any thread); any words are read in linear time.
namespace morvane::GhCommandSummary {

// The classification of one gh invocation.
struct ObservedGhOp {
    std::string kind; // group and action joined with ".", such as "pr.merge", or "api"
    std::string label;
    std::string symbol; // an SF Symbols name
    bool isMutating = true;
    bool isMerge = false; // only for "pr.merge"

    bool operator==(const ObservedGhOp&) const = default;
};

// Classifies the words of one gh invocation, with or without the leading "gh" word (a path
// ending in "/gh" counts as that word). Nothing when the invocation changes nothing known.
std::optional<ObservedGhOp> classify(std::span<const std::string> argv);

} // namespace morvane::GhCommandSummary
