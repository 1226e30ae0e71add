/*
 * Walks the file's chunks from byte 12 on, keeping the byte rate of the format chunk until the
 * sample data turns up; a data chunk that comes first ends the walk without an answer.
 */
#include "Cues/WAVDuration.h"

#include <cstdint>

namespace morvane {

namespace {

// The step through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
// ones. The caller has checked that four bytes are there.
std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

} // namespace

std::optional<std::chrono::microseconds> wavDuration(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<std::uint32_t> byteRate;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const std::uint64_t size = littleEndian32(bytes, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            // The byte rate sits after the format tag, the channel count and the sample rate.
            if (size < 12 || body + 12 > bytes.size()) return std::nullopt;
            byteRate = littleEndian32(bytes, body + 8);
        } else if (id == "data") {
            if (!byteRate || *byteRate == 0) return std::nullopt;
            // At a byte rate of 176400, 88200 bytes present make 500000 microseconds.
            const std::uint64_t present = std::min<std::uint64_t>(size, bytes.size() - body);
            return std::chrono::microseconds(present * 1'000'000 / *byteRate);
        }
        // Chunks are padded to an even length.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

} // namespace morvane
