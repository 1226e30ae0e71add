/*
 * Converts bytes to padded Base64 text and back, three bytes to four symbols at a time. Decoding
 * is strict: a wrong length, a foreign character such as a line break, or misplaced padding gives
 * no result, while empty text gives an empty vector.
 */
#include "MorvaneProtocol/Base64.h"

#include <array>

namespace morvane::base64 {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts `alphabet` at compile time. Bytes outside it stay -1, which `decode` takes as invalid,
// so 0 can stand for 'A'.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> r{};
    for (auto& v : r)
        v = -1;
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto reverse = makeReverse();
} // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes are left over, filled up with zero bits. The single byte 77 gives indices
    // 19 and 16, hence "TQ==".
    if (i < size) {
        std::uint32_t n = data[i] << 16;
        if (i + 1 < size) n |= data[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, and only at its end.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                // Padding counts as zero bits so the group still adds up to 24; `pad` later holds
                // back the bytes it stands for.
                v[j] = 0;
                ++pad;
            } else {
                // A symbol after padding, as in "TQ=A", is refused.
                if (pad) return std::nullopt;
                v[j] = reverse[static_cast<unsigned char>(c)];
                if (v[j] < 0) return std::nullopt;
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // One "=" leaves two bytes in the group, two leave one.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

} // namespace morvane::base64
