#pragma once

#include <cstddef>
#include <string>

namespace morvane {

// How much output one stream of a child may hold. A child that writes faster than its reader
// reads is never blocked (a blocked agent tool can deadlock against the engine); instead what
// exceeds a cap is dropped and a visible marker takes its place, so memory stays bounded.
struct OutputLimits {
    static constexpr std::size_t defaultMaxLineBytes = 16u << 20;
    static constexpr std::size_t defaultMaxUnreadBytes = 64u << 20;

    // Longest line kept; the rest of a longer line is replaced by `truncatedLineMarker`.
    std::size_t maxLineBytes = defaultMaxLineBytes;
    // Most bytes of lines waiting for the reader; lines arriving beyond it are dropped and
    // `droppedLinesMarker` is queued in their place once there is room again.
    std::size_t maxUnreadBytes = defaultMaxUnreadBytes;

    // Appended to a line cut at `maxLineBytes`.
    static std::string truncatedLineMarker(std::size_t omittedBytes);
    // A line of its own where lines were dropped.
    static std::string droppedLinesMarker(std::size_t lines, std::size_t bytes);

    friend bool operator==(const OutputLimits&, const OutputLimits&) = default;
};

} // namespace morvane
