#include "LineSplitBuffer.h"

#include <cstring>

namespace morvane::vmagent {

void LineSplitBuffer::append(std::string_view bytes) {
    // Drop what was consumed before the buffer grows, so that it holds at most one read beyond
    // the pending partial line.
    if (start_ > 0 && start_ >= data_.size() / 2) {
        data_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    data_.append(bytes);
}

std::optional<std::string> LineSplitBuffer::nextLine() {
    const std::size_t feed = data_.find('\n', scanned_);
    if (feed == std::string::npos) {
        scanned_ = data_.size();
        return std::nullopt;
    }
    std::size_t end = feed;
    if (end > start_ && data_[end - 1] == '\r') --end;
    std::string line = data_.substr(start_, end - start_);
    start_ = scanned_ = feed + 1;
    if (start_ == data_.size()) {
        data_.clear();
        start_ = scanned_ = 0;
    }
    return line;
}

bool LineSplitBuffer::exceeds(std::size_t limit) const {
    return pendingBytes() > limit && data_.find('\n', scanned_) == std::string::npos;
}

} // namespace morvane::vmagent
