#pragma once

// What the mesh record tests share: bytes as lower-case hex, to compare with a fixed encoding or
// to take in what a peer printed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

inline std::string meshHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

// The bytes of the first line of `printed`, read as hex.
inline std::vector<std::uint8_t> meshBytesFromHex(std::string_view printed) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < printed.size() && printed[i] != '\n'; i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(printed.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace morvane
