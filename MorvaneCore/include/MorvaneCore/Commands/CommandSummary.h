#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Classifies one command an agent ran for the control panel's command list: a category, a
// readable label, a symbol and whether it changes files or state. About two hundred common
// programs are known by name (exactly, case-sensitive); any other program gets a generic "Run"
// label and is marked not recognised. Words are read with `ShellLexer`; no expansion.
//
// Total and pure (safe on any thread); any text is read in linear time.
namespace morvane::CommandSummary {

// The classification of one command.
struct ObservedCommand {
    std::string command;  // the program name: the last path component of the command word
    std::string category; // "read", "search", "list", "info", "text", "run", "delete", "fs",
                          // "build", "network", "archive" or "other"
    std::string label;
    std::string symbol; // an SF Symbols name
    bool isMutating = false;
    bool recognized = false; // false only for programs outside the table

    bool operator==(const ObservedCommand&) const = default;
};

// Classifies the words of one command, the program first, after any leading "sudo" words and
// NAME=VALUE assignments. Nothing when no word is left or the program word is empty.
std::optional<ObservedCommand> classify(std::span<const std::string> argv);

// Classifies the first simple command of a line (here-document bodies removed); later segments
// are ignored. Nothing when the line holds no command.
std::optional<ObservedCommand> classify(std::string_view commandLine);

} // namespace morvane::CommandSummary
