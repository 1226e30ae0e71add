#include "MorvaneCore/Process/LineSplitter.h"

#include <cstring>

namespace morvane {

namespace {

// How many trailing bytes of `s` form an incomplete UTF-8 sequence (cut in the middle).
std::size_t incompleteUTF8Tail(std::string_view s) {
    std::size_t back = 0;
    while (back < s.size() && back < 3 && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == s.size()) return 0;
    const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    else
        return 0; // ASCII or not UTF-8 at all: nothing to keep whole
    return back + 1 < length ? back + 1 : 0;
}

} // namespace

LineSplitter::LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

void LineSplitter::append(std::string_view bytes) {
    if (bytes.empty()) return;
    endsInCR_ = bytes.back() == '\r';
    const std::size_t room = buffer_.size() < maxLineBytes_ ? maxLineBytes_ - buffer_.size() : 0;
    if (bytes.size() <= room) {
        buffer_.append(bytes);
        return;
    }
    buffer_.append(bytes.substr(0, room));
    omitted_ += bytes.size() - room;
}

// The current line, complete, with one CR before its newline dropped.
void LineSplitter::takeLine(LineBatch& lines) {
    if (endsInCR_) {
        if (omitted_ > 0)
            --omitted_;
        else
            buffer_.pop_back();
    }
    lines.add(takeRest());
}

// The current line as it stands (a trailing CR kept), cut with its marker when it was too long.
std::string LineSplitter::takeRest() {
    std::string line = std::move(buffer_);
    buffer_.clear();
    if (omitted_ > 0) {
        const std::size_t cut = incompleteUTF8Tail(line);
        line.replace(line.size() - cut, cut, OutputLimits::truncatedLineMarker(omitted_ + cut));
    }
    omitted_ = 0;
    endsInCR_ = false;
    return line;
}

void LineSplitter::push(std::string_view bytes, LineBatch& lines) {
    std::lock_guard guard(lock_);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) {
            append(std::string_view(p, static_cast<std::size_t>(end - p)));
            return;
        }
        const std::string_view segment(p, static_cast<std::size_t>(nl - p));
        if (buffer_.empty() && omitted_ == 0 && segment.size() <= maxLineBytes_) {
            // The common case: a whole line inside this chunk, copied once.
            lines.add(!segment.empty() && segment.back() == '\r' ? segment.substr(0, segment.size() - 1)
                                                                 : segment);
        } else {
            append(segment);
            takeLine(lines);
        }
        p = nl + 1;
    }
}

std::vector<std::string> LineSplitter::push(std::string_view bytes) {
    LineBatch batch;
    push(bytes, batch);
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        lines.emplace_back(batch.line(i));
    return lines;
}

std::optional<std::string> LineSplitter::drain() {
    std::lock_guard guard(lock_);
    if (buffer_.empty() && omitted_ == 0) return std::nullopt;
    return takeRest();
}

} // namespace morvane
