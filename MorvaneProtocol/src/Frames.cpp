#include "MorvaneProtocol/Frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace morvane {

namespace {

constexpr std::size_t headerSize = 4;

std::uint32_t readLength(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

} // namespace

std::vector<std::uint8_t> WireFraming::frame(std::span<const std::uint8_t> payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error(fmt::format("a payload of {} bytes does not fit a frame", payload.size()));
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FrameAccumulator::FramingError::FramingError(std::int64_t length)
    : length_(length), text_(fmt::format("frame too large: a header announced {} bytes", length)) {}

std::vector<std::vector<std::uint8_t>> FrameAccumulator::push(std::span<const std::uint8_t> chunk) {
    std::vector<std::vector<std::uint8_t>> payloads;
    const auto tooLarge = [this](std::uint32_t length) { return std::int64_t{length} > maxFrameSize_; };

    // A frame begun by an earlier chunk is finished in the buffer; everything after it is read
    // straight out of the chunk, so whole frames are copied once and the chunk never twice.
    if (!buffer_.empty()) {
        if (buffer_.size() < headerSize) {
            const std::size_t take = std::min(headerSize - buffer_.size(), chunk.size());
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
            chunk = chunk.subspan(take);
            if (buffer_.size() < headerSize) return payloads;
        }
        const std::uint32_t length = readLength(buffer_.data());
        if (tooLarge(length)) {
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
            throw FramingError::frameTooLarge(length);
        }
        const std::size_t missing = headerSize + length - buffer_.size();
        if (chunk.size() < missing) {
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
            return payloads;
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(missing));
        payloads.emplace_back(buffer_.begin() + headerSize, buffer_.end());
        buffer_.clear();
        chunk = chunk.subspan(missing);
    }

    // The headers are walked first: an oversize one fails the push before any payload is
    // copied, and the result is sized once rather than grown frame by frame.
    std::size_t end = 0, count = 0;
    while (chunk.size() - end >= headerSize) {
        const std::uint32_t length = readLength(chunk.data() + end);
        if (tooLarge(length)) {
            // The rejected header stays at the front, so the stream stays refused.
            buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(end), chunk.end());
            throw FramingError::frameTooLarge(length);
        }
        if (chunk.size() - end - headerSize < length) break;
        end += headerSize + length;
        ++count;
    }
    payloads.reserve(payloads.size() + count);
    std::size_t pos = 0;
    while (pos < end) {
        const std::uint8_t* start = chunk.data() + pos + headerSize;
        const std::uint32_t length = readLength(chunk.data() + pos);
        payloads.emplace_back(start, start + length);
        pos += headerSize + length;
    }
    buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(pos), chunk.end());
    return payloads;
}

} // namespace morvane
