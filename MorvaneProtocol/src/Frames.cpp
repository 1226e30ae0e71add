#include "MorvaneProtocol/Frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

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

    // A frame begun by an earlier chunk is finished in its own payload, sized once from its
    // header; everything after it is read straight out of the chunk, so each payload is copied
    // once, into the buffer that is handed on.
    if (!header_.empty()) {
        if (header_.size() < headerSize) {
            const std::size_t take = std::min(headerSize - header_.size(), chunk.size());
            header_.insert(header_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
            chunk = chunk.subspan(take);
            if (header_.size() < headerSize) return payloads;
        }
        const std::uint32_t length = readLength(header_.data());
        if (tooLarge(length)) throw FramingError::frameTooLarge(length);
        payload_.reserve(length);
        const std::size_t take = std::min<std::size_t>(length - payload_.size(), chunk.size());
        payload_.insert(payload_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        chunk = chunk.subspan(take);
        if (payload_.size() < length) return payloads;
        payloads.push_back(std::exchange(payload_, {}));
        header_.clear();
    }

    // The headers are walked first: an oversize one fails the push before any payload is
    // copied, and the result is sized once rather than grown frame by frame.
    std::size_t end = 0, count = 0;
    while (chunk.size() - end >= headerSize) {
        const std::uint32_t length = readLength(chunk.data() + end);
        if (tooLarge(length)) {
            // The rejected header stays at the front, so the stream stays refused.
            header_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(end),
                           chunk.begin() + static_cast<std::ptrdiff_t>(end + headerSize));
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
    const std::span<const std::uint8_t> rest = chunk.subspan(pos);
    header_.assign(rest.begin(),
                   rest.begin() + static_cast<std::ptrdiff_t>(std::min(headerSize, rest.size())));
    if (rest.size() > headerSize) {
        payload_.reserve(readLength(header_.data()));
        payload_.assign(rest.begin() + static_cast<std::ptrdiff_t>(headerSize), rest.end());
    }
    return payloads;
}

} // namespace morvane
