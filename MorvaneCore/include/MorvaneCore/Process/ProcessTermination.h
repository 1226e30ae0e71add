#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// How a supervised process ended. This is the one convention for exit statuses in the engine:
//
// - `status` is what `ProcessHandle::wait()` returns: the exit code of a process that exited,
//   or, for a process ended by a signal, that signal's number (9 after SIGKILL, 15 after
//   SIGTERM), or -1 when the end could not be observed.
// - Because an exit code and a signal number can collide (`exit 9` and SIGKILL both give 9),
//   anything that asks "was it killed?" reads `wasKilledBySignal()` / `terminationSignal`,
//   never the number alone.
struct ProcessTermination {
    std::int32_t status = -1;
    // Set only when a signal ended the process (a core dump included).
    std::optional<std::int32_t> terminationSignal;

    bool wasKilledBySignal() const { return terminationSignal.has_value(); }
    bool exitedNormally() const { return !terminationSignal && status >= 0; }

    static ProcessTermination exited(std::int32_t code) { return {code, std::nullopt}; }
    static ProcessTermination killed(std::int32_t signal) { return {signal, signal}; }
    static ProcessTermination unknown() { return {-1, std::nullopt}; }

    friend bool operator==(const ProcessTermination&, const ProcessTermination&) = default;
};

} // namespace morvane
