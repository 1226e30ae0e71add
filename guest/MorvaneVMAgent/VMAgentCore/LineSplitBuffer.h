#pragma once

// Bytes received from the host, cut into lines at LF with one CR before it dropped. Lines are
// never cut short: a connection that must bound its memory asks `exceeds` and refuses the peer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::vmagent {

class LineSplitBuffer {
public:
    void append(std::string_view bytes);
    // The next complete line (possibly empty), or nothing while no line feed is buffered.
    std::optional<std::string> nextLine();
    std::size_t pendingBytes() const { return data_.size() - start_; }
    // Whether the buffered bytes hold no line feed and are more than `limit`.
    bool exceeds(std::size_t limit) const;

private:
    std::string data_;
    // Consumed lines are dropped from the front lazily, so that many short lines in one chunk
    // cost time linear in the chunk.
    std::size_t start_ = 0;
    // Bytes from `start_` up to here are known to hold no line feed.
    std::size_t scanned_ = 0;
};

} // namespace morvane::vmagent
