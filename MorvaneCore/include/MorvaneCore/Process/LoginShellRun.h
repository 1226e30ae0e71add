#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Process/Environment.h"

namespace morvane {

// What one run of the user's login shell gave: its termination status (the exit code, or the
// signal number for a shell ended by a signal) and its standard output as bytes.
struct LoginShellRun {
    std::int32_t status = -1;
    std::string output;
};

// Runs a program with arguments and answers its status and output, or nothing. The login-shell
// captures take one, so that tests can stand in for the shell.
using LoginShellRunner = std::function<std::optional<LoginShellRun>(const std::string& program,
                                                                    const std::vector<std::string>& args)>;

struct LoginShellRunOptions {
    // The shell's environment; the engine's own when absent.
    std::optional<Environment> environment;
    // How long the shell may run before it is ended.
    std::uint64_t timeoutNanos = 5'000'000'000;
    // After SIGTERM, how long before SIGKILL (and after SIGKILL, how long to wait for the end).
    std::uint64_t killGraceNanos = 1'000'000'000;
    // Output beyond this is read and discarded, so a shell that prints without end cannot
    // exhaust memory.
    std::size_t maxOutputBytes = 16u << 20;
};

// Runs `program` with `args` as a login shell would be run for a capture: in a session of its
// own (no controlling terminal, so an interactive shell cannot stop on terminal access), stdin
// and stderr on the null device, stdout read while it runs (a pipe holds only 64 KiB). A shell
// that does not finish within the time-out is sent SIGTERM, then SIGKILL, with everything it
// started in its session, and the run answers nothing. Blocks the calling thread for at most
// the time-out plus twice the grace. Nothing when the program cannot be started.
std::optional<LoginShellRun> runLoginShell(const std::string& program, const std::vector<std::string>& args,
                                           const LoginShellRunOptions& options = {});

// The shell to run: `shell` when present and not empty, else "/bin/zsh".
std::string chosenLoginShell(const std::optional<std::string>& shell);
// SHELL in the engine's environment, when set.
std::optional<std::string> engineLoginShell();
// `runLoginShell` with the default options.
std::optional<LoginShellRun> runLoginShellWithDefaults(const std::string& program,
                                                       const std::vector<std::string>& args);

} // namespace morvane
