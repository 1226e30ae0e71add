#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Lines stored back to back in one buffer: many short lines cost one allocation, made and
// freed on whichever thread holds the batch, instead of one string each.
class LineBatch {
public:
    void add(std::string_view line) {
        text_.append(line);
        ends_.push_back(text_.size());
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view line(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    // Bytes of line text, all lines together.
    std::size_t bytes() const { return text_.size(); }
    // Keeps the first `count` lines.
    void truncate(std::size_t count) {
        if (count >= ends_.size()) return;
        text_.resize(count == 0 ? 0 : ends_[count - 1]);
        ends_.resize(count);
    }
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

} // namespace morvane
