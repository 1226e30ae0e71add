#pragma once

// Every device stream is a run of frames: a 4-byte big-endian payload length, then the payload,
// with nothing between frames. WireFraming::frame wraps one payload for sending; a
// FrameAccumulator, one per connection, is fed whatever bytes arrive and hands back whole
// payloads.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace morvane {

namespace WireFraming {

// The largest payload length a receiver accepts (16 MiB).
inline constexpr std::int64_t maxFrameSize = 16'777'216;

// The 4-byte length followed by the payload. The length is not checked against maxFrameSize:
// refusing an oversize frame is the receiver's business. Throws std::length_error for a payload
// of 2^32 bytes or more, whose length the header cannot hold; framing it with a truncated
// length would desynchronise the peer's stream instead of failing here.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);

} // namespace WireFraming

class FrameAccumulator {
public:
    // A header announced a payload longer than the accumulator accepts. The stream cannot be
    // resynchronised after it, so its owner treats it as the end of the stream.
    class FramingError : public std::exception {
    public:
        enum class Kind { frameTooLarge };

        static FramingError frameTooLarge(std::int64_t length) { return FramingError(length); }

        Kind kind() const { return Kind::frameTooLarge; }
        // The length the rejected header announced.
        std::int64_t length() const { return length_; }
        const char* what() const noexcept override { return text_.c_str(); }

        friend bool operator==(const FramingError& a, const FramingError& b) {
            return a.length_ == b.length_;
        }

    private:
        explicit FramingError(std::int64_t length);
        std::int64_t length_;
        std::string text_;
    };

    explicit FrameAccumulator(std::int64_t maxFrameSize) : maxFrameSize_(maxFrameSize) {}

    // Takes the next received bytes (any length, empty included) and returns the payloads they
    // complete, in stream order. An oversize header raises FramingError as soon as its 4 bytes
    // are in; the payloads of that call are dropped and the header stays at the front of the
    // buffer, so every later push fails the same way. The owner serialises the calls.
    std::vector<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> chunk);

    // The longest payload accepted from the next push on, a frame already begun included.
    void setMaxFrameSize(std::int64_t maxFrameSize) { maxFrameSize_ = maxFrameSize; }

private:
    // Between calls, at most the beginning of one frame: its header (all or part of it) and,
    // once the header is whole, the payload received so far in a buffer of the payload's size.
    // Neither outlives its frame, so a quiet connection holds no frame's memory.
    std::vector<std::uint8_t> header_;
    std::vector<std::uint8_t> payload_;
    std::int64_t maxFrameSize_;
};

} // namespace morvane
