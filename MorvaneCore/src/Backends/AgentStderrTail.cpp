/*
 * Keeps the newest lines of error output under a mutex, dropping the oldest, and quotes the last
 * few of them on request.
 */
#include "MorvaneCore/Backends/AgentStderrTail.h"

namespace morvane {

void AgentStderrTail::append(std::string line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > keptLines)
        lines_.pop_front();
}

std::string AgentStderrTail::joined() const {
    std::lock_guard guard(mutex_);
    std::string out;
    // With few lines the start is 0, since the unsigned subtraction would wrap.
    const std::size_t from = lines_.size() > quotedLines ? lines_.size() - quotedLines : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) {
        if (i > from) out += '\n';
        out += lines_[i];
    }
    return out;
}

} // namespace morvane
