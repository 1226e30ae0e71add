#pragma once

#include <cstddef>
#include <string>

namespace morvane {

// How much output one stream of a child may hold. Memory stays bounded without losing output:
// once a stream's reader falls behind by the cap, the child's pipe is no longer read, so the
// child waits in its write (where the stall monitor sees it) until the reader catches up.
struct OutputLimits {
    static constexpr std::size_t defaultMaxLineBytes = 16u << 20;
    static constexpr std::size_t defaultMaxUnreadBytes = 64u << 20;
    // What a waiting line costs beside its text: its place in its batch's index with room to
    // grow, and its share of the batch's own bookkeeping. Without it a flood of empty lines
    // would count as nothing.
    static constexpr std::size_t lineOverheadBytes = 32;

    // Longest line kept; the rest of a longer line is replaced by `truncatedLineMarker`.
    std::size_t maxLineBytes = defaultMaxLineBytes;
    // Most that the lines waiting for the reader may hold, each counted as its text plus
    // `lineOverheadBytes`; past it the child's output waits in its pipe.
    std::size_t maxUnreadBytes = defaultMaxUnreadBytes;

    // Appended to a line cut at `maxLineBytes`.
    static std::string truncatedLineMarker(std::size_t omittedBytes);

    friend bool operator==(const OutputLimits&, const OutputLimits&) = default;
};

} // namespace morvane
