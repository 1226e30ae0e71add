#pragma once

// Every device stream is a run of frames: a 4-byte big-endian payload length, then the payload,
// with nothing between frames. WireFraming::frame wraps one payload for sending; a
// FrameAccumulator, one per connection, is fed whatever bytes arrive and hands back whole
// payloads.

#include <cstdint>
#include <exception>
#include <optional>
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

    // The rest of the payload under way, for a reader that receives it in place rather than
    // through push: a frame of megabytes is then read in as few reads as the socket allows and
    // never copied. Empty unless a frame's header is whole and accepted and its payload is not.
    // It stays valid until the next call of any other member.
    std::span<std::uint8_t> payloadRoom();
    // That the first `count` bytes of payloadRoom() were written; the payload once it is whole.
    // Raises FramingError, as push would, when the limit has been lowered below the frame.
    std::optional<std::vector<std::uint8_t>> received(std::size_t count);

    // The longest payload accepted from the next push on, a frame already begun included.
    void setMaxFrameSize(std::int64_t maxFrameSize) { maxFrameSize_ = maxFrameSize; }

private:
    // The length the whole header announces, checked against the limit.
    std::uint32_t acceptedLength() const;
    // The payload buffer sized to the frame, once its header is whole.
    void sizePayload(std::uint32_t length);
    std::vector<std::uint8_t> finishPayload();

    // Between calls, at most the beginning of one frame: its header (all or part of it) and,
    // once the header is whole, a buffer of the payload's size of which the first `filled_`
    // bytes have arrived. Neither outlives its frame, so a quiet connection holds no frame's
    // memory.
    std::vector<std::uint8_t> header_;
    std::vector<std::uint8_t> payload_;
    std::size_t filled_ = 0;
    std::int64_t maxFrameSize_;
};

} // namespace morvane
