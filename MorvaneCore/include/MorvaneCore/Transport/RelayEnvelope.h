#pragma once

// The routing envelope on a room host's relay socket. The host keeps one WebSocket for its whole
// room; every binary message on it names the remote device it comes from or goes to by an
// 8-byte tag: the version byte 0x01, the tag, then that device's frame-stream bytes (possibly
// none). A device that joins a room as a client sends and receives bare frame bytes instead.
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvane {

struct RelayEnvelope {
    RelayEnvelope() = delete;

    static constexpr std::uint8_t version = 0x01;
    static constexpr std::size_t tagLength = 8;
    static constexpr std::size_t headerLength = 1 + tagLength;

    using Tag = std::array<std::uint8_t, tagLength>;

    struct Unwrapped {
        Tag tag;
        // A view into the message given to `unwrap`: valid only as long as that buffer is.
        std::span<const std::uint8_t> frame;
    };

    // The first 8 bytes of the SHA-256 digest of the identifier's UTF-8 bytes.
    static Tag tag(std::string_view deviceID);
    // 0x01, the tag, the payload.
    static std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> frame, const Tag& tag);
    // Nothing when the message is shorter than the header or does not start with 0x01; offsets
    // count from the start of `message`, also when it is a slice of a larger buffer.
    static std::optional<Unwrapped> unwrap(std::span<const std::uint8_t> message);
};

} // namespace morvane
