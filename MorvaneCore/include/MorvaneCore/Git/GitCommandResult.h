#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// What one git run produced. Both texts are git's output as written (not trimmed), with bytes
// that are not valid UTF-8 replaced by U+FFFD.
struct GitCommandResult {
    // The exit code of a child that ended normally; 128 plus the signal number of one that a
    // signal ended (the runner's own kills raise errors instead).
    std::int32_t status = 0;
    std::string stdout; // empty for a redirected run
    std::string stderr;

    bool ok() const { return status == 0; }

    friend bool operator==(const GitCommandResult&, const GitCommandResult&) = default;
};

} // namespace morvane
