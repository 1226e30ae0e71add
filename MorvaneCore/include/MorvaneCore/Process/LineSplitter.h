#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Process/LineBatch.h"
#include "MorvaneCore/Process/OutputLimits.h"

namespace morvane {

// Cuts a byte stream into lines at LF, dropping one CR before it. Only bytes that arrived since
// the last call are searched, so a long line in many chunks costs time linear in its length.
// A line longer than `maxLineBytes` keeps its first bytes (cut on a UTF-8 boundary) followed by
// `OutputLimits::truncatedLineMarker`; the rest is counted, not stored. Thread-safe.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineBytes = OutputLimits::defaultMaxLineBytes);

    // The complete lines in the bytes so far, in order.
    std::vector<std::string> push(std::string_view bytes);
    // The same, added to `lines` (one buffer for all of them, for the readers of pipes).
    void push(std::string_view bytes, LineBatch& lines);
    // The buffered partial line (a trailing CR stays in it), or nothing when there is none.
    std::optional<std::string> drain();

private:
    void append(std::string_view bytes);
    void takeLine(LineBatch& lines);
    std::string takeRest();

    mutable std::mutex lock_;
    std::size_t maxLineBytes_;
    // Bytes of the current line; never holds a newline, so all of it is already searched.
    std::string buffer_;
    // Bytes of the current line beyond `maxLineBytes_`, dropped.
    std::size_t omitted_ = 0;
    // Whether the last byte of the current line (kept or dropped) is a CR.
    bool endsInCR_ = false;
};

} // namespace morvane
