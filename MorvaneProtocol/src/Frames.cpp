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

std::uint32_t FrameAccumulator::acceptedLength() const {
    const std::uint32_t length = readLength(header_.data());
    if (std::int64_t{length} > maxFrameSize_) throw FramingError::frameTooLarge(length);
    return length;
}

void FrameAccumulator::sizePayload(std::uint32_t length) {
    // Sized once from its header: a payload begins empty, and no frame is finished while empty.
    if (payload_.size() != length) payload_.resize(length);
}

std::vector<std::uint8_t> FrameAccumulator::finishPayload() {
    header_.clear();
    filled_ = 0;
    return std::exchange(payload_, {});
}

std::span<std::uint8_t> FrameAccumulator::payloadRoom() {
    if (header_.size() < headerSize) return {};
    const std::uint32_t length = readLength(header_.data());
    // A frame the limit now refuses is left to push, which raises its error.
    if (std::int64_t{length} > maxFrameSize_ || filled_ >= length) return {};
    sizePayload(length);
    return std::span<std::uint8_t>(payload_).subspan(filled_);
}

std::optional<std::vector<std::uint8_t>> FrameAccumulator::received(std::size_t count) {
    if (header_.size() < headerSize) return std::nullopt;
    const std::uint32_t length = acceptedLength();
    filled_ += std::min<std::size_t>(count, length - filled_);
    if (filled_ < length) return std::nullopt;
    return finishPayload();
}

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
        const std::uint32_t length = acceptedLength();
        sizePayload(length);
        const std::size_t take = std::min<std::size_t>(length - filled_, chunk.size());
        std::copy_n(chunk.data(), take, payload_.data() + filled_);
        filled_ += take;
        chunk = chunk.subspan(take);
        if (filled_ < length) return payloads;
        payloads.push_back(finishPayload());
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
        sizePayload(readLength(header_.data()));
        filled_ = rest.size() - headerSize;
        std::copy(rest.begin() + static_cast<std::ptrdiff_t>(headerSize), rest.end(), payload_.begin());
    }
    return payloads;
}

} // namespace morvane
