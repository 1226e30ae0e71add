#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encode(bytes.data(), bytes.size());
}
inline std::string encode(std::string_view s) {
    return encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Standard alphabet with padding; absent for anything else.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace morvane::base64
