#pragma once

// What the keychain and sign-in tests share: secrets as bytes, and the moment they call now.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane::testing {

// A secret as the keychain holds it.
inline std::vector<std::uint8_t> secretBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// 2026-01-01 00:00 UTC, and the same in milliseconds since the epoch.
inline const std::chrono::system_clock::time_point fixedNow{std::chrono::seconds(1767225600)};
inline constexpr double fixedNowMillis = 1767225600000.0;

} // namespace morvane::testing
