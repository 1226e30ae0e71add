#pragma once

// Proposes the shell commands that build and run a project, read from the manifests at the top
// of its directory: a makefile's targets, a package.json's scripts, and fixed commands for a
// Package.swift, a Cargo.toml and a go.mod. It keeps no state, shows nothing and runs nothing;
// unreadable or malformed manifests contribute nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct BuildRunCommand {
    enum class Kind { build, run };
    Kind kind = Kind::build;
    std::string label;   // what the interface shows
    std::string command; // the shell command line, run in the project directory; names quoted
    std::string source;  // the manifest's file name
    // `source`|kind|`command`, e.g. "Makefile|build|make build".
    std::string id() const;
    friend bool operator==(const BuildRunCommand&, const BuildRunCommand&) = default;
};

std::string_view kindText(BuildRunCommand::Kind kind);

namespace BuildRunDetector {

// Every build command before every run command; each command text once, its first proposal kept.
std::vector<BuildRunCommand> detect(const std::string& directory);

// The makefile's targets in the order they first appear, without special and pattern targets,
// variable references and assignments.
std::vector<std::string> makefileTargets(std::string_view text);
// A target or script name's kind, by the words it contains; none for names such as "test".
std::optional<BuildRunCommand::Kind> classify(std::string_view name);
// The word as one shell word: itself when it holds nothing the shell reads, else single-quoted,
// so that a target or script named "build; rm -rf ~" stays one argument of make or npm.
std::string shellWord(std::string_view word);

} // namespace BuildRunDetector
} // namespace morvane
