#pragma once

// The last lines an agent CLI wrote to its standard error, shared by the reader that appends
// them and the run loop that quotes them when the agent dies mid-turn or a run fails.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace morvane {

class AgentStderrTail {
public:
    static constexpr std::size_t keptLines = 50;
    static constexpr std::size_t quotedLines = 10;

    void append(std::string line);
    // The last ten lines, joined with line feeds.
    std::string joined() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

} // namespace morvane
