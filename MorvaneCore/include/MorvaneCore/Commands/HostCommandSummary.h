#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads a command line that an agent asks to run on the host, so the user can understand it
// before approving: the programs it calls, each split into program, action words, flags with
// their values, plain arguments and NAME=VALUE assignments; elevation (sudo) and deletion (rm,
// rmdir); loop and conditional heads; the directory it changes into; and one purpose sentence
// taken from the most telling invocation. Words are read with `ShellLexer`; nothing is expanded
// except by `expand`, which the cards' callers run first.
//
// Purpose sentences may hold inline markdown: names taken from the command are put between
// backticks. Pure and total (safe on any thread).
namespace morvane::HostCommandSummary {

struct Flag {
    std::string name; // as written: "-m", "--configuration"
    std::optional<std::string> value;

    // The name, U+0001 and the value (or nothing).
    std::string id() const;
    // The name, or the name, a space and the value.
    std::string display() const;

    bool operator==(const Flag&) const = default;
};

struct EnvAssignment {
    std::string name;
    std::string value;

    const std::string& id() const { return name; }
    std::string display() const { return name + "=" + value; }

    bool operator==(const EnvAssignment&) const = default;
};

struct ControlFlow {
    enum class Kind { loop, conditional };
    Kind kind = Kind::loop;
    std::string text; // the whole segment, trimmed

    bool operator==(const ControlFlow&) const = default;
};

struct Invocation {
    int id = 0;          // from 0 in command order, control-flow entries included
    std::string program; // the last path component of the command word, case kept; empty for control flow
    std::vector<std::string> actions;
    std::vector<Flag> flags;
    std::vector<std::string> arguments;
    std::vector<EnvAssignment> env; // written before the program
    bool elevated = false;          // a sudo word came before the program
    bool destructive = false;       // the program is rm or rmdir
    std::optional<ControlFlow> control;

    // The control-flow text, or the program and the actions joined with single spaces.
    std::string headline() const;

    bool operator==(const Invocation&) const = default;
};

struct Summary {
    std::vector<Invocation> invocations;
    std::optional<std::string> workingDirectory; // the first cd that names one
    std::string purpose;

    bool isElevated() const;
    bool isDestructive() const;

    bool operator==(const Summary&) const = default;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// Nothing only when the line is blank once white space and line breaks are trimmed; any other
// line gives a summary, perhaps without invocations.
std::optional<Summary> summary(std::string_view commandLine);

// The line with $NAME and ${NAME} replaced by the environment's values. References inside single
// quotes, names the environment lacks, malformed braces and positional references ($1) stay as
// written; double quotes do not stop expansion.
std::string expand(std::string_view commandLine, const Environment& environment);

// A non-empty name of ASCII letters, digits and "_" that does not begin with a digit.
bool isVariableName(std::string_view name);

} // namespace morvane::HostCommandSummary
