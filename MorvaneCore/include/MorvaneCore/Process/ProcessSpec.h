#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

enum class StdinMode {
    // A pipe whose writing end the handle keeps; `writeLine` and `closeStdin` act on it.
    pipe,
    // The null device; the handle has no stdin.
    closed,
};

// Whether the API keys and tokens in the engine's own environment reach a child. Children run
// agent-chosen commands (an agent tool's shell, a host command), so by default they are
// withheld; a caller that must hand one over either sets it in `env` (always kept) or asks for
// `passed`.
enum class InheritedCredentials {
    withheld,
    passed,
};

// The description of a launch.
struct ProcessSpec {
    // A path (anything containing "/", relative ones against the engine's working directory),
    // or a bare command name looked up on the PATH of the prepared environment.
    std::string executable;
    // Arguments after the program name.
    std::vector<std::string> args;
    // Working directory of the child; always applied.
    std::string cwd;
    // Added to, or overriding, the engine's own environment.
    std::map<std::string, std::string> env;
    // The null device unless asked for: a child reading a pipe nobody writes would wait forever.
    StdinMode stdinMode = StdinMode::closed;
    // Deleted from the prepared environment before PATH is rebuilt (so a PATH listed here
    // comes back, rebuilt without the engine's own).
    std::set<std::string> removeFromEnvironment;

    // Credentials (`CredentialVariables`) of the engine's environment and of the login-shell
    // snapshot are removed unless `passed`; names set in `env` are always kept.
    InheritedCredentials inheritedCredentials = InheritedCredentials::withheld;
    // Caps on what each output stream holds.
    OutputLimits outputLimits;
    // How long the output is still read once the process has ended; a process it left behind
    // holding the pipes cannot keep the streams open past it.
    std::uint64_t outputDrainAfterExitNanos = defaultOutputDrainAfterExitNanos;

    // Whether everything the process starts ends with it, however it ends (a SIGKILL from
    // outside included): it runs under the run reaper, a child subreaper, in a cgroup of its
    // own where the engine's cgroup is delegated to the engine's user, and what is left of its
    // tree is killed once it has ended. `processID()` is then the reaper's, whose one child it
    // is; its end, streams, working directory and environment are as they would be without.
    bool endTreeWithProcess = false;

    static constexpr std::uint64_t defaultOutputDrainAfterExitNanos = 300'000'000;

    // The command line for logs: executable and arguments, credentials redacted.
    std::string loggableCommandLine() const;

    friend bool operator==(const ProcessSpec&, const ProcessSpec&) = default;
};

} // namespace morvane
